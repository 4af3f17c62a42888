#!/usr/bin/env python3
"""Keeps a simulated phone behind the real adb running for a C++ test (sim_phone.h).

    real_phone.py FOLDER PROFILE STATE [SERIAL]

Starts tests/simulator/bin/adbd through adbsim.realadb.RealPhone in FOLDER,
connects the real adb to it and prints one JSON line: {"adb": PATH,
"address": "127.0.0.1:PORT", "env": {...}}, the environment adb children need.
Keeps the phone and its adb server until standard input ends (the test closed
it, or died), then ends both. Prints {"error": ...} when the phone cannot be had.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "simulator"))

from adbsim.realadb import RealPhone  # noqa: E402

# What RealPhone.env() adds for the real adb; the rest is the test's own.
KEYS = ("PATH", "HOME", "TMPDIR", "ANDROID_ADB_SERVER_PORT", "ADB_MDNS", "ADB_MDNS_OPENSCREEN")


def main(argv):
    folder, profile, state = argv[:3]
    serial = argv[3] if len(argv) > 3 else None
    os.makedirs(folder, exist_ok=True)
    try:
        phone = RealPhone(folder, profile, state=state, serial=serial)
    except (FileNotFoundError, RuntimeError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    try:
        phone.start()
        phone.connect()
        env = phone.env()
        print(json.dumps({"adb": phone.adb_path, "address": phone.address,
                          "env": {k: env[k] for k in KEYS}}), flush=True)
        sys.stdin.buffer.read()
    except Exception as e:  # noqa: BLE001 - told to the test, which fails
        print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)
        return 1
    finally:
        phone.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
