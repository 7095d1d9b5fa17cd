#!/usr/bin/python3
"""The same exchanges as projector-cli, written as a plain pyserial script.

bench/cli_vs_pyserial.py times it against projector-cli. It opens the port at
115200 baud, 8 data bits, one stop bit, and sends each command framed by CR
(CR, the command, CR). A reply is over when no byte has come for --wait ms,
counted from the write and then from the last byte, or after --limit ms in
all. It prints the reply's bytes as a hex line and a text line.

  pyserial_client.py [--wait MS] PORT COMMAND [--expect TEXT] [COMMAND ...]
  pyserial_client.py [--wait MS] --plan FILE PORT

A plan here takes the lines "send COMMAND [expect TEXT]" and "# comment".
"{number}" in TEXT stands for one or more digits. Exit status: 0 every reply
came and held its text, 1 the port failed, 2 bad arguments, 3 no reply,
4 a reply without its text.
"""
import sys
import time

import serial

# exchange and pattern are also taken from here by pyserial_threads.py.
from benchlib import exchange, open_port, parse_peer_options, parse_plan, pattern  # noqa: F401


def show(reply):
    print(" ".join("%02X" % b for b in reply))
    text = reply.split(b"\0", 1)[0].decode("latin-1").strip(" \t\r\n")
    print(text.replace("\r", "\\r").replace("\n", "\\n"))


def main(argv):
    try:
        wait, limit, plan, args = parse_peer_options(argv)
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    device, rest = args[0], args[1:]
    if plan is not None:
        if rest:
            print("a plan takes no commands", file=sys.stderr)
            return 2
        try:
            steps = parse_plan(plan)
        except (OSError, ValueError) as e:
            print(e, file=sys.stderr)
            return 2
    else:
        steps, k = [], 0
        while k < len(rest):
            command, expect = rest[k], None
            k += 1
            if k < len(rest) and rest[k] == "--expect":
                if k + 1 >= len(rest):
                    print("--expect needs a text", file=sys.stderr)
                    return 2
                expect = pattern(rest[k + 1])
                k += 2
            steps.append(("send", 0, command, expect))
        if not steps:
            print("no command", file=sys.stderr)
            return 2
    try:
        port = open_port(device, wait)
    except serial.SerialException as e:
        print(e, file=sys.stderr)
        return 1
    try:
        with port:
            return run(port, steps, plan, wait, limit)
    except serial.SerialException as e:
        print(e, file=sys.stderr)
        return 1


def run(port, steps, plan, wait, limit):
    status, passed = 0, 0
    for _, number, command, expect in steps:
        start = time.monotonic()
        reply = exchange(port, command, wait, limit)
        ms = (time.monotonic() - start) * 1000
        ok = bool(reply) and (expect is None or expect.search(reply) is not None)
        if plan is not None:
            print("%s  step line %d: send %r (%.0f ms)" % ("PASS" if ok else "FAIL", number, command, ms))
        else:
            show(reply)
        if not reply:
            print("no reply to %s within %d ms" % (command, wait * 1000), file=sys.stderr)
            status = status or 3
        elif not ok:
            status = status or 4
        passed += ok
    if plan is not None:
        print("plan %s: %d of %d steps passed" % (plan, passed, len(steps)))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
