#!/usr/bin/env python3
"""Writes lockdown fixtures with Python's plistlib and the openssl command, independently of our code:

- request frames our encoder must reproduce byte for byte (4-byte big-endian length, XML body);
- pairing records with host keys in PKCS#1, PKCS#8 and SEC1 form, as data and as strings, XML and binary;
- a pairing record whose key does not belong to its certificate;
- certificates for TLS tests: a phone certificate (self-signed, expired, not named "lockdown"), a test web
  root with server certificates for exit.test.

The output is committed; run this only to change it (it makes new keys every time).
"""
import os
import plistlib
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LABEL = "Quorvanta"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def frame(value, fmt=plistlib.FMT_XML):
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return struct.pack(">I", len(body)) + body


def requests():
    get_value = {"Label": LABEL, "Request": "GetValue", "Key": "ProductType"}
    write("get_value.msg", frame(get_value))
    write("get_value_binary.msg", frame(get_value, fmt=plistlib.FMT_BINARY))
    write("start_session.msg", frame({"Label": LABEL, "Request": "StartSession",
                                      "HostID": "1C4B2F1A-0000-4000-8000-0123456789AB",
                                      "SystemBUID": "30A1E3B2-1111-4222-8333-444455556666"}))
    write("start_service.msg", frame({"Label": LABEL, "Request": "StartService",
                                      "Service": "com.apple.mobile.diagnostics_relay"}))
    write("stop_session.msg", frame({"Label": LABEL, "Request": "StopSession", "SessionID": "ABC-123"}))
    write("io_registry.msg", frame({"Request": "IORegistry", "EntryName": "AppleSmartBattery"}))


def key(d, name, kind):
    path = os.path.join(d, name + ".key")
    if kind == "ec":
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    else:
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)
    return path


def self_signed(d, name, key_path, subject, days="36500", start=None, end=None, ext=None):
    crt = os.path.join(d, name + ".crt")
    args = ["req", "-x509", "-new", "-key", key_path, "-subj", subject, "-days", days, "-out", crt]
    if ext:
        args += ["-addext", ext]
    openssl(*args)
    return crt


def issue(d, name, key_path, subject, ca_crt, ca_key, ext_lines=None):
    csr = os.path.join(d, name + ".csr")
    crt = os.path.join(d, name + ".crt")
    openssl("req", "-new", "-key", key_path, "-subj", subject, "-out", csr)
    args = ["x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "36500",
            "-out", crt]
    if ext_lines:
        ext = os.path.join(d, name + ".ext")
        with open(ext, "w") as f:
            f.write(ext_lines)
        args += ["-extfile", ext]
    openssl(*args)
    return crt


def expired(d, name, key_path, subject):
    """A self-signed certificate valid for one day in 2000 (only `openssl ca` takes explicit dates)."""
    ca = os.path.join(d, "ca-" + name)
    os.makedirs(os.path.join(ca, "new"))
    open(os.path.join(ca, "index.txt"), "w").close()
    with open(os.path.join(ca, "serial"), "w") as f:
        f.write("1000\n")
    cnf = os.path.join(ca, "ca.cnf")
    with open(cnf, "w") as f:
        f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index.txt\nnew_certs_dir=%s/new\nserial=%s/serial\n"
                "default_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n" % (ca, ca, ca))
    csr = os.path.join(d, name + ".csr")
    crt = os.path.join(d, name + ".crt")
    openssl("req", "-new", "-key", key_path, "-subj", subject, "-out", csr)
    openssl("ca", "-batch", "-selfsign", "-config", cnf, "-keyfile", key_path, "-in", csr, "-out", crt,
            "-notext", "-startdate", "20000101000000Z", "-enddate", "20000102000000Z")
    return crt


def pair_record(host_crt, host_key, as_string=False, fmt=plistlib.FMT_XML, **overrides):
    cert, key_pem = read(host_crt), read(host_key)
    if as_string:
        # Text around the PEM blocks, as editors and tools leave it.
        cert = "host certificate\n" + cert.decode()
        key_pem = "host key\n" + key_pem.decode()
    record = {
        "DeviceCertificate": cert if not as_string else cert.encode(),
        "HostCertificate": cert,
        "HostPrivateKey": key_pem,
        "HostID": "1C4B2F1A-0000-4000-8000-0123456789AB",
        "SystemBUID": "30A1E3B2-1111-4222-8333-444455556666",
        "WiFiMACAddress": "00:00:00:00:00:00",
    }
    record.update(overrides)
    return plistlib.dumps(record, fmt=fmt, sort_keys=False)


def identities(d):
    rsa = key(d, "host_rsa", "rsa")
    ec = key(d, "host_ec", "ec")
    rsa_crt = self_signed(d, "host_rsa", rsa, "/CN=host")
    ec_crt = self_signed(d, "host_ec", ec, "/CN=host")
    pkcs1 = os.path.join(d, "host_rsa.pkcs1")
    openssl("rsa", "-in", rsa, "-traditional", "-out", pkcs1)
    sec1 = os.path.join(d, "host_ec.sec1")
    openssl("ec", "-in", ec, "-out", sec1)

    write("pair_rsa_pkcs1.plist", pair_record(rsa_crt, pkcs1))
    write("pair_rsa_pkcs8.plist", pair_record(rsa_crt, rsa))
    write("pair_ec_sec1.plist", pair_record(ec_crt, sec1))
    write("pair_ec_pkcs8_binary.plist", pair_record(ec_crt, ec, fmt=plistlib.FMT_BINARY))
    write("pair_rsa_strings.plist", pair_record(rsa_crt, rsa, as_string=True))
    # The RSA certificate with another RSA key: readable, but no TLS library takes them as one identity.
    write("pair_mismatched.plist", pair_record(rsa_crt, key(d, "host_other", "rsa")))
    write("host_rsa.crt", read(rsa_crt))
    write("host_rsa.key", read(rsa))


def tls_peers(d):
    # The phone's certificate: self-signed, expired, named "device".
    phone_key = key(d, "phone", "rsa")
    write("phone.crt", read(expired(d, "phone", phone_key, "/CN=device")))
    write("phone.key", read(phone_key))
    # Another key pair, for a server that signs with a key its certificate does not name.
    other = key(d, "other", "rsa")
    write("other.key", read(other))

    # A test web root and server certificates issued by it.
    root_key = key(d, "web_root", "ec")
    root = self_signed(d, "web_root", root_key, "/CN=Quorvanta Test Root",
                       ext="basicConstraints=critical,CA:TRUE")
    write("web_root.crt", read(root))
    server_key = key(d, "exit_server", "ec")
    server = issue(d, "exit_server", server_key, "/CN=exit.test", root, root_key,
                   "subjectAltName=DNS:exit.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    write("exit_server.crt", read(server))
    write("exit_server.key", read(server_key))


def main():
    requests()
    with tempfile.TemporaryDirectory() as d:
        identities(d)
        tls_peers(d)


if __name__ == "__main__":
    main()
