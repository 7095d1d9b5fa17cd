#!/usr/bin/python3
"""projector-cli's reply end on a machine loaded past its CPU count.

Plays a projector on a pseudo-terminal that answers each request "*qN#" in
two pieces: "*RN=" at once, then "OK#" CR LF after --gap ms (more than the
25 ms read interval, so the pieces come as two blocks, and less than --wait,
so both belong to one reply). projector-cli runs a plan of --steps steps
"send *qN# expect *RN=OK#" with --wait, while busy loops keep every CPU it
may use busy. A reply cut short shows as a failed step (its reply lacks its
second piece) or as a step whose reply begins with the tail of an earlier
one; both are counted, with the steps whose second piece the peer itself
wrote late (the gap it measured reached --wait, so the cut was fair).

  bench/cli_under_load.py [--steps 1000] [--wait 40] [--gap 32] [--cpus LIST]
                          [--spinners N] [--build DIR] [--keep-log FILE]

--cpus pins projector-cli and the busy loops to the given CPUs (default:
the last four this script may use); the peer runs on any, so that what is
late is the program and the line towards it, not the peer; --spinners busy loops are
started there (default: one more than the machine's online CPUs, so that the
load average passes the CPU count) and stopped by their pids at the end. The
loop starts once the 1-minute load average is above the CPU count (at most
2 minutes of waiting).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import tty

from benchlib import DEFAULT_BUILD, build_program, cpu_list, load


class Peer(threading.Thread):
    """Answers each framed request "\\r*qN#\\r" in two timed pieces."""

    def __init__(self, master, gap_ms):
        super().__init__(daemon=True)
        self.master, self.gap = master, gap_ms / 1000.0
        self.gaps = {}  # step number: the gap as the peer wrote it, ms
        self.stop = False

    def run(self):
        pending = b""
        while not self.stop:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return  # the other side closed
            if not data:
                return
            pending += data
            while True:
                m = re.search(rb"\r\*q(\d+)#\r", pending)
                if not m:
                    break
                pending = pending[m.end():]
                n = int(m.group(1))
                os.write(self.master, b"*R%d=" % n)
                first = time.monotonic()
                time.sleep(self.gap)
                os.write(self.master, b"OK#\r\n")
                self.gaps[n] = (time.monotonic() - first) * 1000


def replies_by_step(log_path):
    """The text of each step's received blocks and their count, from the line log."""
    stamp = re.compile(r"\[ *\d+ ms\] (>>|<<|#) (.*)")
    steps, current = {}, None
    with open(log_path, errors="replace") as f:
        for line in f:
            m = stamp.match(line.rstrip("\n"))
            if not m:
                continue
            kind, rest = m.groups()
            if kind == "#":
                s = re.match(r"step (\d+),", rest)
                if s:
                    current = int(s.group(1))
                    steps[current] = ["", 0]
            elif kind == "<<" and current is not None:
                if rest.startswith('"'):
                    steps[current][0] += rest[1:-1]
                else:
                    steps[current][1] += 1
    return steps


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--wait", type=int, default=40)
    ap.add_argument("--gap", type=int, default=32)
    ap.add_argument("--cpus")
    ap.add_argument("--spinners", type=int, default=(os.cpu_count() or 1) + 1)
    ap.add_argument("--build", default=DEFAULT_BUILD)
    ap.add_argument("--keep-log", help="keep projector-cli's line log in this file")
    opts = ap.parse_args()
    if opts.steps < 1 or not 25 < opts.gap < opts.wait:
        ap.error("--steps must be at least 1 and --gap between 25 ms and --wait")
    allowed = sorted(os.sched_getaffinity(0))
    cpus = cpu_list(opts.cpus) if opts.cpus else set(allowed[-4:])
    def pinned():
        os.sched_setaffinity(0, cpus)
    cli = build_program(opts.build, "projector-cli")

    master, slave = os.openpty()
    tty.setraw(slave)
    device = os.ttyname(slave)
    workdir = tempfile.mkdtemp(prefix="cli-load-")
    plan = os.path.join(workdir, "load.plan")
    log = os.path.join(workdir, "load.log")
    with open(plan, "w") as f:
        for n in range(1, opts.steps + 1):
            f.write("send *q%d# expect *R%d=OK#\n" % (n, n))

    print("projector-cli under load: %d steps, --wait %d, reply pieces %d ms apart, %d busy loops with it on CPUs %s"
          % (opts.steps, opts.wait, opts.gap, opts.spinners, ",".join(map(str, sorted(cpus)))))
    print("%d online CPUs; load average before the busy loops: %s" % (os.cpu_count(), load()), flush=True)
    spinners = []
    peer = Peer(master, opts.gap)
    try:
        for _ in range(opts.spinners):
            spinners.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                             preexec_fn=pinned))
        ramp_end = time.monotonic() + 120
        while os.getloadavg()[0] <= os.cpu_count() and time.monotonic() < ramp_end:
            time.sleep(1)
        print("load average at the start: %s" % load(), flush=True)
        peer.start()
        start = time.monotonic()
        proc = subprocess.run([cli, "--wait", str(opts.wait), "--log", log, "--plan", plan, device],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=pinned)
        took = time.monotonic() - start
        print("load average at the end:   %s" % load())
    finally:
        for p in spinners:
            p.kill()
            p.wait()
        peer.stop = True
        os.close(slave)
        os.close(master)

    failed = [int(m.group(1)) for m in re.finditer(r"^FAIL  step (\d+),", proc.stdout, re.M)]
    passed = len(re.findall(r"^PASS  step \d+,", proc.stdout, re.M))
    steps = replies_by_step(log)
    tails = [n for n, (text, _) in steps.items() if not text.startswith("*R%d=" % n)]
    two_blocks = sum(1 for _, blocks in steps.values() if blocks >= 2)
    late_peer = {n for n, g in peer.gaps.items() if g >= opts.wait}
    # A late piece also opens the next reply, and the peer, which answers in
    # turn, stays behind until a reply ends whole: those follow fairly.
    cut = set(failed + tails)
    fair = set(late_peer)
    for n in sorted(cut):
        if n - 1 in fair:
            fair.add(n)
    unfair = sorted(cut - fair)
    gaps = sorted(peer.gaps.values())
    print()
    print("projector-cli status %d in %.1f s; %d steps passed, %d failed" % (
        proc.returncode, took, passed, len(failed)))
    print("replies that came as two blocks or more: %d of %d" % (two_blocks, len(steps)))
    if gaps:
        print("the peer's gap between the pieces, ms: median %.1f, p99 %.1f, highest %.1f; %d at or above --wait"
              % (gaps[len(gaps) // 2], gaps[min(len(gaps) - 1, len(gaps) * 99 // 100)], gaps[-1],
                 len(late_peer)))
    print("steps whose reply began with an earlier reply's tail: %d" % len(tails))
    print("replies cut short with the peer on time: %d%s" % (
        len(unfair), (" (steps %s)" % ", ".join(map(str, unfair[:20]))) if unfair else ""))
    for n in unfair[:5]:
        print("  step %d: peer's gap %.1f ms, %d blocks, got %r" % (
            n, peer.gaps.get(n, -1), steps.get(n, ["", 0])[1], steps.get(n, ["", 0])[0]))
    if proc.returncode not in (0, 4):
        sys.stderr.write(proc.stderr)
    os.unlink(plan)
    if opts.keep_log:
        os.replace(log, opts.keep_log)
    else:
        os.unlink(log)
    os.rmdir(workdir)
    return 1 if unfair or passed + len(failed) != opts.steps else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("interrupted; no figures")
