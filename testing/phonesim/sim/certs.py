"""Pairing material made with the openssl command: a root CA, the host identity and the device's."""
import fcntl
import os
import subprocess
import uuid


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def identity_for(workdir, serial, options):
    """Creates (once per serial) root, host and device keys and certificates; returns PEM bytes.

    options: "key_type" ("rsa" default, or "ec"), "host_key_form" ("pkcs8" default, "pkcs1", "sec1"),
    "device_days" (validity of the device certificate; negative makes it expired),
    "device_self_signed" (the device certificate signs itself instead of being issued by the root).
    """
    key_type = options.get("key_type", "rsa")
    form = options.get("host_key_form", "pkcs8")
    days = int(options.get("device_days", 3650))
    self_signed = bool(options.get("device_self_signed", False))
    safe = "".join(c if c.isalnum() or c in "-_" else "_" for c in serial)
    d = os.path.join(workdir, "certs", "%s-%s-%s-%d%s" % (safe, key_type, form, days, "-self" if self_signed else ""))
    os.makedirs(d, exist_ok=True)
    stamp = os.path.join(d, "done")
    # Several simulators may share a work folder (a cache across test runs): one makes the files.
    lock = open(os.path.join(d, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if not os.path.exists(stamp):
        def newkey(name):
            path = os.path.join(d, name + ".key")
            if key_type == "ec":
                _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
            else:
                _run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)
            return path

        root_key, host_key, dev_key = newkey("root"), newkey("host"), newkey("device")
        root_crt = os.path.join(d, "root.crt")
        _run("req", "-x509", "-new", "-key", root_key, "-subj", "/CN=Phone Root", "-days", "3650",
             "-out", root_crt)

        def issue(name, key, days, self_signed=False):
            csr = os.path.join(d, name + ".csr")
            crt = os.path.join(d, name + ".crt")
            _run("req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr)
            signer = ["-selfsign", "-keyfile", key] if self_signed else ["-cert", root_crt, "-keyfile", root_key]
            if days < 0:
                # An expired certificate: valid for one day in 2000. Only `openssl ca` takes explicit dates.
                ca_dir = os.path.join(d, "ca")
                os.makedirs(os.path.join(ca_dir, "new"), exist_ok=True)
                open(os.path.join(ca_dir, "index.txt"), "w").close()
                with open(os.path.join(ca_dir, "serial"), "w") as f:
                    f.write("1000\n")
                cnf = os.path.join(ca_dir, "ca.cnf")
                with open(cnf, "w") as f:
                    f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index.txt\nnew_certs_dir=%s/new\n"
                            "serial=%s/serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n"
                            % (ca_dir, ca_dir, ca_dir))
                _run("ca", "-batch", "-config", cnf, *signer, "-in", csr,
                     "-out", crt, "-notext", "-startdate", "20000101000000Z", "-enddate", "20000102000000Z")
            elif self_signed:
                _run("x509", "-req", "-in", csr, "-signkey", key, "-days", str(days), "-out", crt)
            else:
                _run("x509", "-req", "-in", csr, "-CA", root_crt, "-CAkey", root_key, "-CAcreateserial",
                     "-days", str(days), "-out", crt)
            return crt

        issue("host", host_key, 3650)
        issue("device", dev_key, days, self_signed)
        if form == "pkcs1" and key_type == "rsa":
            _run("rsa", "-in", host_key, "-traditional", "-out", os.path.join(d, "host.form.key"))
        elif form == "sec1" and key_type == "ec":
            _run("ec", "-in", host_key, "-out", os.path.join(d, "host.form.key"))
        else:
            _run("pkey", "-in", host_key, "-out", os.path.join(d, "host.form.key"))
        with open(os.path.join(d, "host_id"), "w") as f:
            f.write(str(uuid.uuid4()).upper())
        open(stamp, "w").close()
    lock.close()
    return {
        "root_cert": _read(os.path.join(d, "root.crt")),
        "root_key": _read(os.path.join(d, "root.key")),
        "host_cert": _read(os.path.join(d, "host.crt")),
        "host_key": _read(os.path.join(d, "host.form.key")),
        "device_cert": _read(os.path.join(d, "device.crt")),
        "device_key_path": os.path.join(d, "device.key"),
        "device_cert_path": os.path.join(d, "device.crt"),
        "root_cert_path": os.path.join(d, "root.crt"),
        "host_id": _read(os.path.join(d, "host_id")).decode(),
    }
