#!/usr/bin/env python3
"""Wrong PASSes of projector-cli while it is starved, not the projector late.

A plan whose steps each expect the answer of the step before it (so every
PASS after step 1 is wrong) runs against a prompt simulator while this
script stops projector-cli with SIGSTOP for a random 100-500 ms, lets it run
for a random 0-300 ms, and so on. Prints PASS and FAIL counts per run and in
all.

  bench/starved_cli.py --build build/default --runs 5 --steps 200
"""
import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

COMMANDS = [("*mute=?#", "*MUTE=OFF#"), ("*sour=?#", "*SOUR=RGB#"),
            ("*lampm=?#", "*LAMPM=LNOR#"), ("*asp=?#", "*ASP=AUTO#")]


def plan_text(steps):
    lines = ["send *pow=on# expect *POW=ON# within 3s"]
    previous = "*POW=ON#"
    for i in range(steps):
        command, answer = COMMANDS[i % len(COMMANDS)]
        lines.append(f"send {command} expect {previous}")
        previous = answer
    return "\n".join(lines) + "\n"


def starve(proc, rng, stopped):
    while proc.poll() is None:
        time.sleep(rng.uniform(0, 0.3))
        try:
            proc.send_signal(signal.SIGSTOP)
            stopped[0] += 1
            time.sleep(rng.uniform(0.1, 0.5))
            proc.send_signal(signal.SIGCONT)
        except ProcessLookupError:
            return


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--steps", type=int, default=200)
    ap.add_argument("--wait", default="100")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    sim = os.path.join(args.build, "tools/projector-sim/projector-sim")
    cli = os.path.join(args.build, "tools/projector-cli/projector-cli")
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        plan = os.path.join(tmp, "previous.plan")
        with open(plan, "w") as f:
            f.write(plan_text(args.steps))
        total_pass = total_fail = 0
        for run in range(args.runs):
            simp = subprocess.Popen([sim, "--warmup-ms", "0"], stdout=subprocess.PIPE, text=True)
            port = simp.stdout.readline().strip()
            try:
                proc = subprocess.Popen([cli, "--wait", args.wait, "--plan", plan, port],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
                stopped = [0]
                t = threading.Thread(target=starve, args=(proc, rng, stopped))
                t.start()
                out, _ = proc.communicate()
                t.join()
            finally:
                simp.terminate()
                simp.wait()
            wrong = [int(n) for n in re.findall(r"^PASS  step (\d+),", out, re.M) if int(n) >= 2]
            fails = len(re.findall(r"^FAIL  step (\d+),", out, re.M))
            total_pass += len(wrong)
            total_fail += fails
            print(f"run {run + 1}: status {proc.returncode}, {stopped[0]} stops, "
                  f"{len(wrong)} wrong PASSes, {fails} FAILs of {args.steps} steps", flush=True)
        print(f"all: {total_pass} wrong PASSes, {total_fail} FAILs of "
              f"{args.runs * args.steps} steps")
        return 1 if total_pass else 0


if __name__ == "__main__":
    sys.exit(main())
