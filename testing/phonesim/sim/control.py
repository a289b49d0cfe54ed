"""Control channel: one JSON object per line in, one JSON object per line out.

Commands ("cmd"):
  attach / detach {serial}               phone appears / goes away (Listen clients get events)
  add_phone {phone: {...scenario entry}}  a new phone (attached unless "attached": false)
  port {serial, port, mode}               mode: normal | refuse | silent
  usbmuxd {mode?, delay?, binary?, listen_number?}   scripted usbmuxd behaviour (merged)
  phone {serial, set: {...}}              merges keys into the phone's scenario entry (services read it)
  emit {messages: [{...}, ...]}           sends these messages, in order, to every Listen client
  listeners                               how many Listen connections are open
  stop_usbmuxd / start_usbmuxd            usbmuxd stops (every connection closed, the port refuses) / starts
                                          again on the same port, as a restart of usbmuxd does
  log {clear?}                            what the simulator saw so far
  state {serial, service}                 a service's recorded state (for example received reports)
  quit                                    stops the simulator
"""
import asyncio
import json

from . import scenario, usbmuxd


async def serve(world, host, port, stop):
    async def handle(reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    answer = await command(world, json.loads(line), stop)
                except Exception as e:  # a bad command must not take the simulator down
                    answer = {"ok": False, "error": str(e)}
                writer.write((json.dumps(answer, default=_jsonable) + "\n").encode())
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    return await asyncio.start_server(handle, host, port)


def _jsonable(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    return str(v)


def _phone(world, req):
    phone = world.find(serial=req["serial"])
    if phone is None:
        raise KeyError("no phone " + req["serial"])
    return phone


async def command(world, req, stop):
    cmd = req.get("cmd")
    if cmd == "attach":
        world.attach(_phone(world, req))
    elif cmd == "detach":
        world.detach(_phone(world, req))
    elif cmd == "add_phone":
        cfg = dict(req["phone"])
        attached = cfg.get("attached", True)
        cfg["attached"] = False
        phone = world.add_phone(cfg)
        if attached:
            world.attach(phone)
    elif cmd == "port":
        _phone(world, req).port_modes[int(req["port"])] = req.get("mode", "normal")
    elif cmd == "usbmuxd":
        world.usbmuxd.update({k: v for k, v in req.items() if k != "cmd"})
    elif cmd == "phone":
        _phone(world, req).config.update(req.get("set", {}))
    elif cmd == "emit":
        for message in req["messages"]:
            world.broadcast(dict(message))
    elif cmd == "stop_usbmuxd":
        if world.usbmuxd_server is not None:
            world.usbmuxd_server.close()
            world.usbmuxd_server = None
        await world.close_all()
    elif cmd == "start_usbmuxd":
        if world.usbmuxd_server is None:
            host, port = world.usbmuxd_address
            world.usbmuxd_server = await usbmuxd.serve(world, host, port)
    elif cmd == "listeners":
        return {"ok": True, "listeners": len(world.listeners)}
    elif cmd == "log":
        entries = list(world.log)
        if req.get("clear"):
            world.log.clear()
        return {"ok": True, "log": entries}
    elif cmd == "state":
        return {"ok": True, "state": _phone(world, req).state.get(req["service"])}
    elif cmd == "quit":
        stop.set()
    else:
        return {"ok": False, "error": "unknown command"}
    return {"ok": True}
