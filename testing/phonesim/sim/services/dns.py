"""The companion app's DNS over HTTPS endpoint: POST /dns-query on port 8088 (RFC 8484's POST form over
plain HTTP/1.1). Answers from a small zone that the scenario gives, and can be scripted to be slow, fail
with a status, close the connection in the middle of an answer or send an oversized body.

The phone entry's "dns" section (all keys optional, read live, so the control command "phone" can change
them between queries):

    "dns": {
      "zone": {"www.example.test": {"A": ["192.0.2.10"], "AAAA": ["2001:db8::10"]},
               "alias.example.test": {"CNAME": "www.example.test"},
               "big.example.test": {"TXT": ["...a long text, cut into 255-byte strings..."]}},
      "ttl": 60,
      "delay": 0.0,           seconds to wait before each answer
      "status": 200,          another status is sent with a short text body instead of the answer
      "framing": "length",    "length" (Content-Length), "chunked", or "close" (body ends with the connection)
      "fault": null,          "close_mid_answer": the head and half the body, then the connection closes;
                              "oversized": a 200 whose body is 70,000 bytes (framed as "framing" says)
      "close_after_answer": false   close the connection after each answer, without saying so
    }

Names are matched without regard to case. A name with a CNAME is answered with the CNAME record and, for
other query types, the target's records of the asked type. A name not in the zone gets NXDOMAIN.

What tests can read back (control command "state" with service "dns"): "connections" (HTTP connections
opened to the endpoint), "exchanges" (one entry per /dns-query request: the query's id, name and type,
and the request's host, content-type and accept headers).

`dns_query(phone, head, body, writer)` serves one request whose head the HTTP server on port 8088 has
read; it writes the whole response and returns whether the connection may carry another request. Until
the app's own server on port 8088 is present, `serve_http` below stands in for it.
"""
import asyncio
import ipaddress
import struct

from . import _SERVICES, service
from .. import hosts as host_map

APP_PORT = 8088
MAX_HEAD = 8192
OVERSIZED = 70000

TYPES = {"A": 1, "CNAME": 5, "TXT": 16, "AAAA": 28}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
CLASS_IN = 1
OPT = 41


def _state(phone):
    return phone.state.setdefault("dns", {"connections": 0, "exchanges": []})


def _config(phone):
    return phone.config.get("dns", {})


class BadQuery(Exception):
    pass


def parse_query(msg):
    """The id, flags, question (name, type, class), the question's wire bytes and whether an OPT record
    follows it."""
    if len(msg) < 12:
        raise BadQuery("short")
    qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", msg[:12])
    if flags & 0x8000 or qd != 1:
        raise BadQuery("not a query with one question")
    pos, labels = 12, []
    while True:
        if pos >= len(msg):
            raise BadQuery("name runs past the end")
        n = msg[pos]
        if n == 0:
            pos += 1
            break
        if n >= 64 or pos + 1 + n > len(msg):
            raise BadQuery("bad label")
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    if pos + 4 > len(msg):
        raise BadQuery("question cut short")
    qtype, qclass = struct.unpack(">HH", msg[pos:pos + 4])
    question = msg[12:pos + 4]
    has_opt = ar > 0 and msg[pos + 4:pos + 7] == b"\x00\x00\x29"
    return qid, flags, ".".join(labels), qtype, qclass, question, has_opt


def encode_name(name):
    out = b""
    for label in name.strip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def _rdata(rtype, value):
    if rtype == "A":
        return ipaddress.IPv4Address(value).packed
    if rtype == "AAAA":
        return ipaddress.IPv6Address(value).packed
    if rtype == "CNAME":
        return encode_name(value)
    if rtype == "TXT":
        data = value.encode()
        chunks = [data[i:i + 255] for i in range(0, len(data), 255)] or [b""]
        return b"".join(bytes([len(c)]) + c for c in chunks)
    raise ValueError("record type " + rtype)


def _records(zone, name, rtype):
    entry = zone.get(name.lower().strip("."))
    if entry is None:
        return None
    values = entry.get(rtype, [])
    return [values] if isinstance(values, str) else list(values)


def build_answer(phone, query):
    """The DNS answer for a query message, from the scenario's zone."""
    qid, flags, name, qtype, qclass, question, has_opt = parse_query(query)
    cfg = _config(phone)
    zone = host_map.zone(phone)  # the host map's names, unless the zone names them itself
    zone.update({k.lower().strip("."): v for k, v in cfg.get("zone", {}).items()})
    ttl = int(cfg.get("ttl", 60))
    answers, rcode = [], 0
    owner = name
    if owner.lower() not in zone:
        rcode = 3
    else:
        cname = _records(zone, owner, "CNAME")
        if cname and qtype != TYPES["CNAME"]:
            answers.append((owner, "CNAME", cname[0]))
            owner = cname[0]
        wanted = TYPE_NAMES.get(qtype)
        if wanted and qclass == CLASS_IN:
            for value in _records(zone, owner, wanted) or []:
                answers.append((owner, wanted, value))
    out = bytearray(struct.pack(">HHHHHH", qid, 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | rcode, 1,
                                len(answers), 0, 1 if has_opt else 0))
    out += question
    for owner_name, rtype, value in answers:
        rdata = _rdata(rtype, value)
        out += encode_name(owner_name) + struct.pack(">HHIH", TYPES[rtype], CLASS_IN, ttl, len(rdata)) + rdata
    if has_opt:
        out += b"\x00" + struct.pack(">HHIH", OPT, 1232, 0, 0)
    return bytes(out), name, qtype, qid


def _head(status, reason, headers):
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % h for h in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


async def _send_body(writer, status, reason, content_type, body, framing):
    """Writes a response with `body` framed as asked; False when the connection must end after it."""
    headers = [("Content-Type", content_type)]
    if framing == "chunked":
        headers.append(("Transfer-Encoding", "chunked"))
        data = b""
        for i in range(0, len(body), 4096):
            piece = body[i:i + 4096]
            data += b"%x\r\n" % len(piece) + piece + b"\r\n"
        writer.write(_head(status, reason, headers) + data + b"0\r\n\r\n")
    elif framing == "close":
        writer.write(_head(status, reason, headers) + body)
        await writer.drain()
        return False
    else:
        headers.append(("Content-Length", str(len(body))))
        writer.write(_head(status, reason, headers) + body)
    await writer.drain()
    return True


async def dns_query(phone, head, body, writer):
    """Serves one /dns-query request. `head` is a dict with "method", "target", "version" and "headers"
    (names in lower case). Returns whether the connection may carry another request."""
    cfg = _config(phone)
    headers = head.get("headers", {})
    record = {"host": headers.get("host"), "content_type": headers.get("content-type"),
              "accept": headers.get("accept")}
    _state(phone)["exchanges"].append(record)
    if head.get("method") != "POST" or headers.get("content-type") != "application/dns-message":
        return await _send_body(writer, 415, "Unsupported Media Type", "text/plain", b"POST a DNS message", "length")
    try:
        answer, name, qtype, qid = build_answer(phone, body)
        record.update({"id": qid, "name": name, "type": TYPE_NAMES.get(qtype, qtype)})
    except BadQuery:
        return await _send_body(writer, 400, "Bad Request", "text/plain", b"malformed DNS query", "length")
    phone.world.log.append({"dns_query": record.get("name"), "type": record.get("type")})

    delay = float(cfg.get("delay", 0))
    if delay:
        await asyncio.sleep(delay)
    framing = cfg.get("framing", "length")
    status = int(cfg.get("status", 200))
    fault = cfg.get("fault")
    if status != 200:
        keep = await _send_body(writer, status, "Scripted Failure", "text/plain", b"scripted failure", framing)
    elif fault == "close_mid_answer":
        writer.write(_head(200, "OK", [("Content-Type", "application/dns-message"),
                                       ("Content-Length", str(len(answer)))]) + answer[:len(answer) // 2])
        await writer.drain()
        return False
    elif fault == "oversized":
        keep = await _send_body(writer, 200, "OK", "application/dns-message",
                                answer + bytes(OVERSIZED - len(answer)), framing)
    else:
        keep = await _send_body(writer, 200, "OK", "application/dns-message", answer, framing)
    return keep and not cfg.get("close_after_answer", False)


async def read_request(reader):
    """One request head and body from an HTTP/1.1 client, or None at the end of the stream."""
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError:
        return None
    except asyncio.LimitOverrunError:
        raise ValueError("request head too large")
    if len(raw) > MAX_HEAD:
        raise ValueError("request head too large")
    lines = raw.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    body = await reader.readexactly(length) if length else b""
    return {"method": method, "target": target, "version": version, "headers": headers}, body


async def serve_http(phone, reader, writer):
    """A minimal HTTP/1.1 server for port 8088 with keep-alive: /dns-query here, 404 for anything else."""
    _state(phone)["connections"] += 1
    try:
        while True:
            request = await read_request(reader)
            if request is None:
                break
            head, body = request
            if head["target"].split("?")[0] == "/dns-query":
                keep = await dns_query(phone, head, body, writer)
            else:
                keep = await _send_body(writer, 404, "Not Found", "text/plain", b"not found", "length")
            if not keep or head["headers"].get("connection", "").lower() == "close":
                break
    except (ConnectionError, ValueError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


# Registration: the app's own server on port 8088 (services/app.py) routes "/dns-query" to dns_query and
# takes precedence; this stand-in serves the port only when nothing else does.
ROUTES = {"/dns-query": dns_query}
if APP_PORT not in _SERVICES:
    service(APP_PORT, "app")(serve_http)
