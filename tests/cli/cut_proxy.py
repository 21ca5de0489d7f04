#!/usr/bin/env python3
"""A loopback relay for one connection that fails it on purpose: after
LIMIT bytes from the server to the client it either closes both sides
("cut", a lost connection) or keeps them open and forwards nothing more
("stall", a server that stops answering). Prints its port once it listens;
stops after its one connection or on SIGTERM.

Usage: cut_proxy.py TARGET_PORT LIMIT cut|stall
"""
import select
import signal
import socket
import sys


def main():
    target, limit, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    print(lst.getsockname()[1], flush=True)
    client, _ = lst.accept()
    server = socket.create_connection(("127.0.0.1", target))
    sent = 0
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
            data = server.recv(min(65536, limit - sent))
            if not data:
                break
            client.sendall(data)
            sent += len(data)
            if sent >= limit and mode == "cut":
                break
    client.close()
    server.close()


if __name__ == "__main__":
    main()
