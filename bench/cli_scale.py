#!/usr/bin/python3
"""projector-cli running one plan on 1, 4, 16 and 64 simulated projectors at
once, each figure paired with one port alone in the same run.

Starts 64 projector-sim processes (warm-up 0), switches them on once, then
for each round and each N runs
  projector-cli --wait W --plan PLAN PORT1 ... PORTN
and, right before or after it (the order flips every round), the same plan
on PORT1 alone. Every run must exit with status 0. For each run it takes,
from the process's own accounting (wait4): the wall time, the CPU time (user
and system, all threads) and the peak resident memory. It prints per N the
medians over the rounds of
  wall        the run's wall time, beside the plan's own waits (its wait
              steps and --wait after each command's reply) and beside the
              one-port run of the same round (ratio N/1)
  cpu/cmd     CPU per port and command, beside the one-port run's
  rss         peak resident memory (VmHWM, read while it runs), and its
              growth per port over one port

  bench/cli_scale.py [--rounds N] [--wait MS] [--ports 1,4,16,64]
                     [--cpus LIST] [--build DIR]

--cpus pins this script and everything it starts to the given CPUs.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Ten queries the simulator answers while it is on, and one wait.
PLAN = """\
send *pow=?#      expect *POW=ON#
send *sour=?#     expect *SOUR=
send *mute=?#     expect *MUTE=
send *vol=?#      expect *VOL={number}#
send *con=?#      expect *CON={number}#
wait 1s
send *bri=?#      expect *BRI={number}#
send *ltim=?#     expect *LTIM={number}#
send *lampm=?#    expect *LAMPM=
send *blank=?#    expect *BLANK=
send *freeze=?#   expect *FREEZE=
"""
COMMANDS = 10
WAIT_STEPS_MS = 1000


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def peak_rss_kib(pid):
    """The process's peak resident memory so far (VmHWM), or 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(cmd):
    """Runs cmd; gives (status, wall s, cpu s, peak rss KiB, output).

    The peak memory is read from /proc while the program runs: wait4's
    ru_maxrss would count this script's own memory, which the child has at
    its fork, before its exec."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.wait(0.02):
            peak[0] = max(peak[0], peak_rss_kib(proc.pid))

    watcher = threading.Thread(target=watch)
    watcher.start()
    out = b""
    # Drained as it runs, so that a full pipe never slows the program down.
    while chunk := proc.stdout.read(65536):
        out += chunk
    # Read once more before the reaping, while the exited process is still there.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    done.set()
    watcher.join()
    peak[0] = max(peak[0], peak_rss_kib(proc.pid))
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    return proc.returncode, wall, usage.ru_utime + usage.ru_stime, peak[0], out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--wait", type=int, default=250)
    ap.add_argument("--ports", default="1,4,16,64")
    ap.add_argument("--cpus")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    args = ap.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))
    counts = [int(n) for n in args.ports.split(",")]
    cli = os.path.join(args.build, "tools", "projector-cli", "projector-cli")
    sim = os.path.join(args.build, "tools", "projector-sim", "projector-sim")
    print(f"cpus {os.cpu_count()}, allowed {len(os.sched_getaffinity(0))}, "
          f"load {os.getloadavg()[0]:.2f}")

    sims = []
    tmp = tempfile.TemporaryDirectory(prefix="cli-scale-")
    try:
        for _ in range(max(counts)):
            p = subprocess.Popen([sim, "--warmup-ms", "0"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
            sims.append((p, p.stdout.readline().strip()))
        ports = [device for _, device in sims]
        if not all(ports):
            sys.exit("a simulator did not start")
        plan = os.path.join(tmp.name, "queries.plan")
        on = os.path.join(tmp.name, "on.plan")
        with open(plan, "w") as f:
            f.write(PLAN)
        with open(on, "w") as f:
            f.write("send *pow=on# expect *POW=ON#\n")
        status, *_ , out = run([cli, "--wait", str(args.wait), "--plan", on] + ports)
        if status != 0:
            sys.exit("switching the simulators on failed:\n" + out.decode(errors="replace"))

        # The plan's own waits: its wait steps and the quiet wait after each reply.
        own = (WAIT_STEPS_MS + COMMANDS * args.wait) / 1000
        results = {n: [] for n in counts}
        failed = 0
        for r in range(args.rounds):
            for n in counts:
                pair = {}
                order = ["one", "many"] if r % 2 == 0 else ["many", "one"]
                for side in order:
                    chosen = ports[:1] if side == "one" else ports[:n]
                    status, wall, cpu, rss, out = run(
                        [cli, "--wait", str(args.wait), "--plan", plan] + chosen)
                    if status != 0:
                        failed += 1
                        print(f"round {r + 1}, {n} ports, {side}: status {status}\n"
                              + out.decode(errors="replace")[-2000:], file=sys.stderr)
                    pair[side] = (wall, cpu, rss)
                results[n].append(pair)

        print(f"plan: {COMMANDS} commands, {WAIT_STEPS_MS} ms of wait steps, --wait {args.wait}; "
              f"its own waits {own:.2f} s; {args.rounds} rounds, medians")
        print(f"{'ports':>5} {'wall s':>7} {'1 port':>7} {'N/1':>6} {'wall/own':>8} "
              f"{'cpu/cmd ms':>10} {'1 port':>7} {'rss MiB':>8} {'1 port':>7} {'KiB/port':>8}")
        for n in counts:
            med = lambda side, k: statistics.median(p[side][k] for p in results[n])
            ratio = statistics.median(p["many"][0] / p["one"][0] for p in results[n])
            wall_n, wall_1 = med("many", 0), med("one", 0)
            cpu_n = med("many", 1) / (n * COMMANDS) * 1000
            cpu_1 = med("one", 1) / COMMANDS * 1000
            rss_n, rss_1 = med("many", 2), med("one", 2)
            per_port = (rss_n - rss_1) / (n - 1) if n > 1 else 0
            print(f"{n:>5} {wall_n:>7.2f} {wall_1:>7.2f} {ratio:>6.3f} {wall_n / own:>8.3f} "
                  f"{cpu_n:>10.3f} {cpu_1:>7.3f} {rss_n / 1024:>8.1f} {rss_1 / 1024:>7.1f} "
                  f"{per_port:>8.0f}")
        print(f"load {os.getloadavg()[0]:.2f}; failed runs {failed}")
        return 1 if failed else 0
    except KeyboardInterrupt:
        return 130
    finally:
        for p, _ in sims:
            p.kill()
            p.wait()
        tmp.cleanup()


if __name__ == "__main__":
    sys.exit(main())
