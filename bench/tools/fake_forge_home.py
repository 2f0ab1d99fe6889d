"""The fake forge (tests/fakeforge) with its fixtures at 0 ms latency, and a
home whose keys.json holds an Application login for it: what the tool
benchmarks run quillmere against."""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def start():
    """The forge process, its port and the environment for `serve`."""
    forge = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/fakeforge/fakeforge.py"), "--port", "0",
                              "--fixtures", os.path.join(ROOT, "tests/fakeforge/fixtures"), "--watch-stdin"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(forge.stdout.readline())
    return forge, port, home_for(port)


def home_for(port):
    """A fresh home whose keys.json holds an Application login for the forge
    on 127.0.0.1:`port`, and the environment for `serve` there."""
    home = tempfile.mkdtemp(prefix="qm-bench-")
    data = os.path.join(home, "data")
    os.makedirs(os.path.join(data, "tidewell"))
    with open(os.path.join(data, "tidewell", "keys.json"), "w") as f:
        json.dump({"hosts": {f"127.0.0.1:{port}": {"type": "Application", "name": "bench", "token": "t0ken"}}}, f)
    return {"PATH": os.environ.get("PATH", ""), "HOME": home, "XDG_DATA_HOME": data,
            "XDG_CONFIG_HOME": os.path.join(home, "config"), "FORGEJO_HOST": f"http://127.0.0.1:{port}/",
            "QUILLMERE_LOG": "off", "NO_COLOR": "1"}


def stop(forge):
    forge.stdin.close()
    forge.wait(timeout=10)
