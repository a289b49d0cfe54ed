"""The companion app's battery port 8091: takes newline-terminated JSON reports and records each line
with its arrival time. Nothing is written back. Scenario keys and state: README.md, section "The
companion app's battery port"."""
import asyncio
import json
import time

from . import service

MAX_LINE = 1 << 16


def _state(phone):
    return phone.state.setdefault("battery", {"connections": 0, "open": 0, "reports": []})


def _stalled(phone):
    return bool(phone.config.get("battery_report", {}).get("stall"))


@service(8091, "battery")
async def battery_report(phone, reader, writer):
    state = _state(phone)
    state["connections"] += 1
    state["open"] += 1
    number = state["connections"]
    buffer = b""
    try:
        while True:
            data = await reader.read(4096)
            if not data:
                break
            if _stalled(phone):
                # Takes nothing while stalled: what arrived waits, and the rest piles up in the socket
                # buffers, until the stall is lifted.
                writer.transport.pause_reading()
                while _stalled(phone):
                    await asyncio.sleep(0.02)
                writer.transport.resume_reading()
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                _record(phone, state, number, line)
            if len(buffer) > MAX_LINE:
                break
    except ConnectionError:
        pass
    finally:
        state["open"] -= 1
        writer.close()


def _record(phone, state, number, line):
    try:
        report = json.loads(line)
    except ValueError:
        report = None
    entry = {"at": time.monotonic(), "connection": number, "size": len(line) + 1,
             "line": line.decode("utf-8", "replace"), "report": report}
    state["reports"].append(entry)
    phone.world.log.append({"battery": "report", "connection": number, "size": entry["size"]})
