#!/usr/bin/env python3
"""A loopback relay for one SMB connection that damages one signature on
purpose: in the first TREE_CONNECT_ANDX request ("request") or reply
("reply") it flips one bit of the signature field; "pass" changes nothing.
Frames are relayed whole, NBSS header first. Prints its port once it
listens; stops after its one connection or on SIGTERM.

Usage: sig_proxy.py TARGET_PORT pass|request|reply
"""
import select
import signal
import socket
import sys

TREE_CONNECT = 0x75
SIG_AT = 4 + 14  # NBSS header, then the SMB header's signature field


class Relay:
    """Collects one direction's bytes and hands out whole frames."""

    def __init__(self, damage):
        self.buf = b""
        self.damage = damage

    def frames(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            n = int.from_bytes(self.buf[1:4], "big")
            if len(self.buf) < 4 + n:
                break
            frame, self.buf = bytearray(self.buf[:4 + n]), self.buf[4 + n:]
            if self.damage and n > 32 and frame[4:8] == b"\xffSMB" and frame[8] == TREE_CONNECT:
                frame[SIG_AT] ^= 0x01
                self.damage = False
            out.append(bytes(frame))
        return out


def main():
    target, mode = int(sys.argv[1]), sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    print(lst.getsockname()[1], flush=True)
    client, _ = lst.accept()
    server = socket.create_connection(("127.0.0.1", target))
    up, down = Relay(mode == "request"), Relay(mode == "reply")
    while True:
        ready, _, _ = select.select([client, server], [], [], 60)
        if not ready:
            break
        if client in ready:
            data = client.recv(65536)
            if not data:
                break
            for f in up.frames(data):
                server.sendall(f)
        if server in ready:
            data = server.recv(65536)
            if not data:
                break
            for f in down.frames(data):
                client.sendall(f)
    client.close()
    server.close()


if __name__ == "__main__":
    main()
