"""The companion app's SOCKS5 server on port 9876 (RFC 1928, no authentication) with its UDP extension
(command 0xF0: datagram frames relayed to UDP targets on loopback). CONNECT and UDP go out to targets
on this machine only. Half-close and reset pass through both ways. Scenario keys and state: README.md,
section "The companion app's SOCKS5 server"."""
import asyncio
import ipaddress
import socket
import struct

from . import service
from .. import hosts as host_map

REP_OK, REP_FAILURE, REP_NOT_ALLOWED, REP_HOST_UNREACHABLE, REP_REFUSED = 0, 1, 2, 4, 5
CMD_CONNECT, CMD_UDP_OVER_USB = 1, 0xF0


def _state(phone):
    return phone.state.setdefault("socks", {"connects": [], "refused": 0, "associations": 0,
                                            "datagrams_up": 0, "datagrams_down": 0, "open": 0,
                                            "greetings": 0, "udp_requests": 0})


def _reset(writer):
    """Closes with RST instead of FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


def _reply(rep, host="0.0.0.0", port=0):
    addr = ipaddress.ip_address(host)
    atyp = 1 if addr.version == 4 else 4
    return bytes([5, rep, 0, atyp]) + addr.packed + struct.pack(">H", port)


async def _read_address(reader, atyp):
    """The address after ATYP: (host text, port, raw bytes)."""
    if atyp == 1:
        raw = await reader.readexactly(6)
        return str(ipaddress.IPv4Address(raw[:4])), struct.unpack(">H", raw[4:])[0], raw
    if atyp == 4:
        raw = await reader.readexactly(18)
        return str(ipaddress.IPv6Address(raw[:16])), struct.unpack(">H", raw[16:])[0], raw
    if atyp == 3:
        n = (await reader.readexactly(1))[0]
        raw = await reader.readexactly(n + 2)
        return raw[:n].decode("latin-1"), struct.unpack(">H", raw[n:])[0], bytes([n]) + raw
    raise ValueError("address type")


def _target(phone, host, port):
    """The loopback address and port a target stands for, or None when it is not on this machine. The
    SOCKS section's `hosts` maps names and addresses; the phone's host map also maps its names, their
    stand-in addresses and ports."""
    hosts = dict(phone.config.get("socks", {}).get("hosts", {}))
    hosts.setdefault("localhost", "127.0.0.1")
    if host not in hosts:
        mapped = host_map.lookup(phone, host, port)
        if mapped is not None:
            host, port = mapped
    host = hosts.get(host, host)
    try:
        addr = ipaddress.ip_address(host)
    except ValueError:
        return None
    return (str(addr), port) if addr.is_loopback else None


@service(9876, "socks")
async def socks(phone, reader, writer):
    cfg = phone.config.get("socks", {})
    state = _state(phone)
    state["open"] += 1
    try:
        head = await reader.readexactly(2)
        if head[0] != 5:
            return
        methods = await reader.readexactly(head[1])
        state["greetings"] += 1
        answer = bytes.fromhex(cfg["method_reply"]) if "method_reply" in cfg else \
            (b"\x05\x00" if 0 in methods else b"\x05\xff")
        writer.write(answer)
        await writer.drain()
        if answer != b"\x05\x00":
            return
        if cfg.get("silent_after_greeting"):
            while await reader.read(65536):
                pass
            return
        ver, cmd, _rsv, atyp = await reader.readexactly(4)
        if ver != 5:
            return
        try:
            host, port, _raw = await _read_address(reader, atyp)
        except ValueError:
            writer.write(_reply(8))  # address type not supported
            await writer.drain()
            return
        if cmd == CMD_CONNECT:
            state["connects"].append({"atyp": atyp, "host": host, "port": port})
            phone.world.log.append({"socks": "connect", "host": host, "port": port})
            await _connect(phone, cfg, state, host, port, reader, writer)
        elif cmd == CMD_UDP_OVER_USB:
            await _udp_over_usb(phone, cfg, state, reader, writer)
        else:
            writer.write(_reply(7))  # command not supported
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        state["open"] -= 1


async def _connect(phone, cfg, state, host, port, reader, writer):
    target = _target(phone, host, port)
    if target is None:
        state["refused"] += 1
        writer.write(_reply(REP_NOT_ALLOWED))
        await writer.drain()
        return
    # A plain socket towards the target, not a stream: a stream whose write fails drops what the target
    # had sent before, which must still reach the PC (see _relay).
    loop = asyncio.get_running_loop()
    t = socket.socket(socket.AF_INET6 if ":" in target[0] else socket.AF_INET, socket.SOCK_STREAM)
    t.setblocking(False)
    try:
        try:
            await loop.sock_connect(t, target)
        except ConnectionRefusedError:
            state["refused"] += 1
            writer.write(_reply(REP_REFUSED))
            await writer.drain()
            return
        except OSError:
            state["refused"] += 1
            writer.write(_reply(REP_HOST_UNREACHABLE))
            await writer.drain()
            return
        t.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        bound = t.getsockname()
        writer.write(_reply(REP_OK, bound[0], bound[1]))
        await writer.drain()
        await _relay(loop, t, reader, writer, cfg.get("reset_after"))
    finally:
        t.close()


async def _relay(loop, t, reader, writer, reset_after):
    """Copies until both ends of stream, each of which becomes a write-side shutdown of the other side.
    A reset (or any failure) resets both connections, which the other side then sees; but when a write
    to the target fails, what the target had sent before still reaches the PC first, its end too when
    that came before its reset (Linux then reports the failed write as a broken pipe)."""
    failed = None

    async def up():
        nonlocal failed
        while data := await reader.read(65536):
            try:
                await loop.sock_sendall(t, data)
            except OSError as e:
                failed = e
                return
        t.shutdown(socket.SHUT_WR)

    async def down():
        sent = 0
        while data := await loop.sock_recv(t, 65536):
            if reset_after is not None and sent + len(data) >= reset_after:
                writer.write(data[:reset_after - sent])
                await writer.drain()
                await asyncio.sleep(0.05)  # let the bytes leave before the reset
                raise ConnectionResetError("reset_after")
            sent += len(data)
            writer.write(data)
            await writer.drain()
        if failed is not None and not isinstance(failed, BrokenPipeError):
            raise failed  # the end a reset leaves, not the target's own
        if not writer.is_closing() and writer.can_write_eof():
            writer.write_eof()

    tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
    try:
        done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        for task in done:
            task.result()
        if failed is not None:
            raise failed
    except (ConnectionError, OSError):
        _reset(writer)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


class _Datagrams(asyncio.DatagramProtocol):
    def __init__(self, on_datagram):
        self.on_datagram = on_datagram

    def datagram_received(self, data, addr):
        self.on_datagram(data, addr)

    def error_received(self, exc):
        pass  # a refused datagram does not end the association


async def _udp_over_usb(phone, cfg, state, reader, writer):
    state["udp_requests"] += 1
    if cfg.get("refuse_udp"):
        writer.write(_reply(REP_FAILURE))
        await writer.drain()
        return
    state["associations"] += 1
    writer.write(_reply(REP_OK))
    await writer.drain()
    loop = asyncio.get_running_loop()
    sockets = {}
    named = {}  # (loopback address, port) -> (address, port) the PC named, where a map changed them

    def downlink(data, addr):
        host, port = named.get((addr[0], addr[1]), (addr[0], addr[1]))
        ip = ipaddress.ip_address(host)
        header = b"\x00\x00\x00" + bytes([1 if ip.version == 4 else 4]) + ip.packed + struct.pack(">H", port)
        datagram = header + data
        state["datagrams_down"] += 1
        writer.write(struct.pack(">H", len(datagram)) + datagram)

    async def socket_for(family):
        if family not in sockets:
            local = "127.0.0.1" if family == 4 else "::1"
            sockets[family], _ = await loop.create_datagram_endpoint(
                lambda: _Datagrams(downlink), local_addr=(local, 0))
        return sockets[family]

    try:
        while True:
            (length,) = struct.unpack(">H", await reader.readexactly(2))
            datagram = await reader.readexactly(length)
            state["datagrams_up"] += 1
            if len(datagram) < 4 or datagram[2] != 0:
                continue  # too short, or a fragment: dropped
            atyp = datagram[3]
            body = asyncio.StreamReader()
            body.feed_data(datagram[4:])
            body.feed_eof()
            try:
                host, port, raw = await _read_address(body, atyp)
            except (ValueError, asyncio.IncompleteReadError):
                continue
            target = _target(phone, host, port)
            if target is None:
                continue
            if atyp != 3 and target != (host, port):
                named[target] = (host, port)  # answers seem to come from the address the PC named
            payload = datagram[4 + len(raw):]
            transport = await socket_for(ipaddress.ip_address(target[0]).version)
            transport.sendto(payload, target)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        for t in sockets.values():
            t.close()
