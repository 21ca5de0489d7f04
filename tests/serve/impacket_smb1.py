#!/usr/bin/env python3
"""impacket's SMB client over SMB1 against the server on 127.0.0.1:PORT:
the shell of impacket's smbclient.py example, on a connection forced to the
NT LM 0.12 dialect (the example itself offers no way to choose it or a
port). Runs each COMMAND in the shell, in folder OUT (where `get` writes),
after one line "dialect NAME".

Usage: impacket_smb1.py PORT USER PASSWORD OUT COMMAND...
"""
import os
import sys

from impacket.examples.smbclient import MiniImpacketShell
from impacket.smb import SMB_DIALECT
from impacket.smbconnection import SMBConnection


def main():
    port, user, password, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    os.chdir(out)
    conn = SMBConnection("FAKE", "127.0.0.1", sess_port=port, preferredDialect=SMB_DIALECT)
    conn.login(user, password)
    print("dialect", conn.getDialect(), flush=True)
    shell = MiniImpacketShell(conn)
    for cmd in sys.argv[5:]:
        shell.onecmd(cmd)
    sys.stdout.flush()
    conn.logoff()


if __name__ == "__main__":
    main()
