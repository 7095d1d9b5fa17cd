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
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serial  # noqa: E402

from benchlib import exchange, open_port, parse_peer_options, parse_plan  # noqa: E402


def run_port(device, steps, wait, limit, results, index):
    status, lines = 0, []
    try:
        with open_port(device, wait) as port:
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
    try:
        wait, limit, plan, ports = parse_peer_options(argv)
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    if plan is None or not ports:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        steps = parse_plan(plan, waits=True)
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
