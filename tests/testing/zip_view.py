#!/usr/bin/env python3
"""Prints python3 zipfile's view of an archive as JSON, for the archive tests."""
import hashlib
import json
import sys
import zipfile


def main():
    args = sys.argv[1:]
    with_content = "--no-content" not in args
    path = [a for a in args if not a.startswith("--")][0]
    with zipfile.ZipFile(path) as zf:
        report = {"bad_entry": zf.testzip() if with_content else None, "entries": []}
        for info in zf.infolist():
            entry = {
                "name": info.filename,
                "flag_bits": info.flag_bits,
                "compress_type": info.compress_type,
                "create_system": info.create_system,
                "create_version": info.create_version,
                "extract_version": info.extract_version,
                "external_attr": info.external_attr,
                "internal_attr": info.internal_attr,
                "file_size": info.file_size,
                "compress_size": info.compress_size,
                "crc": info.CRC,
                "date_time": list(info.date_time),
                "header_offset": info.header_offset,
                "extra": info.extra.hex(),
                "comment": info.comment.hex(),
            }
            if with_content:
                entry["sha256"] = hashlib.sha256(zf.read(info)).hexdigest()
            report["entries"].append(entry)
    json.dump(report, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
