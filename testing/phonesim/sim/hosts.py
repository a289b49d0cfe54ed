"""The phone's host map: names (and the stand-in addresses its DNS zone gives them) that its SOCKS server
takes to servers on this machine, so a PC behind the phone can reach a local server by a public-looking
name. Read live from the phone entry's "hosts" section; see README.md, section "Host map"."""
import ipaddress

# Stand-in addresses for mapped names: outside every local network, so a PC routes them to the phone.
STANDIN_NET = ipaddress.ip_network("198.51.100.0/24")


class Host:
    def __init__(self, name, address, ports, standin):
        self.name = name
        self.address = address  # the loopback address the name stands for
        self.ports = ports  # {port asked: port served}
        self.standin = standin  # the IPv4 address the DNS zone answers for the name


def entries(phone):
    """The host map's entries, in the names' sorted order."""
    raw = phone.config.get("hosts") or {}
    out = []
    for i, name in enumerate(sorted(raw, key=str.lower)):
        value = raw[name]
        if isinstance(value, str):
            value = {"address": value}
        ports = {int(k): int(v) for k, v in (value.get("ports") or {}).items()}
        standin = value.get("answer") or str(STANDIN_NET.network_address + 1 + i)
        out.append(Host(name.lower().strip("."), value.get("address", "127.0.0.1"), ports, standin))
    return out


def lookup(phone, host, port):
    """(address, port) that a target named by the PC stands for under the host map: a mapped name or its
    stand-in address; None when the map does not name it."""
    text = host.lower().strip(".")
    for entry in entries(phone):
        if text == entry.name or _same_address(text, entry.standin):
            return entry.address, entry.ports.get(port, port)
    return None


def zone(phone):
    """DNS records for the mapped names: one A record each, the stand-in address."""
    return {entry.name: {"A": [entry.standin]} for entry in entries(phone)}


def _same_address(a, b):
    try:
        return ipaddress.ip_address(a) == ipaddress.ip_address(b)
    except ValueError:
        return False
