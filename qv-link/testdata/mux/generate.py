#!/usr/bin/env python3
"""Writes usbmuxd messages with Python's plistlib and struct, an implementation independent of ours:
the requests our encoder must reproduce byte for byte, and replies and Listen events in XML and binary
form. Each file is one whole message: a 16-byte little-endian header (length, version 1, type 8, tag)
and the payload. The output is committed; run this only to change it.
"""
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = {"ClientVersionString": "Quorvanta-Desktop-1", "ProgName": "QuorvantaDesktop", "kLibUSBMuxVersion": 3}


def message(value, tag=1, fmt=plistlib.FMT_XML):
    payload = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload


def request(fields, kind):
    return dict(fields, MessageType=kind, **CLIENT)


def entry(serial, device_id, connection="USB", **extra):
    props = {"ConnectionSpeed": 480000000, "ConnectionType": connection, "DeviceID": device_id,
             "LocationID": 0, "ProductID": 4776, "SerialNumber": serial}
    props.update(extra)
    return {"DeviceID": device_id, "MessageType": "Attached", "Properties": props}


DEVICE_LIST = {"DeviceList": [
    entry("B", 1),
    entry("A", 2),
    entry("N", 3, connection="Network"),
    entry("AB", 4),
    entry("A", 5),
    entry("u", 6, connection="usb"),
    {"DeviceID": 7, "Properties": "not a dictionary"},
    {"DeviceID": 8, "Properties": {"ConnectionType": "USB", "SerialNumber": 12345}},
    dict(entry("big", 0), DeviceID=2**32),
    dict(entry("negative", 0), DeviceID=-1),
    dict(entry("text", 0), DeviceID="9"),
    "not an entry",
    entry("", 10),
    entry("\u00e9", 11),
    entry("z", 12),
]}

MESSAGES = {
    "request_list_devices": message(request({}, "ListDevices")),
    "request_listen": message(request({}, "Listen")),
    "request_connect": message(request({"DeviceID": 5, "PortNumber": 32498}, "Connect")),
    "request_read_pair_record": message(request({"PairRecordID": "00008030-001A2B3C4D5E6F70"}, "ReadPairRecord"),
                                        tag=7),
    "devices_xml": message(DEVICE_LIST),
    "devices_binary": message(DEVICE_LIST, fmt=plistlib.FMT_BINARY),
    "attached": message(entry("00008030-001A2B3C4D5E6F70", 42), tag=0),
    "attached_network": message(entry("00008030-001A2B3C4D5E6F70", 43, connection="Network"), tag=0),
    "detached": message({"DeviceID": 7, "MessageType": "Detached"}, tag=0, fmt=plistlib.FMT_BINARY),
    "paired": message({"DeviceID": 7, "MessageType": "Paired"}, tag=0),
    "result": message({"MessageType": "Result", "Number": 0}),
    "pair_record": message({"PairRecordData": plistlib.dumps({"HostID": "ABC", "SystemBUID": "DEF"},
                                                              fmt=plistlib.FMT_BINARY)}),
}


def main():
    for name, data in MESSAGES.items():
        with open(os.path.join(HERE, name + ".msg"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
