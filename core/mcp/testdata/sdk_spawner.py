"""Starts the fixture's SDK servers (sdk_server.py, sdk_http_server.py) for one test process in a
moment each: importing the MCP SDK takes an interpreter a second or more, so this one imports it
once and forks a server for every request that comes on its socket. A request is made by
sdk_peer.py, which stands in for the server as the process the test (or the engine) started.

Run as "sdk_spawner.py NAME [--end-with-parent]": listens on the abstract Unix socket NAME, prints
"ready" on a line of its own once the SDK is imported, and serves until it is killed, or, with
--end-with-parent, until the thread that started it ends, however it ends. Run as
"sdk_spawner.py --for-test-run" (the C++ tests' CTest fixture), it serves every test process of the
run that started it instead: it listens on "kelvra-sdk-spawner-run-<the run's pid>", where a test
whose parent is the run looks first, leaves the fixture once it listens, and ends with the run.
A request whose length is 0 is answered with "ready" and the interpreter. Each request is a line with
the length of a JSON object {"script", "args", "env", "cwd"} and then that object, with the
caller's standard input, output and error passed along the first byte. The forked server runs
`script` as "__main__" with those streams, that environment, directory and arguments, in a
session of its own; it ends its whole session as soon as the caller's connection closes (the
caller was killed). When the server ends, the caller is told how: "exit N" or "signal N".
"""

import array
import ctypes
import importlib
import json
import os
import runpy
import selectors
import signal
import socket
import struct
import sys
import threading
import traceback
import warnings

# What every server imports, imported once here so that every fork has it; what only the HTTP
# ones import besides is imported on the first request for one (FIXTURES).
import sdk_server  # noqa: F401

FIXTURES = {"sdk_server", "sdk_http_server"}
HERE = os.path.dirname(os.path.abspath(__file__))


def receive_request(conn):
    """The request and the three streams it came with."""
    fds = array.array("i")
    head, ancdata, _, _ = conn.recvmsg(64, socket.CMSG_LEN(3 * fds.itemsize))
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[: len(data) - (len(data) % fds.itemsize)])
    length, _, body = head.partition(b"\n")
    if int(length) == 0:
        for fd in fds:
            os.close(fd)
        return None, []
    while len(body) < int(length):
        more = conn.recv(int(length) - len(body))
        if not more:
            raise ConnectionError("the request ended early")
        body += more
    return json.loads(body), list(fds)


def watch(conn):
    """Ends this server's session once its caller's connection closes."""
    try:
        while conn.recv(64):
            pass
    finally:
        os.killpg(0, signal.SIGKILL)


def serve(conn, request, fds):
    """In the forked child: runs the request's script as the caller's server. Never returns."""
    code = 1
    try:
        os.setsid()
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        for target, fd in enumerate(fds):
            os.dup2(fd, target)
        for fd in fds:
            if fd > 2:
                os.close(fd)
        os.chdir(request["cwd"])
        os.environ.clear()
        os.environ.update(request["env"])
        threading.Thread(target=watch, args=(conn,), daemon=True).start()
        sys.argv = [request["script"], *request["args"]]
        warnings.resetwarnings()
        try:
            runpy.run_path(request["script"], run_name="__main__")
            code = 0
        except SystemExit as stop:
            if stop.code is None:
                code = 0
            elif isinstance(stop.code, int):
                code = stop.code
            else:
                print(stop.code, file=sys.stderr)
                code = 1
    except BaseException as error:
        # Shown from the script's own frames, as the interpreter running it would.
        frames = error.__traceback__
        while frames is not None and frames.tb_frame.f_code.co_filename != request["script"]:
            frames = frames.tb_next
        traceback.print_exception(type(error), error, frames or error.__traceback__)
        code = 1
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BaseException:
                pass
        os._exit(code)


def end_with_parent():
    """Has the kernel kill this process when the thread that started it ends: a test run that is
    killed outright cannot stop it itself."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    if os.getppid() == 1:  # it ended before the request took hold
        os._exit(0)


def for_test_run():
    """The spawner of a whole test run: the fixture passes once this listens, whatever happens (a
    test that finds no spawner of its run starts its own)."""
    run = os.getppid()
    name = "kelvra-sdk-spawner-run-%d" % run
    try:
        importlib.import_module("sdk_http_server")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind("\0" + name)
        listener.listen(64)
        owner = os.pidfd_open(run)
    except OSError as error:
        print("no spawner for the run:", error)
        return
    if os.fork() != 0:
        print("ready", name, flush=True)
        os._exit(0)
    # Out of the fixture's session and streams: the run waits for neither.
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for target in (0, 1, 2):
        os.dup2(null, target)
    os.close(null)
    serve_forever(listener, owner)


def main():
    if sys.argv[1:] == ["--for-test-run"]:
        for_test_run()
        return
    if "--end-with-parent" in sys.argv[2:]:
        end_with_parent()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("\0" + sys.argv[1])
    listener.listen(64)
    print("ready", sys.executable, flush=True)
    serve_forever(listener)


def serve_forever(listener, owner=None):
    """Forks a server for each request on `listener`; ends when the process whose pidfd is
    `owner` does."""
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    if owner is not None:
        selector.register(owner, selectors.EVENT_READ)
    # Every server running, by the descriptor that reads ready when it ends.
    running = {}
    while True:
        for key, _ in selector.select():
            if key.fd == owner:
                os._exit(0)
            if key.fileobj is listener:
                conn, _ = listener.accept()
                # The socket's name is known to every process on the machine; only this user's
                # may have a server started.
                creds = conn.getsockopt(
                    socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")
                )
                if struct.unpack("3i", creds)[1] != os.getuid():
                    conn.close()
                    continue
                try:
                    request, fds = receive_request(conn)
                except (OSError, ValueError):
                    conn.close()
                    continue
                if request is None:
                    try:
                        conn.sendall(("ready %s\n" % sys.executable).encode())
                    except OSError:
                        pass
                    conn.close()
                    continue
                script = os.path.abspath(request["script"])
                fixture = os.path.splitext(os.path.basename(script))[0]
                if os.path.dirname(script) == HERE and fixture in FIXTURES:
                    importlib.import_module(fixture)
                pid = os.fork()
                if pid == 0:
                    listener.close()
                    if owner is not None:
                        os.close(owner)
                    for pidfd, (_, other) in running.items():
                        os.close(pidfd)
                        other.close()
                    serve(conn, request, fds)
                for fd in fds:
                    os.close(fd)
                pidfd = os.pidfd_open(pid)
                running[pidfd] = (pid, conn)
                selector.register(pidfd, selectors.EVENT_READ)
            else:
                pidfd = key.fd
                pid, conn = running.pop(pidfd)
                selector.unregister(pidfd)
                os.close(pidfd)
                _, status = os.waitpid(pid, 0)
                if os.WIFSIGNALED(status):
                    word = "signal %d" % os.WTERMSIG(status)
                else:
                    word = "exit %d" % os.waitstatus_to_exitcode(status)
                try:
                    conn.sendall(word.encode())
                except OSError:
                    pass
                conn.close()


if __name__ == "__main__":
    main()
