"""The companion app: its HTTP API on port 8088 (hello, session watch, and further paths that other
modules serve), its status stream on port 8089 and its metrics stream on port 8090.

Everything is scripted by the phone entry's "app" object (see README.md, "Companion app"). It is read
live: a control command `phone` that sets "app" takes effect on the next request, line or tick.

Further paths on port 8088: a service module either defines a module-level `ROUTES = {path: handler}`
or calls `register_http_path(path, handler)` from this module. A handler is

    async def handler(phone, head, body, writer) -> bool

with `head` = {"method", "target", "version", "headers" (a dict with lower-case names)} and `body` the
bytes that Content-Length announced. It writes its whole response and returns whether the connection
may carry another request (a request with "Connection: close" ends it anyway). Unknown paths get
"404 Not Found" and the connection is closed.
"""
import asyncio
import json
import sys
import time
import uuid

from . import service

HTTP_PATHS = {}  # path -> async def handler(phone, head, body, writer) -> bool

MAX_HEAD = 8192
NAME = "app"


def register_http_path(path, handler):
    HTTP_PATHS[path] = handler


def routes():
    """The further paths of port 8088: the ROUTES of every loaded service module, then those registered."""
    found = {}
    package = __name__.rpartition(".")[0] + "."
    for name, module in list(sys.modules.items()):
        if name.startswith(package) and module is not None:
            found.update(getattr(module, "ROUTES", None) or {})
    found.update(HTTP_PATHS)
    return found


class Request:
    """One HTTP request head: method, target, path, raw query values (not unescaped), headers."""

    def __init__(self, head):
        self.head = head  # bytes, the blank line included
        text = head.decode("latin-1")
        lines = text.split("\r\n")
        parts = lines[0].split(" ")
        self.method = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        self.version = parts[2] if len(parts) > 2 else ""
        self.path, _, query = self.target.partition("?")
        self.query = {}
        for item in query.split("&") if query else []:
            key, _, value = item.partition("=")
            self.query.setdefault(key, value)
        self.headers = []
        for line in lines[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                self.headers.append((name.strip(), value.strip()))

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def as_head(self):
        return {"method": self.method, "target": self.target, "version": self.version,
                "headers": {n.lower(): v for n, v in self.headers}}


def app_config(phone):
    return phone.config.get("app", {}) or {}


def app_state(phone):
    st = phone.state.get(NAME)
    if st is None:
        st = {"hello_requests": 0, "watch_requests": [], "watch_ends": [], "status_connects": [],
              "metrics_connects": []}
        phone.state[NAME] = st
    return st


def session_id(phone):
    sid = app_config(phone).get("session")
    if sid is not None:
        return sid
    return str(uuid.uuid5(uuid.NAMESPACE_OID, "session:" + phone.serial)).upper()


def merged(base, override):
    """`base` with the keys of `override`; a key set to null is removed."""
    out = dict(base)
    for k, v in (override or {}).items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = v
    return out


HELLO_FIELDS = ["service", "protocolVersion", "version", "sessionID", "capabilities", "dns"]


def hello_record(phone):
    app = app_config(phone)
    record = {
        "service": "Tarnoplex",
        "protocolVersion": 1,
        "version": "2.3.0",
        "sessionID": session_id(phone),
        "capabilities": ["socks5-tcp", "udp-over-usb-v1", "session-watch-v1", "dns-forward-v1"],
        "dns": {"enabled": True, "endpoint": "http://localhost:8088/dns-query", "cacheEnabled": True},
    }
    return merged(record, app.get("hello"))


def dns_enabled(phone):
    dns = hello_record(phone).get("dns")
    return not (isinstance(dns, dict) and dns.get("enabled") is False)


async def read_head(reader):
    """The request head up to its blank line, or None when the client closed or sent too much."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        return None
    return head if len(head) <= MAX_HEAD else None


async def wait_closed_by_client(reader, seconds):
    """Waits `seconds` (None: for ever) or until the client closes; True when it closed."""
    try:
        data = await asyncio.wait_for(reader.read(65536), timeout=seconds)
    except asyncio.TimeoutError:
        return False
    return not data


@service(8088, NAME)
async def http_api(phone, reader, writer):
    while True:
        head = await read_head(reader)
        if head is None:
            break
        request = Request(head)
        if request.path == "/tarnoplex/hello":
            await hello(phone, request, reader, writer)
            break
        if request.path == "/tarnoplex/watch":
            await watch(phone, request, reader, writer)
            break
        handler = routes().get(request.path)
        if handler is None:
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            break
        head = request.as_head()
        length = int(head["headers"].get("content-length", "0") or "0")
        body = await reader.readexactly(length) if length > 0 else b""
        if not await handler(phone, head, body, writer):
            break
        if head["headers"].get("connection", "").lower() == "close":
            break
    writer.close()


async def hello(phone, request, reader, writer):
    app = app_config(phone)
    app_state(phone)["hello_requests"] += 1
    phone.world.log.append({"app": "hello", "serial": phone.serial})
    mode = app.get("hello_mode", "normal")
    if mode == "silent":
        await wait_closed_by_client(reader, None)
        return
    if mode == "close":
        return
    if app.get("hello_delay"):
        await asyncio.sleep(float(app["hello_delay"]))
    if "hello_raw" in app:
        writer.write(app["hello_raw"].encode())
        await writer.drain()
        return
    if "hello_body" in app:
        body = app["hello_body"].encode()
    else:
        record = hello_record(phone)
        if app.get("hello_form") == "array":
            record = [record.get(k) for k in HELLO_FIELDS]
        body = json.dumps(record).encode()
    status = app.get("hello_status", "200 OK")
    head = "HTTP/1.1 %s\r\nContent-Type: application/json\r\n" % status
    length = app.get("content_length", len(body)) if "content_length" in app else len(body)
    if length is not None:
        head += "Content-Length: %s\r\n" % length
    head += "Connection: close\r\n\r\n"
    writer.write(head.encode() + body + app.get("hello_trailing", "").encode())
    await writer.drain()


async def watch(phone, request, reader, writer):
    spec = app_config(phone).get("watch", {}) or {}
    st = app_state(phone)
    asked = request.query.get("session", "")
    st["watch_requests"].append(request.head.decode("utf-8", "replace"))
    phone.world.log.append({"app": "watch", "serial": phone.serial, "session": asked})
    mode = spec.get("mode", "hold")
    if mode == "silent":
        await wait_closed_by_client(reader, None)
        return
    if mode == "reject" or asked != session_id(phone):
        status = spec.get("status", "409 Conflict")
        writer.write(("HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" % status).encode())
        await writer.drain()
        return
    head = spec.get("head", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
    writer.write((head + spec.get("extra", "")).encode())
    await writer.drain()
    started = time.monotonic()
    end_after = spec.get("end_after")
    send_after = spec.get("send_after")
    why = "client"
    closed = asyncio.ensure_future(wait_closed_by_client(reader, None))
    try:
        while not closed.done():
            await asyncio.wait({closed}, timeout=0.05)
            elapsed = time.monotonic() - started
            if closed.done():
                break
            if session_id(phone) != asked:
                why = "session changed"
                break
            if end_after is not None and elapsed >= float(end_after):
                why = "ended"
                break
            if send_after is not None and elapsed >= float(send_after):
                writer.write(b"x")
                await writer.drain()
                send_after = None
    finally:
        closed.cancel()
    st["watch_ends"].append(why)


def script_line(spec, i, generated):
    """Line i of a scripted stream: an object from "lines" merged over the generated record, a string
    from "lines" sent as it is, or the generated record."""
    lines = spec.get("lines")
    item = lines[i] if lines is not None and i < len(lines) else None
    if isinstance(item, str):
        return item.encode()
    return (json.dumps(merged(generated, item)) + "\n").encode()


async def run_stream(spec, reader, writer, generate):
    mode = spec.get("mode", "normal")
    if mode == "close":
        return
    if mode == "silent":
        await wait_closed_by_client(reader, None)
        return
    lines = spec.get("lines")
    count = spec.get("count", len(lines) if lines is not None else None)
    interval = float(spec.get("interval", 1.0))
    i = 0
    while count is None or i < count:
        if i > 0 and await wait_closed_by_client(reader, interval):
            return
        writer.write(script_line(spec, i, generate(i)))
        await writer.drain()
        i += 1
    if spec.get("then", "hold") == "hold":
        await wait_closed_by_client(reader, None)


@service(8089, NAME)
async def status_stream(phone, reader, writer):
    spec = app_config(phone).get("status", {}) or {}
    app_state(phone)["status_connects"].append(time.monotonic())
    instance = spec.get("instance", str(uuid.uuid5(uuid.NAMESPACE_OID, "status:" + phone.serial)))
    flip_after = spec.get("flip_after")
    first = int(spec.get("start_revision", 1))
    step = int(spec.get("revision_step", 1))

    def generate(i):
        # The switch is read at each line, so that a test can turn it mid-stream as a user would.
        dns = (app_config(phone).get("status", {}) or {}).get("dns_enabled", dns_enabled(phone))
        return {
            "service": "Quorvanta-status",
            "version": 1,
            "instance": instance,
            "revision": first + i * step,
            "running": True,
            "starting": False,
            "background": False,
            "dnsEnabled": dns if flip_after is None or i < flip_after else not dns,
        }

    await run_stream(spec, reader, writer, generate)
    writer.close()


@service(8090, NAME)
async def metrics_stream(phone, reader, writer):
    spec = app_config(phone).get("metrics", {}) or {}
    app_state(phone)["metrics_connects"].append(time.monotonic())

    def generate(i):
        record = {
            "service": "Quorvanta-metrics",
            "version": 1,
            "carrier": "Simtel",
            "radio": "LTE",
            "sharing": True,
            "download": 1250000.0 + i,
            "upload": 250000.0,
            "sessionBytes": 1000000 + 1000 * i,
            "qualityScore": 87,
            "latency": 42.5,
            "loss": 0.01,
            "battery": 0.8,
            "charging": False,
            "lowPower": False,
            "thermal": 1,
            "exitOK": True,
            "exitLatency": 120.0,
            "connectsOK": 12,
            "connectsFailed": {"timeout": 1},
            "history": [[1250, 250], [1300, 260]],
        }
        return merged(record, spec.get("record"))

    await run_stream(spec, reader, writer, generate)
    writer.close()
