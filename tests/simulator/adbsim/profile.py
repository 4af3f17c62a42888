"""Phone profiles: a JSON file describing the attached phones.

Top-level keys describe every device; a device entry may override any of
them for itself. Dictionary-valued keys (properties, env, commands, settings,
adb, access) are merged key by key; every other key is replaced. The README
beside this package lists the keys.
"""

import base64
import json
import os

MERGED_KEYS = ("properties", "env", "commands", "settings", "adb", "access", "logcat")
DEVICE_ONLY_KEYS = ("serial", "state", "authorized_after")
STATES = ("device", "unauthorized", "offline", "recovery", "sideload", "bootloader")


class ProfileError(Exception):
    pass


class Response:
    """What a command prints and how it ends, as a profile states it."""

    def __init__(self, stdout=b"", stderr=b"", exit=0):
        self.stdout = stdout
        self.stderr = stderr
        self.exit = exit


class Device:
    """One attached phone: its serial, its state and its merged settings."""

    def __init__(self, profile_dir, config):
        self.dir = profile_dir
        self.config = config
        self.serial = config["serial"]
        self.state = config.get("state", "device")
        self.authorized_after = int(config.get("authorized_after", 0))
        if self.state not in STATES:
            raise ProfileError(f"device {self.serial}: unknown state {self.state!r}")

    def get(self, key, default=None):
        return self.config.get(key, default)

    @property
    def root(self):
        return os.path.join(self.dir, self.config.get("root", "root"))

    @property
    def properties(self):
        return self.config.get("properties", {})

    @property
    def env(self):
        return self.config.get("env", {})

    def response(self, answer):
        return load_response(self.dir, answer)


def _blob(profile_dir, answer, stream):
    if stream in answer:
        value = answer[stream]
        if isinstance(value, list):
            value = "".join(value)
        return value.encode("utf-8", "surrogateescape")
    if stream + "_b64" in answer:
        return base64.b64decode(answer[stream + "_b64"])
    if stream + "_file" in answer:
        with open(os.path.join(profile_dir, answer[stream + "_file"]), "rb") as f:
            return f.read()
    return b""


def load_response(profile_dir, answer):
    """A Response from {stdout|stdout_file|stdout_b64, stderr..., exit}.

    A plain string stands for its stdout with exit status 0; a list of
    strings is joined (handy for long texts).
    """
    if isinstance(answer, str):
        return Response(answer.encode(), b"", 0)
    if not isinstance(answer, dict):
        raise ProfileError(f"a response must be an object, not {answer!r}")
    return Response(_blob(profile_dir, answer, "stdout"), _blob(profile_dir, answer, "stderr"),
                    int(answer.get("exit", 0)))


class Profile:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.dir = os.path.dirname(self.path)
        self.data = self._load(self.path, set())
        self.devices = [Device(self.dir, self._merge(d)) for d in self.data.get("devices", [])]
        serials = [d.serial for d in self.devices]
        if len(set(serials)) != len(serials):
            raise ProfileError(f"profile {self.path}: duplicate serial")

    def _load(self, path, seen):
        """Reads a profile and the one it extends (same folder), base first."""
        if path in seen:
            raise ProfileError(f"profile {path}: extends itself")
        seen.add(path)
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            raise ProfileError(f"cannot read profile {path}: {e}") from None
        if not isinstance(data, dict):
            raise ProfileError(f"profile {path}: not a JSON object")
        base_name = data.pop("extends", None)
        if base_name is None:
            return data
        base = self._load(os.path.join(os.path.dirname(path), base_name), seen)
        for key, value in data.items():
            if key in MERGED_KEYS and isinstance(value, dict) and isinstance(base.get(key), dict):
                merged = dict(base[key])
                merged.update(value)
                base[key] = merged
            else:
                base[key] = value
        return base

    def _merge(self, device):
        if "serial" not in device:
            raise ProfileError(f"profile {self.path}: a device without serial")
        merged = {k: v for k, v in self.data.items() if k not in ("devices", "network", "description")}
        for key, value in device.items():
            if key in MERGED_KEYS and isinstance(value, dict):
                base = dict(merged.get(key, {}))
                base.update(value)
                merged[key] = base
            else:
                merged[key] = value
        return merged

    @property
    def adb(self):
        """Overrides of adb's own sub-commands (devices, kill-server, ...)."""
        return self.data.get("adb", {})

    @property
    def network(self):
        return self.data.get("network", {})

    def response(self, answer):
        return load_response(self.dir, answer)

    def network_device(self, address, config):
        merged = dict(config.get("device", {}))
        merged.setdefault("serial", address)
        return Device(self.dir, self._merge(merged))
