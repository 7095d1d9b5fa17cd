#!/usr/bin/python3
"""projector-cli against an equivalent pyserial script, paired in one run.

Starts projector-sim (warm-up 0, switched on once before timing), then times
whole processes, start to exit, of
  one command:  projector-cli --wait W PORT '*pow=?#'
                pyserial_client.py --wait W PORT '*pow=?#'
  a plan:       the same two with --plan and a plan of 10 queries, each with
                its expected text
RUNS times each, A and B interleaved (the order flips every run), so both see
the same load; with them, as reference, each side's process start alone
(projector-cli --version, python3 -c 'import serial'). Every process must exit with status 0 and (for the one
command) print the answer on its hex line, or the run counts as failed. Prints the median,
quartiles and extremes of each, the ratio of the medians, the per-run
ratios (median, quartiles, extremes), the same ratios with each side's start
alone taken off (that run's start of that side), and what the link's floors
leave as the least a command can take.

  bench/cli_vs_pyserial.py [--runs N] [--wait MS] [--cpus LIST] [--build DIR]
                           [--python PATH] [--install-deps] [--cli-before PATH]

--cli-before adds a third side, another projector-cli (an earlier build, say),
timed in the same interleaving, so a change is measured before and after in
one run under one load.

--cpus pins this script and everything it starts (simulator and both
clients) to the given CPUs, e.g. 2-5 or 2,3. The pyserial client runs under
--python (default /usr/bin/python3, whose pyserial is Debian's
python3-serial); --install-deps installs that package when it is missing
(as root, with apt-get).
"""
import argparse
import os
import re
import statistics
import sys
import tempfile

from benchlib import (DEFAULT_BUILD, HERE, Simulator, build_program, ensure_pyserial, machine,
                      other_program, pin, quartiles, timed)

# The 10 steps: queries that the simulator answers while it is on.
PLAN = """\
send *pow=?#      expect *POW=ON#
send *sour=?#     expect *SOUR=
send *mute=?#     expect *MUTE=
send *vol=?#      expect *VOL={number}#
send *con=?#      expect *CON={number}#
send *bri=?#      expect *BRI={number}#
send *ltim=?#     expect *LTIM={number}#
send *lampm=?#    expect *LAMPM=
send *blank=?#    expect *BLANK=
send *freeze=?#   expect *FREEZE=
"""
PLAN_STEPS = 10

# The link's own time per command that projector-cli's --wait does not count:
# the 2 ms of quiet that end a received block (projector-cli's read interval).
LINK_FLOOR_MS = 2


def summary(name, values, fmt="%9.1f"):
    if not values:
        return "  %-40s %9s" % (name, "none")
    return "  %-40s " % name + " ".join(fmt % v for v in quartiles(values))


def spread(name, ratios):
    return summary(name, ratios, "%9.2f")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--wait", type=int, default=40)
    ap.add_argument("--cpus")
    ap.add_argument("--build", default=DEFAULT_BUILD)
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--install-deps", action="store_true")
    ap.add_argument("--cli-before")
    opts = ap.parse_args()
    if opts.runs < 1 or opts.wait < 0:
        ap.error("--runs must be at least 1 and --wait not negative")
    pin(opts.cpus)  # inherited by every child
    ensure_pyserial(opts.python, opts.install_deps)
    cli = build_program(opts.build, "projector-cli")
    sim_path = build_program(opts.build, "projector-sim")
    client = [opts.python, os.path.join(HERE, "pyserial_client.py")]
    before = other_program(opts.cli_before)
    wait = str(opts.wait)

    print("projector-cli vs a pyserial script against projector-sim, --wait %s, %d runs each, interleaved"
          % (wait, opts.runs))
    print("start: " + machine(), flush=True)
    sim = Simulator(sim_path)
    failures, plan = 0, None
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".plan", delete=False) as f:
            f.write(PLAN)
            plan = f.name
        _, on = timed([cli, "--wait", wait, sim.device, "*pow=on#", "--expect", "*POW=ON#"])
        if not on:
            sys.exit("the simulator could not be switched on")
        # Sides: projector-cli, pyserial, and with --cli-before the earlier cli.
        clis = [cli] + ([before] if before else [])
        sides = [0, 1] + ([2] if before else [])
        def program(side):
            return client if side == 1 else [clis[0 if side == 0 else 1]]
        cases = {
            "one command": (
                [program(s) + ["--wait", wait, sim.device, "*pow=?#"] for s in sides],
                b"2A 50 4F 57 3D 4F 4E 23"),  # *POW=ON# on the hex line
            "10-step plan": (
                [program(s) + ["--wait", wait, "--plan", plan, sim.device] for s in sides],
                None),
        }
        # What each side's process start alone costs, interleaved the same way.
        starts = [[cli, "--version"], [opts.python, "-c", "import serial"]]
        if before:
            starts.append([before, "--version"])
        start_times = [[] for _ in sides]
        times = {name: [[] for _ in sides] for name in cases}
        # Per run: each side's start and each case's time, None when failed.
        per_run = []
        # Each cli plan step's own time (its PASS line): the first step, the others.
        step_took = [([], []) for _ in sides]
        for run in range(opts.runs):
            # Every side goes first as often as the others, and the order flips.
            order = sides[run % len(sides):] + sides[:run % len(sides)]
            if (run // len(sides)) % 2:
                order.reverse()
            this_run = {"start": [None] * len(sides)}
            per_run.append(this_run)
            for side in order:
                wall, ok = timed(starts[side])
                if ok:
                    start_times[side].append(wall)
                    this_run["start"][side] = wall
                else:
                    failures += 1
            for name, (argvs, must) in cases.items():
                this_run[name] = [None] * len(sides)
                for side in order:
                    lines = []
                    wall, ok = timed(argvs[side], must, lines)
                    if ok:
                        times[name][side].append(wall)
                        this_run[name][side] = wall
                        if side != 1 and name == "10-step plan":
                            took = [int(m.group(1)) for m in
                                    (re.match(r"PASS  step \d+,.*\((\d+) ms\)$", l) for l in lines) if m]
                            if len(took) == PLAN_STEPS:
                                step_took[side][0].append(took[0])
                                step_took[side][1].extend(took[1:])
                    else:
                        failures += 1
                        if sim.ended() is not None:
                            sys.exit("projector-sim ended (status %d); no figures" % sim.ended())
    finally:
        sim.close()
        if plan is not None:
            os.unlink(plan)

    print("end:   " + machine())
    print()
    print("wall time per process, ms")
    print("  %-40s %9s %9s %9s %9s %9s" % ("", "median", "p25", "p75", "lowest", "highest"))
    label = ["projector-cli", "pyserial", "projector-cli before"]
    start_label = ["start only, projector-cli --version", "start only, python3 -c 'import serial'",
                   "start only, before --version"]
    for side in sides:
        if start_times[side]:
            print(summary(start_label[side], start_times[side]))
    for name, per_side in times.items():
        b = per_side[1]
        for side in [s for s in sides if s != 1]:
            a = per_side[side]
            if not a or not b:
                print("  %s, %s: no successful run" % (name, label[side]))
                continue
            steps = PLAN_STEPS if name == "10-step plan" else 1
            print(summary("%s, %s" % (name, label[side]), a))
            if side == 0:
                print(summary("%s, pyserial" % name, b))
            print("  %-40s %9.2f" % (
                "  ratio of the medians to pyserial", statistics.median(a) / statistics.median(b)))
            runs = [r for r in per_run if r[name][side] is not None and r[name][1] is not None]
            pairs = [r[name][side] / r[name][1] for r in runs]
            print(spread("  per-run ratio, %d pairs" % len(pairs), pairs))
            bare = [r for r in runs if r["start"][side] is not None and r["start"][1] is not None]
            net = [(r[name][side] - r["start"][side]) / (r[name][1] - r["start"][1]) for r in bare
                   if r[name][1] > r["start"][1]]
            print(spread("  per-run ratio less starts, %d pairs" % len(net), net))
            floor = steps * (LINK_FLOOR_MS + opts.wait)
            start = statistics.median(start_times[side]) if start_times[side] else 0.0
            print("  %-40s %9d   (median / floors %.2f; less its start alone %.2f)" % (
                "  floors + waits, ms", floor, statistics.median(a) / floor,
                (statistics.median(a) - start) / floor))
    for side in [s for s in sides if s != 1]:
        first, rest = step_took[side]
        if first and rest:
            print("  %-40s %9.1f   (the other steps: %.1f)" % (
                "plan step 1's own time, %s" % ("cli" if side == 0 else "before"),
                statistics.median(first), statistics.median(rest)))
    if failures:
        print("\n%d processes failed and are left out" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("interrupted; no figures")
