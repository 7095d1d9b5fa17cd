#!/usr/bin/python3
"""How long projector-cli takes to open an rfc2217:// port, over many runs.

Starts projector-sim (warm-up 0) behind ser2net (the Telnet COM port option,
on the loopback), then runs RUNS times
  projector-cli --wait 40 --log LOG rfc2217://127.0.0.1:PORT '*pow=?#'
and takes the open's time from the log's "port open" line (milliseconds
since the program's start: name resolution, connect, the Telnet negotiation,
the line settings and their answers, both threads started). With
--cli-before an earlier projector-cli takes turns with it, run by run. An
open counts as stalled when it takes 30 ms more than the side's quickest
tenth (its 10th percentile); ser2net is given 100 ms between runs to take
its device back after a client has gone.

  bench/net_open.py [--runs 100] [--cpus LIST] [--build DIR] [--cli-before PATH]
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import DEFAULT_BUILD, Simulator, build_program, load, other_program, pin, quartiles

STALL_MS = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--cpus")
    ap.add_argument("--build", default=DEFAULT_BUILD)
    ap.add_argument("--cli-before")
    args = ap.parse_args()
    pin(args.cpus)
    cli = build_program(args.build, "projector-cli")
    sim_path = build_program(args.build, "projector-sim")
    sides = {"cli": cli}
    if other_program(args.cli_before):
        sides["before"] = args.cli_before
    print("start: load %s, cpus %s" % (load(), sorted(os.sched_getaffinity(0))))
    tmp = tempfile.TemporaryDirectory(prefix="net-open-")
    sim = Simulator(sim_path)
    device = sim.device
    port = free_port()
    config = os.path.join(tmp.name, "ser2net.yaml")
    with open(config, "w") as f:
        f.write("connection: &line\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                "  connector: serialdev,%s,115200n81,local\n" % (port, device))
    server = subprocess.Popen(["ser2net", "-n", "-d", "-c", config],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(tmp.name, "line.log")
    opens = {side: [] for side in sides}
    failed = {side: 0 for side in sides}
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.2)
        names = list(sides)
        for r in range(args.runs):
            for side in (names if r % 2 == 0 else names[::-1]):
                done = subprocess.run([sides[side], "--wait", "40", "--log", log,
                                       "rfc2217://127.0.0.1:%d" % port, "*pow=?#"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                status = done.returncode
                time.sleep(0.1)
                m = None
                with open(log) as f:
                    for line in f:
                        m = m or re.match(r"\[\s*(\d+) ms\] # port open", line)
                if status != 0 or m is None:
                    failed[side] += 1
                    if failed[side] <= 3:
                        sys.stderr.write("%s, run %d: status %d: %s\n" % (
                            side, r + 1, status, done.stderr.decode(errors="replace").strip()))
                    continue
                opens[side].append(int(m.group(1)))
    finally:
        server.terminate()
        server.wait(10)
        sim.close()
        tmp.cleanup()
    print("end:   load %s" % load())
    print("open of rfc2217:// through ser2net, ms, %d runs per side" % args.runs)
    print("  %-8s %7s %7s %7s %7s %7s %9s %7s" % ("", "median", "p25", "p75", "lowest", "highest",
                                                  "stalled", "failed"))
    for side, v in opens.items():
        if not v:
            print("  %-8s no successful run" % side)
            continue
        quick = statistics.quantiles(v, n=10)[0] if len(v) > 1 else v[0]
        stalled = sum(1 for x in v if x > quick + STALL_MS)
        print("  %-8s %7.1f %7.1f %7.1f %7d %7d %9d %7d" % ((side,) + quartiles(v)
                                                         + (stalled, failed[side])))
    return 1 if any(failed.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
