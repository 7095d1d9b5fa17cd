#!/usr/bin/env python3
"""The host side of the drivers bench: the far end of the guest's 16550
(QEMU socket chardev with telnet, so a BREAK can be sent) and of its USB
adapter (a socket chardev: the adapter is plugged while it is connected).

The guest asks over its control line (a virtio port), one request per line, one answer each:
  O <port>             peer mode on that port, plugged, input dropped -> OK
  W <hex>              write the bytes to the port                    -> OK
  R <count> <ms>       read until count bytes or ms passed            -> <hex>
  Q <quiet-ms> <ms>    read until quiet (at most ms)                  -> <hex>
  H                    hang up: unplug the adapter     -> UNPLUGGED
                       (a UART's far end has no hang-up)                -> OK
  X <hex> <hex>        write, a BREAK, write (16550 only)             -> OK
  S <port> [args...]   a fresh projector-sim behind the port           -> OK
  U <port> <ms>        unplug the adapter after ms                    -> OK
  P <port>             plug the adapter in again                      -> OK
Usage: bench_host.py DIR PROJECTOR-SIM (DIR holds ctl.sock, uart.sock, usb.sock).
"""
import os
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import tty

IAC, BRK = 255, 243
directory, sim_path = sys.argv[1], sys.argv[2]


def connect(path, limit=60):
    end = time.monotonic() + limit
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


class Device:
    def __init__(self, name, telnet):
        self.name, self.telnet = name, telnet
        self.path = os.path.join(directory, name + ".sock")
        self.cond = threading.Condition()
        self.buffer = bytearray()
        self.sock = None
        self.sim = None
        self.sim_fd = -1
        # QEMU opens a telnet connection with option requests (IAC WILL/DO
        # x); after them its output is the guest's bytes as they are.
        self.negotiating = False
        self.iac = 0  # parser state: 0 data, 1 after IAC, 2 option byte
        self.plug()

    def plug(self):
        with self.cond:
            if self.sock is not None:
                return
            self.sock = connect(self.path)
            self.iac = 0
            self.negotiating = self.telnet
            threading.Thread(target=self.pump, args=(self.sock,), daemon=True).start()

    def unplug(self):
        with self.cond:
            s, self.sock = self.sock, None
        if s is not None:
            s.shutdown(socket.SHUT_RDWR)
            s.close()

    def untelnet(self, data):
        out = bytearray()
        for i, b in enumerate(data):
            if self.iac == 0:
                if b == IAC:
                    self.iac = 1
                else:
                    self.negotiating = False
                    return bytes(out) + data[i:]
            elif self.iac == 1:
                self.iac = 2 if 251 <= b <= 254 else 0
            else:
                self.iac = 0
        return bytes(out)

    def pump(self, s):
        while True:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            if self.negotiating:
                data = self.untelnet(data)
            with self.cond:
                if self.sim_fd >= 0:
                    try:
                        os.write(self.sim_fd, data)
                    except OSError:
                        pass
                else:
                    self.buffer += data
                    self.cond.notify_all()

    def send(self, data, raw=False):
        # QEMU's telnet chardev reads IAC IAC as one 0xFF byte.
        if self.telnet and not raw:
            data = data.replace(b"\xff", b"\xff\xff")
        s = self.sock
        if s is not None:
            try:
                s.sendall(data)
            except OSError:
                pass

    def read(self, count, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.buffer) < count:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            out = bytes(self.buffer[:count])
            del self.buffer[:count]
        return out

    def read_quiet(self, quiet, limit):
        end = time.monotonic() + limit
        out = bytearray()
        with self.cond:
            while time.monotonic() < end:
                if not self.buffer:
                    self.cond.wait(min(quiet, max(0.0, end - time.monotonic())))
                    if not self.buffer:
                        break
                out += self.buffer
                self.buffer.clear()
        return bytes(out)

    def stop_sim(self):
        with self.cond:
            sim, fd = self.sim, self.sim_fd
            self.sim, self.sim_fd = None, -1
        if sim is not None:
            sim.send_signal(signal.SIGTERM)
            sim.wait()
        if fd >= 0:
            os.close(fd)

    def start_sim(self, args):
        self.stop_sim()
        sim = subprocess.Popen([sim_path] + args, stdout=subprocess.PIPE)
        slave = sim.stdout.readline().decode().strip()
        fd = os.open(slave, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        with self.cond:
            self.sim, self.sim_fd = sim, fd
            self.buffer.clear()
        threading.Thread(target=self.from_sim, args=(fd,), daemon=True).start()

    def from_sim(self, fd):
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                return
            if not data:
                return
            self.send(data)


def main():
    # Stopped by its pid: the simulators go with it (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    ctl = connect(os.path.join(directory, "ctl.sock"))
    devices = {"/dev/ttyS1": Device("uart", True), "/dev/ttyUSB0": Device("usb", False)}
    current = devices["/dev/ttyS1"]
    f = ctl.makefile("rwb", buffering=0)
    try:
        for line in f:
            words = line.decode(errors="replace").split()
            if not words:
                continue
            cmd, answer = words[0], "OK"
            try:
                if cmd in ("O", "S", "U", "P"):
                    dev = devices[words[1]]
                if cmd == "O":
                    current = dev
                    dev.stop_sim()
                    dev.plug()
                    time.sleep(0.05)
                    with dev.cond:
                        dev.buffer.clear()
                elif cmd == "W":
                    current.send(bytes.fromhex(words[1]) if len(words) > 1 else b"")
                elif cmd == "R":
                    answer = current.read(int(words[1]), int(words[2]) / 1000).hex()
                elif cmd == "Q":
                    answer = current.read_quiet(int(words[1]) / 1000, int(words[2]) / 1000).hex()
                elif cmd == "H":
                    if not current.telnet:
                        current.unplug()
                        answer = "UNPLUGGED"
                elif cmd == "X":
                    current.send(bytes.fromhex(words[1]))
                    time.sleep(0.02)
                    current.send(bytes([IAC, BRK]), raw=True)
                    time.sleep(0.02)
                    current.send(bytes.fromhex(words[2]))
                elif cmd == "S":
                    dev.plug()
                    dev.start_sim(words[2:])
                elif cmd == "U":
                    threading.Timer(int(words[2]) / 1000, dev.unplug).start()
                elif cmd == "P":
                    dev.plug()
                else:
                    answer = "ERR"
            except (KeyError, IndexError, ValueError, OSError) as e:
                answer = "ERR " + str(e).replace("\n", " ")
            f.write(answer.encode() + b"\n")
    finally:
        for dev in devices.values():
            dev.stop_sim()


if __name__ == "__main__":
    main()
