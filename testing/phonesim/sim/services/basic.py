"""Generic ports for tests of the connection itself: "echo", or {"banner": text} (sent at once, then echo)."""


def make_handler(spec):
    banner = b""
    if isinstance(spec, dict):
        banner = spec.get("banner", "").encode()

    async def handler(phone, reader, writer):
        if banner:
            writer.write(banner)
            await writer.drain()
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    return handler
