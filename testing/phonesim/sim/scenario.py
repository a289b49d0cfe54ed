"""The simulated world: phones, their pairing material and the faults scripted for them."""
import asyncio
import json
import os
import plistlib
import uuid

from . import certs


class Phone:
    """One simulated iPhone. `config` is its scenario entry; services read their own sections of it."""

    def __init__(self, world, config):
        self.world = world
        self.config = config
        self.serial = config["serial"]
        self.device_id = int(config["device_id"])
        self.connection = config.get("connection", "USB")
        self.attached = bool(config.get("attached", True))
        # Port modes: "refuse" (usbmuxd answers a non-zero Number) or "silent" (accept, never speak).
        self.port_modes = {int(k): v for k, v in config.get("port_modes", {}).items()}
        self.pair_record = None  # bytes of an XML plist, or None when usbmuxd holds none
        self.identity = None
        self.streams = set()  # open phone-port connections, closed on detach
        self.state = {}  # per-service mutable state, keyed by service name

    def properties(self):
        props = {
            "ConnectionType": self.connection,
            "DeviceID": self.device_id,
            "SerialNumber": self.serial,
        }
        if self.connection == "USB":
            props["ConnectionSpeed"] = int(self.config.get("connection_speed", 480000000))
            props["LocationID"] = int(self.config.get("location_id", 0))
            props["ProductID"] = int(self.config.get("product_id", 0x12A8))
        else:
            # A phone reached over the network: a service name and a sockaddr (AF_INET, 192.0.2.1).
            props["EscapedFullServiceName"] = "00:00:00:00:00:00@fe80::1._apple-mobdev2._tcp.local."
            props["InterfaceIndex"] = 1
            props["NetworkAddress"] = bytes([16, 2, 0, 0, 192, 0, 2, 1]) + bytes(120)
        return props

    def device_entry(self):
        return {"DeviceID": self.device_id, "MessageType": "Attached", "Properties": self.properties()}


class World:
    def __init__(self, config, workdir):
        self.config = config
        self.workdir = workdir
        self.usbmuxd = dict(config.get("usbmuxd", {}))  # mode: normal | silent | garbage | close_early
        self.phones = []
        self.listeners = set()  # asyncio queues of Listen connections
        self.connections = set()  # writers of open usbmuxd connections (spliced ones included)
        self.log = []  # what the simulator saw, for tests that ask through the control channel
        self.usbmuxd_server = None  # the listening usbmuxd server; None while usbmuxd is stopped
        self.usbmuxd_address = None  # (host, port), kept across a stop so that a start binds it again
        self.system_buid = config.get("system_buid", str(uuid.uuid4()).upper())
        for p in config.get("phones", []):
            self.add_phone(p)

    @classmethod
    def load(cls, path, workdir):
        with open(path, "rb") as f:
            return cls(json.load(f), workdir)

    def add_phone(self, config):
        phone = Phone(self, config)
        if config.get("pair_record", True):
            phone.identity = certs.identity_for(self.workdir, phone.serial, config.get("certs", {}))
            phone.pair_record = plistlib.dumps(self.pair_record_dict(phone), fmt=plistlib.FMT_XML)
        self.phones.append(phone)
        return phone

    def pair_record_dict(self, phone):
        ident = phone.identity
        record = {
            "DeviceCertificate": ident["device_cert"],
            "HostCertificate": ident["host_cert"],
            "HostPrivateKey": ident["host_key"],
            "RootCertificate": ident["root_cert"],
            "RootPrivateKey": ident["root_key"],
            "HostID": ident["host_id"],
            "SystemBUID": self.system_buid,
            "WiFiMACAddress": "00:00:00:00:00:00",
        }
        overrides = phone.config.get("pair_record_overrides", {})
        for k, v in overrides.items():
            if v is None:
                record.pop(k, None)
            else:
                record[k] = v
        return record

    def find(self, serial=None, device_id=None):
        for p in self.phones:
            if serial is not None and p.serial == serial:
                return p
            if device_id is not None and p.device_id == device_id:
                return p
        return None

    def attached(self):
        return [p for p in self.phones if p.attached]

    def broadcast(self, message):
        for q in list(self.listeners):
            q.put_nowait(message)

    def attach(self, phone):
        if not phone.attached:
            phone.attached = True
            self.broadcast(phone.device_entry())

    def detach(self, phone):
        if phone.attached:
            phone.attached = False
            for w in list(phone.streams):
                w.close()
            phone.streams.clear()
            self.broadcast({"MessageType": "Detached", "DeviceID": phone.device_id})

    async def close_all(self):
        """Closes every usbmuxd connection, as a stopping usbmuxd does, and lets their handlers end."""
        for p in self.phones:
            for w in list(p.streams):
                w.close()
        for w in list(self.connections):
            w.close()
        for _ in range(100):
            if not self.connections:
                break
            await asyncio.sleep(0.01)
