#!/usr/bin/env python3
"""Writes the seed corpus of the lockdown fuzzer (../lockdown_corpus): frames as a phone sends them, made
with Python's plistlib. Uses the pairing records of this folder; run generate.py first when changing those.
"""
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "lockdown_corpus")

BATTERY = {
    "CurrentCapacity": 57, "IsCharging": True, "ExternalConnected": True, "FullyCharged": False,
    "Voltage": 4000, "InstantAmperage": 1500, "Amperage": 1400, "CycleCount": 120, "Temperature": 3050,
    "DesignCapacity": 3100, "NominalChargeCapacity": 2600,
    "BatteryData": {"DesignCapacity": 3000, "NominalChargeCapacity": 2700, "FullChargeCapacity": 2800,
                    "RemainingCapacity": 1500, "TrueRemainingCapacity": 1490},
    "AdapterDetails": {"Watts": 20, "IsWireless": False},
    "PowerTelemetryData": {"BatteryPower": 12000, "SystemPowerIn": 9000},
}

ODD_BATTERY = {
    "CurrentCapacity": 57.9, "IsCharging": 1, "ExternalConnected": float("nan"), "FullyCharged": 0.0,
    "Voltage": "4000", "InstantAmperage": -800, "Amperage": 2**63 + 5, "CycleCount": -1, "Temperature": 8001,
    "BatteryData": [1, 2], "AdapterDetails": {"Watts": 2**40}, "PowerTelemetryData": "none",
}


def frame(value, fmt=plistlib.FMT_XML):
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return struct.pack(">I", len(body)) + body


def raw(body):
    return struct.pack(">I", len(body)) + body


def read(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "get_value_request": read("get_value.msg"),
        "get_value_binary": read("get_value_binary.msg"),
        "start_session_reply": frame({"Request": "StartSession", "SessionID": "ABC-123", "EnableSessionSSL": True}),
        "refusal": frame({"Request": "StartSession", "Error": "InvalidHostID"}),
        "carrier_bundles": frame({"Key": "CarrierBundleInfoArray", "Value": [
            {"CFBundleIdentifier": "com.apple.Carrier", "MCC": "310", "MNC": "410"}, "text", {}, {"MCC": 1}]}),
        "start_service_reply": frame({"Request": "StartService", "Port": 49152, "EnableServiceSSL": False}),
        "io_registry_xml": frame({"Status": "Success", "Diagnostics": {"IORegistry": BATTERY}}),
        "io_registry_binary": frame({"Status": "Success", "Diagnostics": {"IORegistry": BATTERY}},
                                    plistlib.FMT_BINARY),
        "io_registry_odd": frame({"Status": "Success", "Diagnostics": {"IORegistry": ODD_BATTERY}},
                                 plistlib.FMT_BINARY),
        "two_frames": frame({"Key": "DeviceName", "Value": "\tPhone "}) + frame({"Key": "ProductType", "Error": 7}),
        "plain_text": raw(b'{ Error = "Bad"; Value = (1, 2); }'),
        "array_body": frame(["not", "a", "dictionary"]),
        "zero_length": raw(b"") + b"<plist/>",
        "pair_record_pkcs1": raw(read("pair_rsa_pkcs1.plist")),
        "pair_record_sec1": raw(read("pair_ec_sec1.plist")),
        "pair_record_strings": raw(read("pair_rsa_strings.plist")),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
