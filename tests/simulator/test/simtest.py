"""Shared set-up for the simulator's tests: a temporary folder, a profile, a run."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.dirname(HERE)
ADB = os.path.join(SIMULATOR, "bin", "adb")
PROFILES = os.path.join(SIMULATOR, "profiles")


class Result:
    def __init__(self, done):
        self.status = done.returncode
        self.out = done.stdout
        self.err = done.stderr

    @property
    def text(self):
        return self.out.decode("utf-8", "replace")

    @property
    def errtext(self):
        return self.err.decode("utf-8", "replace")

    def __repr__(self):
        return f"Result(status={self.status}, out={self.out!r}, err={self.err!r})"


class SimTest(unittest.TestCase):
    """Each test gets its own folder (printed when it fails) and state."""

    profile_name = "pixel.json"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="adbsim-test-")
        self.state = os.path.join(self.tmp, "state")
        self.log = os.path.join(self.tmp, "invocations.jsonl")
        self.profile = os.path.join(PROFILES, self.profile_name)

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not outcome.success
        if failed:
            print(f"\ntest folder kept: {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def write_profile(self, data, root_files=None, name="profile.json"):
        """Writes a profile into the test folder; root_files maps phone paths to bytes."""
        folder = os.path.join(self.tmp, "profile")
        os.makedirs(folder, exist_ok=True)
        data.setdefault("root", "root")
        root = os.path.join(folder, data["root"])
        os.makedirs(root, exist_ok=True)
        for phone_path, content in (root_files or {}).items():
            host = os.path.join(root, phone_path.lstrip("/"))
            if phone_path.endswith("/"):
                os.makedirs(host, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(host), exist_ok=True)
            with open(host, "wb") as f:
                f.write(content)
        self.profile = os.path.join(folder, name)
        with open(self.profile, "w", encoding="utf-8") as f:
            json.dump(data, f)
        return root

    def adb(self, *argv, cwd=None, stdin=b"", env=None):
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("TARNWICK_SIM_") and k != "ANDROID_SERIAL"}
        environment.update({"TARNWICK_SIM_PROFILE": self.profile, "TARNWICK_SIM_STATE": self.state,
                            "TARNWICK_SIM_LOG": self.log})
        environment.update(env or {})
        done = subprocess.run([ADB, *argv], input=stdin, capture_output=True,
                              cwd=cwd or self.tmp, env=environment)
        return Result(done)

    def started(self):
        """Starts the simulated server so later calls print no start-up notice."""
        self.adb("start-server")

    def shell(self, line):
        return self.adb("shell", line)

    def invocations(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]
