#!/usr/bin/env python3
"""Writes the property-list fixtures of the plist tests with Python's plistlib, an implementation
independent of ours: NAME.xml and NAME.bplist hold the same value (uid.bplist has no XML twin, because
plistlib cannot write UIDs as XML). Run it from anywhere; the output is committed so that the build
needs no Python.
"""
import datetime
import os
import plistlib

HERE = os.path.dirname(os.path.abspath(__file__))


def nested(levels):
    value = {"leaf": "bottom"}
    for i in range(levels):
        value = {"level": i, "children": [value, []], "empty": {}}
    return value


FIXTURES = {
    "scalars": {
        "String": "hello",
        "Empty": "",
        "True": True,
        "False": False,
        "Zero": 0,
        "Small": 42,
        "Negative": -1,
        "Data": b"\x00\x01\x02\xfe\xff",
        "EmptyData": b"",
        "Date": datetime.datetime(2024, 2, 29, 12, 34, 56),
    },
    "integers": [
        0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
        -1, -128, -129, -32768, -(2**31), -(2**63),
    ],
    "dates": [
        datetime.datetime(2001, 1, 1, 0, 0, 0),
        datetime.datetime(1970, 1, 1, 0, 0, 0),
        datetime.datetime(2000, 12, 31, 23, 59, 59),
        datetime.datetime(2024, 2, 29, 12, 34, 56),
        datetime.datetime(1900, 3, 1, 0, 0, 1),
        datetime.datetime(1, 1, 1, 0, 0, 0),
        datetime.datetime(9999, 12, 31, 23, 59, 59),
    ],
    "nested": {
        "Tree": nested(12),
        "EmptyArray": [],
        "EmptyDict": {},
        "Mixed": [1, "two", [3, [4, {"five": 5}]], {"six": [True, False]}],
    },
    "unicode": {
        "Latin": "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e",
        "CJK": "\u96fb\u8a71\u306e\u540d\u524d",
        "Emoji": "phone \U0001F4F1 and \U0001F600",
        "Markup": "a < b && c > d \"quoted\" 'single'",
        "Whitespace": "tab\there\nnew line  two spaces",
        "\u30ad\u30fc": "unicode key",
        "Long": "x" * 300 + "\u00e9",
    },
    "data": {
        "One": b"\x01",
        "Two": b"\x01\x02",
        "Three": b"\x01\x02\x03",
        "Ascii": b"property list",
        "Block": bytes(range(256)) * 4,
    },
    "reals": [0.0, -0.0, 1.5, -2.25, 0.1, 1e300, 5e-324, float("inf"), float("-inf"), float("nan")],
    # Enough objects that references take two bytes and offsets three or more.
    "many": {
        "Strings": ["item %d" % i for i in range(300)],
        "Big": bytes(i % 251 for i in range(70000)),
        "Keys": {"key%02d" % i: i for i in range(40)},
    },
    # Equal values are shared by reference in the binary form.
    "shared": [{"name": "same", "value": 7} for _ in range(5)],
}


def main():
    for name, value in FIXTURES.items():
        with open(os.path.join(HERE, name + ".xml"), "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_XML, sort_keys=False)
        with open(os.path.join(HERE, name + ".bplist"), "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    uid = {"$top": {"root": plistlib.UID(1)}, "$objects": ["$null", plistlib.UID(0), plistlib.UID(300),
                                                          plistlib.UID(2**32 + 5)]}
    with open(os.path.join(HERE, "uid.bplist"), "wb") as f:
        plistlib.dump(uid, f, fmt=plistlib.FMT_BINARY, sort_keys=False)


if __name__ == "__main__":
    main()
