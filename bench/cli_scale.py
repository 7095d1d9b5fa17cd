#!/usr/bin/python3
"""projector-cli running one plan on N simulated projectors at once, paired
with a pyserial script running the same plan on the same N ports, one thread
per port (bench/pyserial_threads.py), in the same round.

Starts max(N) projector-sim processes (warm-up 0), switches them on once,
then for each round and each N runs
  projector-cli --wait W --plan PLAN PORT1 ... PORTN
  pyserial_threads.py --wait W --plan PLAN PORT1 ... PORTN
(and with --cli-before a third side, an earlier projector-cli), in an order
that turns every round. For each run it takes, from the process's own
accounting (wait4): the wall time, the CPU time (user and system, all
threads) and the peak resident memory (VmHWM, read while it runs). A run
that does not exit with status 0 is a failed run: it is counted, its failed
steps are shown, and it is left out of every figure (a pair with a failed
side too). It prints per N and side the median, quartiles and extremes over
the rounds of
  wall        the run's wall time, and the per-round ratio to the peer's
  cpu/port    CPU per port (ms), and the per-round ratio to the peer's
  rss/port    peak resident memory per port (KiB)

  bench/cli_scale.py [--rounds N] [--wait MS] [--ports 1,16,64,128]
                     [--cpus LIST] [--sim-cpus LIST] [--build DIR]
                     [--python PATH] [--cli-before PATH]

--cpus pins this script and the clients to the given CPUs; --sim-cpus pins
the simulators to others, so that a simulator answering late for want of CPU
is not counted against a client (without it they share --cpus).
Each run's peak thread count is taken with its memory.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from benchlib import DEFAULT_BUILD, build_program, cpu_list, ensure_pyserial, load, \
    other_program, pin, run, spread

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "pyserial_threads.py")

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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--wait", type=int, default=250)
    ap.add_argument("--ports", default="1,16,64,128")
    ap.add_argument("--cpus")
    ap.add_argument("--sim-cpus")
    ap.add_argument("--build", default=DEFAULT_BUILD)
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--cli-before")
    args = ap.parse_args()
    pin(args.cpus)
    counts = [int(n) for n in args.ports.split(",")]
    cli = build_program(args.build, "projector-cli")
    sim = build_program(args.build, "projector-sim")
    ensure_pyserial(args.python)
    sides = {"cli": [cli], "pyserial": [args.python, PEER]}
    if args.cli_before:
        sides["before"] = [other_program(args.cli_before)]
    names = list(sides)
    sim_cpus = cpu_list(args.sim_cpus) if args.sim_cpus else None
    print(f"cpus {os.cpu_count()}, allowed {len(os.sched_getaffinity(0))}, "
          f"simulators on {args.sim_cpus or 'the same'}, "
          f"load {load()}")

    sims = []
    tmp = tempfile.TemporaryDirectory(prefix="cli-scale-")
    try:
        for _ in range(max(counts)):
            p = subprocess.Popen([sim, "--warmup-ms", "0"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True,
                                 preexec_fn=(lambda: os.sched_setaffinity(0, sim_cpus))
                                 if sim_cpus else None)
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
        r = run([cli, "--wait", str(args.wait), "--plan", on] + ports)
        if r.status != 0:
            sys.exit("switching the simulators on failed:\n" +
                     (r.out + r.err).decode(errors="replace"))

        own = (WAIT_STEPS_MS + COMMANDS * args.wait) / 1000
        # results[n][side]: per round (wall, cpu, rss) or None for a failed run.
        results = {n: {side: [] for side in names} for n in counts}
        failed = {n: {side: 0 for side in names} for n in counts}
        for r in range(args.rounds):
            for n in counts:
                order = names[r % len(names):] + names[:r % len(names)]
                for side in order:
                    done = run(sides[side] + ["--wait", str(args.wait), "--plan", plan] +
                               ports[:n], peak_memory=True)
                    if done.status != 0:
                        failed[n][side] += 1
                        shown = [l for l in (done.out + done.err).decode(errors="replace")
                                 .splitlines() if "FAIL" in l or "no reply" in l][:5]
                        print(f"round {r + 1}, {n} ports, {side}: status {done.status}: "
                              + "; ".join(shown), file=sys.stderr)
                        results[n][side].append(None)
                    else:
                        results[n][side].append((done.wall, done.cpu, done.rss, done.threads))

        print(f"plan: {COMMANDS} commands, {WAIT_STEPS_MS} ms of wait steps, --wait {args.wait}; "
              f"its own waits {own:.2f} s; {args.rounds} rounds")
        print(f"{'':28} {'median':>8} {'p25':>8} {'p75':>8} {'lowest':>8} {'highest':>8}")
        for n in counts:
            print(f"{n} ports: failed runs " +
                  ", ".join(f"{side} {failed[n][side]} of {args.rounds}" for side in names))
            for side in names:
                ok = [x for x in results[n][side] if x is not None]
                print(f"  {side + ' wall s':26} " + spread([x[0] for x in ok]))
                print(f"  {side + ' cpu/port ms':26} " + spread([x[1] / n * 1000 for x in ok]))
                print(f"  {side + ' rss/port KiB':26} " + spread([x[2] / n for x in ok], "%8.0f"))
                print(f"  {side + ' threads/port':26} " + spread([x[3] / n for x in ok]))
            for side in [s for s in names if s != "pyserial"]:
                pairs = [(a, b) for a, b in zip(results[n][side], results[n]["pyserial"])
                         if a is not None and b is not None]
                print(f"  {side + '/pyserial wall':26} " + spread([a[0] / b[0] for a, b in pairs])
                      + f"   ({len(pairs)} pairs)")
                print(f"  {side + '/pyserial cpu':26} " + spread([a[1] / b[1] for a, b in pairs]))
                print(f"  {side + '/pyserial rss':26} " + spread([a[2] / b[2] for a, b in pairs]))
        print(f"load {load()}; failed runs "
              f"{sum(sum(f.values()) for f in failed.values())}")
        return 1 if any(sum(f.values()) for f in failed.values()) else 0
    except KeyboardInterrupt:
        return 130
    finally:
        for p, _ in sims:
            p.kill()
            p.wait()
        tmp.cleanup()


if __name__ == "__main__":
    sys.exit(main())
