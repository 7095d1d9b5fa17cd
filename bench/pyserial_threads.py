#!/usr/bin/python3
"""A plan on several ports at once, one pyserial thread per port: the peer
that bench/cli_scale.py times projector-cli --plan PLAN PORT... against.

Each thread opens its port as pyserial_client.py does and runs the plan's
steps in turn ("send COMMAND [expect TEXT]", "wait TIME" with TIME as 500,
500ms or 1s, "# comment"). Prints one line per failed step and a summary.
Exit status: 0 every step of every port passed, 1 a port failed, 2 bad
arguments, 3 a step had no reply, 4 a reply without its text.

  pyserial_threads.py [--wait MS] [--limit MS] --plan FILE PORT...
"""
import os
import re
import shlex
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serial  # noqa: E402

from pyserial_client import exchange, pattern  # noqa: E402


def parse_time(text):
    m = re.fullmatch(r"(\d+)(ms|s)?", text)
    if not m:
        raise ValueError("not a time: %r" % text)
    return int(m.group(1)) / (1.0 if m.group(2) == "s" else 1000.0)


def parse_plan(path):
    steps = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = shlex.split(line, comments=True)
            if not words:
                continue
            if words[0] == "send" and len(words) == 2:
                steps.append(("send", number, words[1], None))
            elif words[0] == "send" and len(words) == 4 and words[2] == "expect":
                steps.append(("send", number, words[1], pattern(words[3])))
            elif words[0] == "wait" and len(words) == 2:
                steps.append(("wait", number, parse_time(words[1]), None))
            else:
                raise ValueError("%s:%d: not a step this script takes" % (path, number))
    return steps


def run_port(device, steps, wait, limit, results, index):
    status, lines = 0, []
    try:
        with serial.Serial(device, 115200, bytesize=8, parity="N", stopbits=1,
                           timeout=wait) as port:
            for kind, number, arg, expect in steps:
                if kind == "wait":
                    time.sleep(arg)
                    continue
                reply = exchange(port, arg, wait, limit)
                if not reply:
                    lines.append("%s: FAIL step line %d: no reply" % (device, number))
                    status = status or 3
                elif expect is not None and expect.search(reply) is None:
                    lines.append("%s: FAIL step line %d: %r" % (device, number, reply))
                    status = status or 4
    except serial.SerialException as e:
        lines.append("%s: %s" % (device, e))
        status = 1
    results[index] = (status, lines)


def main(argv):
    wait, limit, plan, ports = 1.0, 30.0, None, []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--wait", "--limit", "--plan") and i + 1 < len(argv):
            if a == "--plan":
                plan = argv[i + 1]
            elif a == "--wait":
                wait = int(argv[i + 1]) / 1000.0
            else:
                limit = int(argv[i + 1]) / 1000.0
            i += 2
            continue
        ports.append(a)
        i += 1
    if plan is None or not ports:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        steps = parse_plan(plan)
    except (OSError, ValueError) as e:
        print(e, file=sys.stderr)
        return 2
    results = [None] * len(ports)
    threads = [threading.Thread(target=run_port, args=(p, steps, wait, limit, results, k))
               for k, p in enumerate(ports)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    status = 0
    for s, lines in results:
        for line in lines:
            print(line)
        status = status or s
    print("%d of %d ports passed" % (sum(1 for s, _ in results if s == 0), len(ports)))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
