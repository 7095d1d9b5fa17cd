#!/usr/bin/env python3
"""Runs the shell examples of README.md and the manual pages against the
simulator and compares their output with the text the page shows.

An example is a code block whose lines start with "$ " (the commands) and
the lines after each command (its output, standard error included). The line
before the block says how to run it:

  README.md (an HTML comment)         manual pages (an scdoc comment)
  <!-- example -->                    ; example
  <!-- example: sim OPTIONS -->       ; example: sim OPTIONS
  <!-- example: not run (WHY) -->     ; example: not run (WHY)
  <!-- example: ci -->                (a GitLab CI job: its script runs)

Each block runs in a fresh empty folder, in one shell, with the programs of
the build on the PATH, examples/ copied in, and COM1 to COM4 mapped by
SERIAL_PORT_MAP to four fresh projector-sim processes started with the
block's OPTIONS. /tmp/projector in a command stands for a file in that
folder, and /usr/share/doc/projector-console/examples/ for examples/. A
command ending in "&" runs in the background (its output is not compared;
with --link PATH the next command waits for PATH). What changes from run to
run is made equal on both sides before the comparison: the times of steps
and log lines,
dates, tries, pty numbers, process ids, and in --list the machine's own
serial devices and the count line.

A code block of commands without a marker, or a marker without commands,
fails the check, so that no shell example escapes it. The last line reads
"N passed, N failed, N skipped" (skipped: the blocks not run).
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGES = ["README.md", "packaging/man/projector-cli.1.scd", "packaging/man/projector-sim.1.scd"]
PORTS = ["COM1", "COM2", "COM3", "COM4"]
INSTALLED_EXAMPLES = "/usr/share/doc/projector-console/examples/"
BLOCK_TIMEOUT = 180  # seconds for one block, its plans included

# A line in a code block that is a command someone would type.
COMMAND_LIKE = re.compile(
    r"^(sudo |projector-cli|projector-sim|projector-console|scripts/|cmake |build/|"
    r"SERIAL_PORT_MAP=|man |wine |ser2net |export |cat |ls )")


class Block:
    def __init__(self, page, line, lines, marker, fenced_kind):
        self.page, self.line, self.lines = page, line, lines
        self.marker, self.kind = marker, fenced_kind

    @property
    def name(self):
        return f"{self.page}:{self.line}"


def read_blocks(page):
    """The code blocks of a page, each with the marker line before it."""
    path = os.path.join(ROOT, page)
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    markdown = page.endswith(".md")
    blocks = []
    i = 0
    last_text = ""  # the last non-blank line before the block
    while i < len(text):
        line = text[i]
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence:
            start = i + 1
            j = start
            while j < len(text) and not text[j].startswith("```"):
                j += 1
            body = text[start:j]
            if not markdown:
                # As scdoc shows it: a backslash takes the next character as it is.
                body = [re.sub(r"\\(.)", r"\1", l) for l in body]
            blocks.append(Block(page, start + 1, body, last_text, fence.group(1) or "text"))
            i = j + 1
            last_text = ""
            continue
        after = "" if i == 0 else text[i - 1].strip()
        if markdown and line.startswith("    ") and (after == "" or after.startswith("<!--")):
            start = i
            j = i
            body = []
            while j < len(text):
                if text[j].startswith("    "):
                    body.append(text[j][4:])
                    j += 1
                elif text[j].strip() == "" and j + 1 < len(text) and text[j + 1].startswith("    "):
                    body.append("")
                    j += 1
                else:
                    break
            blocks.append(Block(page, start + 1, body, last_text, "indented"))
            i = j
            last_text = ""
            continue
        if line.strip():
            last_text = line.strip()
        i += 1
    return blocks


def parse_marker(block):
    """(kind, argument) of the block's marker, or None."""
    m = re.match(r"^(?:<!--\s*|;\s*)example(?::\s*(.*?))?\s*(?:-->)?$", block.marker)
    if not m:
        return None
    arg = (m.group(1) or "").strip()
    if arg.startswith("not run"):
        return ("not run", arg)
    if arg == "ci":
        return ("ci", "")
    if arg.startswith("sim"):
        return ("sim", arg[3:].strip())
    if arg == "":
        return ("sim", "")
    return ("bad", arg)


def commands_of(lines):
    """[(command, [expected lines])] of a block of "$ " lines."""
    steps = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("$ "):
            cmd = line[2:]
            while cmd.endswith("\\") and i + 1 < len(lines):
                i += 1
                cmd = cmd[:-1] + " " + lines[i].strip()
            steps.append((cmd, []))
        elif steps:
            steps[-1][1].append(line)
        i += 1
    return steps


def ci_commands(lines):
    """The script lines of a GitLab CI job, and the paths it keeps."""
    cmds, paths = [], []
    in_script = False
    for line in lines:
        stripped = line.strip()
        if re.match(r"^script:\s*$", stripped):
            in_script = True
            continue
        if in_script and stripped.startswith("- "):
            cmds.append(stripped[2:])
            continue
        if in_script and cmds and line.startswith(" " * 8) and not stripped.endswith(":"):
            cmds[-1] += " " + stripped
            continue
        in_script = False
        m = re.match(r"^paths:\s*\[(.*)\]\s*$", stripped)
        if m:
            paths += [p.strip() for p in m.group(1).split(",") if p.strip()]
        m = re.match(r"^junit:\s*(\S+)\s*$", stripped)
        if m:
            paths.append(m.group(1))
    return cmds, paths


def normalise(lines, folder=None):
    out = []
    for line in lines:
        if folder:
            line = line.replace(folder + "/", "/tmp/")
        line = line.rstrip()
        # --list: the machine's own serial devices, and the count.
        if re.match(r"^COM\d+\s+/dev/tty(S|USB|ACM)\d+\b", line):
            continue
        line = re.sub(r"^\d+ ports?, \d+ free$", "N ports, N free", line)
        line = re.sub(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d", "DATE", line)
        line = re.sub(r"\[\s*\d+ ms\]", "[N ms]", line)
        # A step's own time; a wait named in a message ("within 300 ms") stays.
        line = re.sub(r"\(\d+ ms\b", "(N ms", line)
        line = re.sub(r"\(\d+(\.\d+)? s\)", "(N s)", line)
        line = re.sub(r"\b\d+ tries\b", "N tries", line)
        line = re.sub(r"/dev/pts/\d+", "/dev/pts/N", line)
        line = re.sub(r"\bpid \d+", "pid N", line)
        # Columns widen with the numbers in them.
        line = re.sub(r"  +", "  ", line)
        out.append(line)
    while out and out[-1] == "":
        out.pop()
    return out


class Sims:
    """Four projector-sim processes, one per mapped COM name."""

    def __init__(self, sim, options, folder):
        self.procs, self.paths = [], []
        for n, port in enumerate(PORTS):
            out = open(os.path.join(folder, f".sim{n}.out"), "w+")
            proc = subprocess.Popen([sim] + shlex.split(options), stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            self.procs.append((proc, out))
        deadline = time.monotonic() + 30
        for proc, out in self.procs:
            while True:
                out.seek(0)
                first = out.readline()
                if first.endswith("\n"):
                    self.paths.append(first.strip())
                    break
                if proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"projector-sim {options} did not start: {first!r}")
                time.sleep(0.05)

    def port_map(self):
        return ",".join(f"{port}={path}" for port, path in zip(PORTS, self.paths))

    def stop(self):
        for proc, out in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc, out in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            out.close()


def shell_script(steps, folder):
    """One bash script that runs the steps, each output after a separator."""
    lines = ["set -u"]
    for n, (cmd, _) in enumerate(steps):
        cmd = cmd.replace("/tmp/projector", folder + "/projector")
        cmd = cmd.replace(INSTALLED_EXAMPLES, "examples/")
        # The separator keeps $? for an "echo $?" of the next command.
        lines.append(f"__rc=$?; echo '@@@step {n}@@@'; (exit $__rc)")
        background = re.match(r"^(.*?)\s*&\s*$", cmd)
        if background:
            lines.append(f"{{ {background.group(1)} ; }} >.bg{n}.out 2>&1 &")
            link = re.search(r"--link\s+(\S+)", background.group(1))
            if link:
                lines.append(f"for _ in $(seq 200); do [ -e {link.group(1)} ] && break; sleep 0.05; done")
        else:
            lines.append(f"{{ {cmd}\n}} 2>&1")
    lines.append("echo '@@@end@@@'")
    # Whatever the block left running in the background ends with it.
    return "\n".join(lines) + "\n"


def run_block(block, build, kind, arg):
    """(passed, report text)."""
    folder = tempfile.mkdtemp(prefix="examples-")
    sims = None
    try:
        shutil.copytree(os.path.join(ROOT, "examples"), os.path.join(folder, "examples"))
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join([os.path.join(build, "tools", "projector-cli"),
                                       os.path.join(build, "tools", "projector-sim"),
                                       env.get("PATH", "")])
        env.pop("SERIAL_PORT_MAP", None)
        env["LC_ALL"] = "C.UTF-8"
        sims = Sims(os.path.join(build, "tools", "projector-sim", "projector-sim"),
                    arg if kind == "sim" else "", folder)
        env["SERIAL_PORT_MAP"] = sims.port_map()
        if kind == "ci":
            cmds, paths = ci_commands(block.lines)
            if not cmds:
                return False, f"{block.name}: a CI job without script lines"
            steps = [(c, None) for c in cmds]
        else:
            steps = commands_of(block.lines)
        if kind == "ci":
            steps = [(c + '; echo "@@@status $?@@@"', e) for c, e in steps]
        script = shell_script(steps, folder)
        # The shell leads a process group of its own: what it started in the
        # background (a simulator of the example's own) ends with it.
        proc = subprocess.Popen(["bash", "-c", script], cwd=folder, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        timed_out = False
        try:
            stdout, stderr = proc.communicate(timeout=BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired:
            timed_out, stdout, stderr = True, b"", b""
        finally:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if timed_out:
            return False, f"{block.name}: did not end within {BLOCK_TIMEOUT} s"
        out = stdout.decode("utf-8", "replace")
        if "@@@end@@@" not in out:
            return False, f"{block.name}: the shell ended early:\n{out}{stderr.decode()}"
        parts = re.split(r"@@@step (\d+)@@@\n|@@@end@@@\n?", out)
        got = {}
        for n in range(1, len(parts) - 1, 2):
            if parts[n] is not None:
                got[int(parts[n])] = parts[n + 1].split("\n")
        problems = []
        if kind == "ci":
            # A job passes when each script line exits with 0.
            for n, (cmd, _) in enumerate(steps):
                lines = got.get(n, [])
                status = lines[-2] if len(lines) >= 2 else ""
                if status != "@@@status 0@@@":
                    problems.append(f"$ {cmd}\n  failed:\n" + "".join(f"    |{l}\n" for l in lines))
            for path in paths:
                if not os.path.exists(os.path.join(folder, path)):
                    problems.append(f"the job left no {path}")
        else:
            for n, (cmd, expected) in enumerate(steps):
                if cmd.rstrip().endswith("&"):
                    continue
                want = normalise(expected)
                have = got.get(n, [])
                if INSTALLED_EXAMPLES in cmd:
                    # The plans ran from the copy; the page names them installed.
                    have = [re.sub(r"(?<![\w/])examples/", INSTALLED_EXAMPLES, l) for l in have]
                have = normalise(have, folder)
                if want != have:
                    problems.append(
                        f"$ {cmd}\n  expected:\n" + "".join(f"    |{l}\n" for l in want) +
                        "  got:\n" + "".join(f"    |{l}\n" for l in have))
        if problems:
            return False, f"{block.name}: FAILED\n" + "\n".join(problems)
        return True, f"{block.name}: passed ({len(steps)} commands)"
    except Exception as e:  # a sim that does not start, a folder that cannot be made
        return False, f"{block.name}: {e}"
    finally:
        if sims:
            sims.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("pages", nargs="*", default=PAGES)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    for program in ("projector-cli", "projector-sim"):
        if not os.access(os.path.join(build, "tools", program, program), os.X_OK):
            print(f"examples: no {program} in {build} (build it first)", file=sys.stderr)
            return 2

    passed = failed = skipped = 0
    runs = []
    for page in args.pages:
        for block in read_blocks(page):
            has_commands = any(l.startswith("$ ") for l in block.lines)
            marker = parse_marker(block)
            if marker is None:
                if has_commands:
                    print(f"{block.name}: an example without a marker line before it")
                    failed += 1
                elif block.kind != "yaml":
                    stray = [l for l in block.lines if COMMAND_LIKE.match(l)]
                    if stray:
                        print(f"{block.name}: commands not written as examples ($ ...): {stray[0]}")
                        failed += 1
                continue
            kind, arg = marker
            if kind == "bad":
                print(f"{block.name}: an unknown marker: {block.marker}")
                failed += 1
            elif kind == "not run":
                print(f"{block.name}: {arg}")
                skipped += 1
            elif kind != "ci" and not has_commands:
                print(f"{block.name}: a marker without commands ($ ...)")
                failed += 1
            else:
                runs.append((block, kind, arg))

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for ok, report in pool.map(lambda r: run_block(r[0], build, r[1], r[2]), runs):
            print(report)
            if ok:
                passed += 1
            else:
                failed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
