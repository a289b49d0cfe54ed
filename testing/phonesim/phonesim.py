#!/usr/bin/env python3
"""Phone simulator: usbmuxd plus simulated iPhones and their services, for Quorvanta's tests.

Usage: phonesim.py --scenario FILE [--host 127.0.0.1] [--usbmuxd-port 0] [--control-port 0] [--workdir DIR]

Prints one JSON line {"usbmuxd": PORT, "control": PORT} on standard output once both listeners are
bound, then serves until SIGTERM/SIGINT or the control command "quit". See README.md.
"""
import argparse
import asyncio
import json
import os
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sim import control, scenario, usbmuxd  # noqa: E402
from sim.services import load_all  # noqa: E402


async def main_async(args):
    workdir = args.workdir or tempfile.mkdtemp(prefix="phonesim-")
    world = scenario.World.load(args.scenario, workdir)
    load_all()
    stop = asyncio.Event()
    mux_server = await usbmuxd.serve(world, args.host, args.usbmuxd_port)
    world.usbmuxd_address = (args.host, mux_server.sockets[0].getsockname()[1])
    world.usbmuxd_server = mux_server
    ctl_server = await control.serve(world, args.host, args.control_port, stop)
    ports = {
        "usbmuxd": world.usbmuxd_address[1],
        "control": ctl_server.sockets[0].getsockname()[1],
    }
    print(json.dumps(ports), flush=True)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    if world.usbmuxd_server is not None:
        world.usbmuxd_server.close()
    ctl_server.close()
    await world.close_all()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--scenario", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--usbmuxd-port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--workdir")
    args = p.parse_args()
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
