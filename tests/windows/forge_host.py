#!/usr/bin/env python3
"""Runs a Windows test program under Wine and starts fake forges for it.

A Windows process under Wine cannot start a Linux program with pipes, so a
test program that needs the fake forge (tests/fakeforge/fakeforge.py) asks
this host: it connects to the port in QM_FORGE_HOST_PORT and sends one line,
a JSON array of the fake's arguments; the host answers with the fake's port
on a line (or an error text) and ends that fake when the connection closes.

    forge_host.py COMMAND [ARG...]     exits with the command's status
"""

import json
import os
import socket
import subprocess
import sys
import threading

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakeforge", "fakeforge.py")


def serve(connection):
    with connection:
        reader = connection.makefile("rb")
        try:
            args = json.loads(reader.readline())
            if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
                raise ValueError("not an array of strings")
        except ValueError as e:
            connection.sendall(f"error: {e}\n".encode())
            return
        fake = subprocess.Popen([sys.executable, FAKE, "--port", "0", "--watch-stdin", *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            port = fake.stdout.readline().strip()
            connection.sendall((port.decode() if port else "error: the fake forge did not start").encode() + b"\n")
            # Open until the test program is done with the fake (or ends).
            while connection.recv(4096):
                pass
        except OSError:
            pass
        finally:
            fake.stdin.close()
            fake.wait()
            fake.stdout.close()


def main():
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    env = dict(os.environ, QM_FORGE_HOST_PORT=str(port))
    status = subprocess.call(sys.argv[1:], env=env)
    listener.close()
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
