"""Phone services by port. Each module registers handlers with @service(port, name); a handler is
`async def handler(phone, reader, writer)` over the spliced usbmuxd connection (asyncio streams).
The scenario may also give a phone extra ports: "ports": {"PORT": "echo" | {"banner": "text"}}."""
import importlib
import pkgutil

_SERVICES = {}


def service(port, name):
    def register(fn):
        _SERVICES[port] = (name, fn)
        return fn
    return register


def load_all():
    for mod in pkgutil.iter_modules(__path__):
        importlib.import_module(__name__ + "." + mod.name)


def handler_for(phone, port):
    extra = phone.config.get("ports", {}).get(str(port))
    if extra is not None:
        from . import basic
        return basic.make_handler(extra)
    enabled = phone.config.get("services")
    entry = _SERVICES.get(port)
    if entry is None:
        return None
    name, fn = entry
    if enabled is not None and name not in enabled:
        return None
    return fn
