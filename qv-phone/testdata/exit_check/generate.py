#!/usr/bin/env python3
"""Writes the exit check's test certificates with the openssl command (run once; the files are kept):
  ca.crt              a test root that tests trust next to the built-in roots
  trace.crt/.key      a server certificate for trace.test issued by that root
  untrusted.crt/.key  a server certificate for trace.test issued by a root nobody trusts"""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_EXT = "subjectAltName=DNS:trace.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def key(path):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)


def root(tmp, name, subject):
    k = os.path.join(tmp, name + ".key")
    c = os.path.join(tmp, name + ".crt")
    key(k)
    openssl("req", "-x509", "-new", "-key", k, "-subj", subject, "-days", "36500", "-out", c,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return c, k


def server(tmp, name, ca_crt, ca_key):
    k = os.path.join(HERE, name + ".key")
    csr = os.path.join(tmp, name + ".csr")
    ext = os.path.join(tmp, name + ".ext")
    with open(ext, "w") as f:
        f.write(SERVER_EXT)
    key(k)
    openssl("req", "-new", "-key", k, "-subj", "/CN=trace.test", "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "36500",
            "-extfile", ext, "-out", os.path.join(HERE, name + ".crt"))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        ca_crt, ca_key = root(tmp, "ca", "/CN=Quorvanta Exit Test CA")
        with open(ca_crt) as src, open(os.path.join(HERE, "ca.crt"), "w") as dst:
            dst.write(src.read())
        server(tmp, "trace", ca_crt, ca_key)
        other_crt, other_key = root(tmp, "other", "/CN=Quorvanta Untrusted Test CA")
        server(tmp, "untrusted", other_crt, other_key)


if __name__ == "__main__":
    main()
