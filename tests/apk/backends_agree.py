#!/usr/bin/env python3
"""Runs the APK corpus through apkcert built on each crypto backend and
fails on the first file whose reports differ in any field: the verdict,
the error text, every certificate field.

The corpus: the committed fixtures, a fresh set from scripts/make-apk-fixtures
(new keys and certificates each run), and cut copies of every APK, so that
the failure paths are compared too.

Usage: backends_agree.py APKCERT APKCERT_OTHER SOURCE_DIR
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

CUTS = 24


def reports(apkcert, files):
    out = subprocess.run([apkcert, *files], capture_output=True, text=True)
    if out.returncode not in (0, 1):
        sys.exit(f"{apkcert} failed with status {out.returncode}:\n{out.stderr}")
    decoder = json.JSONDecoder()
    text, at, found = out.stdout, 0, []
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            break
        obj, at = decoder.raw_decode(text, at)
        found.append(obj)
    if len(found) != len(files):
        sys.exit(f"{apkcert} printed {len(found)} reports for {len(files)} files")
    return found


def main():
    apkcert, other, source = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="tarnwick-backends-") as work:
        fresh = os.path.join(work, "fresh")
        subprocess.run([os.path.join(source, "scripts/make-apk-fixtures"), fresh],
                       check=True, capture_output=True)
        apks = sorted(glob.glob(os.path.join(source, "tests/apk/fixtures/*.apk")))
        apks += sorted(glob.glob(os.path.join(fresh, "*.apk")))
        if len(apks) < 20:
            sys.exit(f"only {len(apks)} APKs in the corpus")
        cut_dir = os.path.join(work, "cut")
        os.mkdir(cut_dir)
        files = list(apks)
        for n, apk in enumerate(apks):
            data = open(apk, "rb").read()
            for k in range(1, CUTS + 1):
                path = os.path.join(cut_dir, f"{n}-{k}.apk")
                with open(path, "wb") as f:
                    f.write(data[: len(data) * k // (CUTS + 1)])
                files.append(path)
        ours, theirs = reports(apkcert, files), reports(other, files)
        differ = [(a, b) for a, b in zip(ours, theirs) if a != b]
        for a, b in differ[:10]:
            print(json.dumps(a, indent=1), "\n   differs from\n", json.dumps(b, indent=1))
        verified = sum(1 for a in ours if a["verified"])
        print(f"{len(files)} files, {verified} verified, {len(differ)} differ")
        sys.exit(1 if differ else 0)


main()
