"""usbmuxd's side of the protocol: 16-byte little-endian header (length, version 1, type 8, tag) and a
property-list payload. Serves ListDevices, Listen, ReadPairRecord and Connect."""
import asyncio
import plistlib
import struct

from . import services

HEADER = struct.Struct("<IIII")
MAX_MESSAGE = 1 << 20

# usbmuxd result codes
OK, BADCOMMAND, BADDEV, CONNREFUSED, BADVERSION = 0, 1, 2, 3, 6


def frame(payload_dict, tag, fmt=plistlib.FMT_XML):
    payload = plistlib.dumps(payload_dict, fmt=fmt, sort_keys=False)
    return HEADER.pack(len(payload) + 16, 1, 8, tag) + payload


async def read_message(reader):
    head = await reader.readexactly(16)
    length, version, mtype, tag = HEADER.unpack(head)
    if length < 16 or length > MAX_MESSAGE or version != 1 or mtype != 8:
        raise ValueError("bad usbmux header")
    payload = await reader.readexactly(length - 16)
    return plistlib.loads(payload), tag


async def serve(world, host, port):
    async def handle(reader, writer):
        world.connections.add(writer)
        try:
            await connection(world, reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, plistlib.InvalidFileException):
            pass
        finally:
            world.connections.discard(writer)
            if not writer.is_closing():
                writer.close()

    return await asyncio.start_server(handle, host, port)


async def reply(world, writer, message, tag):
    """Sends one reply, applying the scripted usbmuxd faults."""
    mode = world.usbmuxd.get("mode", "normal")
    delay = float(world.usbmuxd.get("delay", 0))
    if delay:
        await asyncio.sleep(delay)
    fmt = plistlib.FMT_BINARY if world.usbmuxd.get("binary") else plistlib.FMT_XML
    data = frame(message, tag, fmt)
    if mode == "garbage":
        data = b"\xff" * 16
    elif mode == "close_early":
        writer.write(data[:10])
        await writer.drain()
        writer.close()
        raise ConnectionError("closed early on purpose")
    writer.write(data)
    await writer.drain()


async def connection(world, reader, writer):
    msg, tag = await read_message(reader)
    world.log.append({"usbmuxd": msg.get("MessageType"), "fields": {k: v for k, v in msg.items()
                                                                   if isinstance(v, (str, int))}})
    if world.usbmuxd.get("mode") == "silent":
        await reader.read()  # never answer; wait for the client to give up
        return
    kind = msg.get("MessageType")
    if kind == "ListDevices":
        entries = [p.device_entry() for p in world.attached()]
        await reply(world, writer, {"DeviceList": entries}, tag)
    elif kind == "Listen":
        number = int(world.usbmuxd.get("listen_number", OK))
        result = {"MessageType": "Result", "Number": number}
        if number != OK or world.usbmuxd.get("mode", "normal") != "normal":
            await reply(world, writer, result, tag)
            return
        q = asyncio.Queue()
        # Attached messages for the phones already present go out in the same write as the reply.
        world.listeners.add(q)
        try:
            delay = float(world.usbmuxd.get("delay", 0))
            if delay:
                await asyncio.sleep(delay)
            fmt = plistlib.FMT_BINARY if world.usbmuxd.get("binary") else plistlib.FMT_XML
            data = frame(result, tag, fmt)
            for p in world.attached():
                data += frame(p.device_entry(), 0, fmt)
            writer.write(data)
            await writer.drain()
            await pump_events(q, reader, writer)
        finally:
            world.listeners.discard(q)
    elif kind == "ReadPairRecord":
        phone = world.find(serial=msg.get("PairRecordID"))
        if phone is not None and phone.pair_record is not None:
            answer = {"PairRecordData": phone.pair_record}
            override = phone.config.get("pair_record_reply")
            if override == "string":
                answer = {"PairRecordData": "not data"}
        else:
            answer = {"MessageType": "Result", "Number": BADDEV}
        await reply(world, writer, answer, tag)
    elif kind == "Connect":
        await connect(world, msg, tag, reader, writer)
    else:
        await reply(world, writer, {"MessageType": "Result", "Number": BADCOMMAND}, tag)


async def pump_events(q, reader, writer):
    """Forwards attach/detach events until the client goes away."""
    closed = asyncio.ensure_future(reader.read())
    try:
        while True:
            get = asyncio.ensure_future(q.get())
            done, _ = await asyncio.wait({get, closed}, return_when=asyncio.FIRST_COMPLETED)
            if closed in done:
                get.cancel()
                return
            writer.write(frame(get.result(), 0))
            await writer.drain()
    finally:
        closed.cancel()


async def connect(world, msg, tag, reader, writer):
    device_id = msg.get("DeviceID")
    raw_port = msg.get("PortNumber", 0)
    port = ((raw_port & 0xFF) << 8) | ((raw_port >> 8) & 0xFF)  # sent with its bytes swapped
    phone = world.find(device_id=device_id)
    if phone is None or not phone.attached:
        await reply(world, writer, {"MessageType": "Result", "Number": BADDEV}, tag)
        return
    world.log.append({"connect": phone.serial, "port": port})
    mode = phone.port_modes.get(port, "normal")
    handler = services.handler_for(phone, port)
    if mode == "refuse" or handler is None:
        await reply(world, writer, {"MessageType": "Result", "Number": CONNREFUSED}, tag)
        return
    await reply(world, writer, {"MessageType": "Result", "Number": OK}, tag)
    phone.streams.add(writer)
    try:
        if mode == "silent":
            await reader.read()
            return
        await handler(phone, reader, writer)
    finally:
        phone.streams.discard(writer)
