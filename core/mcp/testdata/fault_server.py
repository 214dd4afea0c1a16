"""A hand-written MCP peer for faults the SDK cannot produce. The first argument picks one:

split     each reply is written one byte at a time
method-id before each reply, a server request that carries the same id as the request; the
          client's answer to it comes back as a notification "notifications/answered" whose
          params hold it ({"answer": ...})
flood     before each reply, 5000 notifications
exit      reads one request, then exits without answering
garbage   before each reply, lines that are no message: text, bad UTF-8, a method without
          "jsonrpc", a bad reply naming the id 999999, and a line over 16 MiB naming the id
          999998
silent    reads and never answers
stderr    before each reply, 4 MiB on standard error
group     starts a background process in its own group, prints its pid, then answers
"""

import json
import subprocess
import sys

mode = sys.argv[1]
out = sys.stdout.buffer


def write(data):
    out.write(data)
    out.flush()


def reply(request):
    body = (
        json.dumps(
            {"jsonrpc": "2.0", "id": request["id"], "result": {"method": request["method"]}}
        ).encode()
        + b"\n"
    )
    if mode == "split":
        for i in range(len(body)):
            write(body[i : i + 1])
    else:
        write(body)


if mode == "group":
    child = subprocess.Popen(["sleep", "300"], start_new_session=True)
    sys.stderr.write(f"{child.pid}\n")
    sys.stderr.flush()

for line in sys.stdin.buffer:
    request = json.loads(line)
    if mode == "method-id" and "method" not in request:
        note = {"jsonrpc": "2.0", "method": "notifications/answered", "params": {"answer": request}}
        write(json.dumps(note).encode() + b"\n")
        continue
    if "id" not in request or "method" not in request:
        continue
    if mode == "silent":
        continue
    if mode == "exit":
        sys.exit(3)
    if mode == "method-id":
        write(
            json.dumps({"jsonrpc": "2.0", "id": request["id"], "method": "ping"}).encode() + b"\n"
        )
    if mode == "flood":
        note = b'{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n'
        write(note * 5000)
    if mode == "garbage":
        write(b"hello\n\xff\xfe not utf-8\n")
        write(b'{"method":"notifications/tools/list_changed"}\n')
        write(b'{"jsonrpc":"2.0","id":999999,"result":1,"error":{"code":1.5}}\n')
        write(b'{"jsonrpc":"2.0","id":999998,"result":"' + b"x" * (17 * 1024 * 1024) + b'"}\n')
        write(b"   \n\n")
    if mode == "stderr":
        sys.stderr.write("e" * (4 * 1024 * 1024) + "\n")
        sys.stderr.flush()
    if mode == "group":
        write(
            json.dumps(
                {"jsonrpc": "2.0", "id": request["id"], "result": {"pid": child.pid}}
            ).encode()
            + b"\n"
        )
        continue
    reply(request)
