"""Runs one of the fixture's SDK servers through the test process's sdk_spawner.py, so that it is
up in a moment instead of after the SDK's import: "sdk_peer.py NAME SCRIPT ARGS..." hands this
process's standard streams, environment, directory and SCRIPT ARGS to the spawner listening on
the abstract socket NAME, then lives as long as the server it forks and ends the way it ends (its
exit code, or its signal). Killing this process ends the server too. When no spawner answers,
SCRIPT runs in this interpreter's place as it would have without one.

Needs nothing beyond the standard library, so that it starts quickly under "python3 -S -I".
"""

import array
import json
import os
import signal
import socket
import sys


def main():
    name, script, *args = sys.argv[1:]
    request = json.dumps(
        {"script": script, "args": args, "env": dict(os.environ), "cwd": os.getcwd()}
    ).encode()
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect("\0" + name)
        streams = array.array("i", [0, 1, 2])
        conn.sendmsg([b"%d\n" % len(request)], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, streams)])
        conn.sendall(request)
    except OSError:
        conn.close()
        os.execv(sys.executable, [sys.executable, script, *args])
    word = b""
    while True:
        more = conn.recv(64)
        if not more:
            break
        word += more
    kind, _, value = word.decode().partition(" ")
    if kind == "signal":
        number = int(value)
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
    os._exit(int(value) if kind == "exit" else 1)


if __name__ == "__main__":
    main()
