#!/usr/bin/env python3
"""A loopback relay for one connection that fails it on purpose: after
LIMIT bytes from the server to the client it either closes both sides
("cut", a lost connection) or keeps them open and forwards nothing more
("stall", a server that stops answering). With "swap" it forwards every
NBSS message from the server whole, each FROM byte string (hex) in it
replaced by its TO of the same length: a server sending bytes its own
tree cannot hold (a NUL or a lone surrogate inside a name, an escape in a
share's comment). Prints its port once it listens; stops after its one
connection or on SIGTERM.

Usage: cut_proxy.py TARGET_PORT LIMIT cut|stall
       cut_proxy.py TARGET_PORT 0 swap FROM=TO...
"""
import select
import signal
import socket
import sys


def swapped(pending, swaps):
    """The whole NBSS messages at the start of pending, rewritten, and the
    bytes of the message not yet complete."""
    out = b""
    while len(pending) >= 4:
        size = 4 + int.from_bytes(pending[1:4], "big")
        if len(pending) < size:
            break
        msg = pending[:size]
        for old, new in swaps:
            msg = msg.replace(old, new)
        out += msg
        pending = pending[size:]
    return out, pending


def main():
    target, limit, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    swaps = []
    for pair in sys.argv[4:]:
        old, new = (bytes.fromhex(x) for x in pair.split("="))
        assert len(old) == len(new), pair
        swaps.append((old, new))
    if mode == "swap":
        limit = float("inf")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    print(lst.getsockname()[1], flush=True)
    client, _ = lst.accept()
    server = socket.create_connection(("127.0.0.1", target))
    sent = 0
    pending = b""
    while True:
        # Once stalled, the server's bytes stay unread and the client's
        # requests go nowhere; the client gives up on its own.
        watch = [client] + ([server] if sent < limit else [])
        ready, _, _ = select.select(watch, [], [], 60)
        if not ready:
            break
        if client in ready:
            data = client.recv(65536)
            if not data:
                break
            if sent < limit:
                server.sendall(data)
        if server in ready:
            data = server.recv(int(min(65536, limit - sent)))
            if not data:
                break
            if mode == "swap":
                data, pending = swapped(pending + data, swaps)
            client.sendall(data)
            sent += len(data)
            if sent >= limit and mode == "cut":
                break
    client.close()
    server.close()


if __name__ == "__main__":
    main()
