#!/usr/bin/env python3
"""The device side of the serial tests when they run as Windows programs
under Wine, which cannot hold a Linux pty master itself.

Listens on the loopback address. Each connection gets a pseudo-terminal of
its own: the service holds the master, maps a free COMn of the Wine prefix
to the slave (a symbolic link in dosdevices) and answers the port name.
Then, one request per line, one answer line each:
  W <hex>              write the bytes to the master            -> OK
  R <count> <ms>       read until count bytes or ms passed      -> <hex>
  Q <quiet-ms> <ms>    read until the line is quiet (at most ms) -> <hex>
  H                    close the master (the port sees a hang-up) -> OK
The pty and its COMn go when the connection closes.
Usage: peer_service.py WINEPREFIX PORT-FILE (the port number is written
there once the service listens).
"""
import os
import select
import socket
import sys
import termios
import threading
import time
import tty

FIRST_COM, LAST_COM = 10, 250

prefix, port_file = sys.argv[1], sys.argv[2]
dosdevices = os.path.join(prefix, "dosdevices")
lock = threading.Lock()
used = set()


def take_com():
    with lock:
        for n in range(FIRST_COM, LAST_COM + 1):
            if n not in used:
                used.add(n)
                return n
    raise RuntimeError("no free COM number")


def read_bytes(master, count, timeout):
    out = bytearray()
    end = time.monotonic() + timeout
    while len(out) < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([master], [], [], left)
        if not r:
            continue
        try:
            data = os.read(master, min(4096, count - len(out)))
        except OSError:  # EIO: nobody holds the slave open at the moment
            time.sleep(0.001)
            continue
        out += data
    return bytes(out)


def read_quiet(master, quiet, limit):
    out = bytearray()
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r, _, _ = select.select([master], [], [], quiet)
        if not r:
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
    return bytes(out)


def write_all(master, data):
    view = memoryview(data)
    while view:
        try:
            n = os.write(master, view)
        except BlockingIOError:
            select.select([], [master], [], 0.01)
            continue
        view = view[n:]


def serve(conn):
    master, slave = os.openpty()
    slave_path = os.ttyname(slave)
    tty.setraw(slave, termios.TCSANOW)
    os.close(slave)
    n = take_com()
    link = os.path.join(dosdevices, "com%d" % n)
    try:
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(slave_path, link)
        f = conn.makefile("rwb", buffering=0)
        f.write(b"COM%d\n" % n)
        for line in f:
            words = line.split()
            if not words:
                continue
            cmd = words[0]
            if cmd == b"W":
                write_all(master, bytes.fromhex(words[1].decode()) if len(words) > 1 else b"")
                answer = b"OK"
            elif cmd == b"R":
                answer = read_bytes(master, int(words[1]), int(words[2]) / 1000).hex().encode()
            elif cmd == b"Q":
                answer = read_quiet(master, int(words[1]) / 1000, int(words[2]) / 1000).hex().encode()
            elif cmd == b"H":
                if master >= 0:
                    os.close(master)
                    master = -1
                answer = b"OK"
            else:
                answer = b"ERR"
            f.write(answer + b"\n")
    except (OSError, ValueError):
        pass
    finally:
        if master >= 0:
            os.close(master)
        try:
            os.unlink(link)
        except OSError:
            pass
        with lock:
            used.discard(n)
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
