"""The phone's lockdown service (port 62078) and the diagnostics relay that it starts.

Every message either way is a property-list dictionary behind a 4-byte big-endian length. Lockdown
answers GetValue, StartSession (switching the connection to TLS with the device certificate when the reply
says EnableSessionSSL, and requiring the pairing record's host certificate), StartService for
"com.apple.mobile.diagnostics_relay" (a port whose connection switches to TLS when the reply says
EnableServiceSSL) and StopSession. The relay answers IORegistry for "AppleSmartBattery".

Everything is scripted by the phone's "lockdown" section (see README.md) and read live, so a test can change
it between queries through the control command "phone". What the phone received is kept in
phone.state["lockdown"]: "requests" (each with the service, the connection number, whether it came inside
TLS, and the request dictionary) and "connections" (per service).
"""
import asyncio
import plistlib
import ssl
import struct
import uuid

from . import service

LOCKDOWN_PORT = 62078
RELAY_PORT = 49152
RELAY_SERVICE = "com.apple.mobile.diagnostics_relay"
MAX_BODY = 4_000_000

DEFAULT_VALUES = {
    "DeviceName": "Test iPhone",
    "ProductType": "iPhone14,2",
    "ProductVersion": "17.1",
    "BasebandVersion": "3.01.00",
    "SIMTrayStatus": "kCTSIMSupportSIMTrayInsertedSIM",
    "CarrierBundleInfoArray": [{"CFBundleIdentifier": "com.apple.Carrier", "MCC": "310", "MNC": "410"}],
}

DEFAULT_BATTERY = {
    "CurrentCapacity": 57,
    "IsCharging": True,
    "ExternalConnected": True,
    "FullyCharged": False,
    "Voltage": 4000,
    "InstantAmperage": 1500,
    "CycleCount": 120,
    "Temperature": 3050,
    "BatteryData": {"DesignCapacity": 3000, "NominalChargeCapacity": 2700, "FullChargeCapacity": 2800,
                    "RemainingCapacity": 1500},
    "AdapterDetails": {"Watts": 20, "IsWireless": False},
    "PowerTelemetryData": {"SystemPowerIn": 9000},
}


def settings(phone):
    return phone.config.get("lockdown", {})


def state(phone):
    return phone.state.setdefault("lockdown", {"requests": [], "connections": {"lockdown": 0, "relay": 0},
                                               "services_started": 0})


class Closed(Exception):
    """The scripted fault ended the connection."""


async def read_frame(reader):
    head = await reader.readexactly(4)
    (length,) = struct.unpack(">I", head)
    if length == 0 or length > MAX_BODY:
        raise ValueError("bad lockdown frame length")
    return plistlib.loads(await reader.readexactly(length))


async def requests(reader):
    """The request dictionaries arriving on a connection, until it ends or sends something else."""
    while True:
        try:
            request = await read_frame(reader)
        except asyncio.IncompleteReadError:
            return
        if not isinstance(request, dict):
            return
        yield request


async def send(phone, writer, value):
    fmt = plistlib.FMT_BINARY if settings(phone).get("binary") else plistlib.FMT_XML
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    writer.write(struct.pack(">I", len(body)) + body)
    await writer.drain()


def request_name(request):
    name = str(request.get("Request"))
    if name == "GetValue" and "Key" in request:
        name += ":" + str(request["Key"])
    return name


async def answer(phone, reader, writer, request, reply):
    """Sends `reply`, or what the scripted fault for this request says instead."""
    faults = settings(phone).get("faults", {})
    name = request_name(request)
    fault = faults.get(name, faults.get(str(request.get("Request"))))
    if fault is None:
        await send(phone, writer, reply)
    elif fault == "silent":
        await reader.read()  # never answer; wait for the client to give up
        raise Closed()
    elif fault == "close":
        raise Closed()
    elif fault == "length_only":
        writer.write(struct.pack(">I", 100))
        await writer.drain()
        raise Closed()
    elif fault == "zero_length":
        writer.write(struct.pack(">I", 0) + b"<plist/>")
        await writer.drain()
    elif fault == "not_plist":
        writer.write(struct.pack(">I", 5) + b"hello")
        await writer.drain()
    elif fault == "array":
        await send(phone, writer, ["not", "a", "dictionary"])
    else:
        raise ValueError("unknown lockdown fault " + str(fault))


def record(phone, service_name, conn, tls, request):
    state(phone)["requests"].append({"service": service_name, "conn": conn, "tls": tls, "request": request})
    phone.world.log.append({"lockdown": service_name, "request": request_name(request)})


def server_context(phone):
    """The device's TLS identity; the client must present the pairing record's host certificate."""
    ident = phone.identity
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(ident["device_cert_path"], ident["device_key_path"])
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(cadata=ident["host_cert"].decode())
    ctx.load_verify_locations(ident["root_cert_path"])
    return ctx


async def start_tls(phone, reader, writer, fault):
    """The server side of the TLS handshake; the fault "silent" never answers the client's hello."""
    if fault == "silent":
        await reader.read()
        raise Closed()
    await writer.start_tls(server_context(phone))


def with_overrides(phone, name, reply):
    override = settings(phone).get("replies", {}).get(name)
    return dict(override) if override is not None else reply


def get_value_reply(phone, request):
    values = dict(DEFAULT_VALUES)
    values.update(settings(phone).get("values", {}))
    key = request.get("Key")
    reply = {"Key": key, "Request": "GetValue"}
    if key in values and values[key] is not None:
        reply["Value"] = values[key]
    else:
        reply["Error"] = "MissingValue"
    return reply


@service(LOCKDOWN_PORT, "lockdown")
async def lockdown(phone, reader, writer):
    st = state(phone)
    st["connections"]["lockdown"] += 1
    conn = st["connections"]["lockdown"]
    tls = False
    session = None
    try:
        async for request in requests(reader):
            record(phone, "lockdown", conn, tls, request)
            kind = request.get("Request")
            cfg = settings(phone)
            if kind == "GetValue":
                await answer(phone, reader, writer, request, with_overrides(phone, request_name(request),
                                                                            get_value_reply(phone, request)))
            elif kind == "StartSession":
                ident = phone.identity
                if ident is None or request.get("HostID") != ident["host_id"] or \
                        request.get("SystemBUID") != phone.world.system_buid:
                    reply = {"Request": "StartSession", "Error": "InvalidHostID"}
                else:
                    session = str(uuid.uuid4()).upper()
                    reply = {"Request": "StartSession", "SessionID": session,
                             "EnableSessionSSL": bool(cfg.get("session_ssl", True))}
                reply = with_overrides(phone, "StartSession", reply)
                await answer(phone, reader, writer, request, reply)
                if reply.get("EnableSessionSSL") is True and not tls:
                    await start_tls(phone, reader, writer, cfg.get("session_tls"))
                    tls = True
            elif kind == "StartService":
                if session is None:
                    reply = {"Request": "StartService", "Error": "NoRunningSession"}
                elif request.get("Service") != RELAY_SERVICE:
                    reply = {"Request": "StartService", "Error": "InvalidService"}
                else:
                    reply = {"Request": "StartService", "Service": RELAY_SERVICE,
                             "Port": int(cfg.get("relay_port", RELAY_PORT)),
                             "EnableServiceSSL": bool(cfg.get("service_ssl", False))}
                reply = with_overrides(phone, "StartService", reply)
                if "Port" in reply:
                    st["services_started"] += 1
                    st["relay_ssl"] = reply.get("EnableServiceSSL") is True
                await answer(phone, reader, writer, request, reply)
            elif kind == "StopSession":
                reply = {"Request": "StopSession"}
                if request.get("SessionID") != session:
                    reply["Error"] = "InvalidSessionID"
                session = None
                await answer(phone, reader, writer, request, with_overrides(phone, "StopSession", reply))
            else:
                await answer(phone, reader, writer, request, {"Request": kind, "Error": "InvalidRequest"})
    except (Closed, ValueError, ConnectionError, ssl.SSLError, plistlib.InvalidFileException):
        pass
    finally:
        writer.close()


@service(RELAY_PORT, "lockdown")
async def diagnostics_relay(phone, reader, writer):
    st = state(phone)
    # The relay only serves once lockdown has started it.
    if st["services_started"] == 0:
        writer.close()
        return
    st["connections"]["relay"] += 1
    conn = st["connections"]["relay"]
    tls = False
    try:
        if st.get("relay_ssl"):
            await start_tls(phone, reader, writer, settings(phone).get("relay_tls"))
            tls = True
        async for request in requests(reader):
            record(phone, "relay", conn, tls, request)
            kind = request.get("Request")
            if kind == "IORegistry" and request.get("EntryName") == "AppleSmartBattery":
                battery = settings(phone).get("battery", DEFAULT_BATTERY)
                reply = {"Status": "Success", "Diagnostics": {"IORegistry": battery}}
            elif kind == "Goodbye":
                await answer(phone, reader, writer, request, {"Status": "Success"})
                break
            else:
                reply = {"Status": "UnknownRequest"}
            await answer(phone, reader, writer, request, with_overrides(phone, "IORegistry", reply))
    except (Closed, ValueError, ConnectionError, ssl.SSLError, plistlib.InvalidFileException):
        pass
    finally:
        writer.close()
