"""What the bench scripts share: CPU lists and pinning, the machine's load,
the programs of a build, simulators, timed processes, spreads of figures, and
the plan, options and exchange of the pyserial peers.

Nothing here needs pyserial: the runners import it under any python3, the
peers under the python that has pyserial (open_port imports it).
"""
import os
import re
import shlex
import statistics
import subprocess
import sys
import threading
import time
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_BUILD = os.path.join(ROOT, "build", "default")


# CPUs and load


def cpu_list(text):
    """The CPUs of a list such as "2-5,8" (--cpus); exits when it is no such list."""
    cpus = set()
    try:
        for part in text.split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
    except ValueError:
        cpus = set()
    if not cpus:
        sys.exit("--cpus takes a list of CPUs such as 2-5,8, not %r" % text)
    return cpus


def cpu_ranges(cpus):
    """A set of CPUs written as a list such as "2-5,8"."""
    out, cpus = [], sorted(cpus)
    while cpus:
        lo = hi = cpus.pop(0)
        while cpus and cpus[0] == hi + 1:
            hi = cpus.pop(0)
        out.append(str(lo) if lo == hi else "%d-%d" % (lo, hi))
    return ",".join(out)


def pin(text):
    """Pins this process, and so everything it starts, to the CPUs of text (if any)."""
    if text:
        try:
            os.sched_setaffinity(0, cpu_list(text))
        except OSError as e:
            sys.exit("--cpus %s: %s (this process may use %s)" % (
                text, e.strerror, cpu_ranges(os.sched_getaffinity(0))))


def load():
    """The load averages of 1, 5 and 15 minutes."""
    return " ".join("%.2f" % x for x in os.getloadavg())


def machine():
    return "%d online CPUs, running on %s, load average %s" % (
        os.cpu_count(), cpu_ranges(os.sched_getaffinity(0)), load())


# Programs


def build_program(build, name):
    """The path of tools/NAME/NAME in the build folder; exits when it is missing."""
    path = os.path.join(build, "tools", name, name)
    if not os.access(path, os.X_OK):
        sys.exit("%s is missing: build first (cmake --build %s)" % (path, build))
    return path


def other_program(path):
    """A program given by the user (--cli-before); exits when it is none."""
    if path and not os.access(path, os.X_OK):
        sys.exit("%s is not a program" % path)
    return path


def has_pyserial(python):
    return subprocess.run([python, "-c", "import serial"],
                          stderr=subprocess.DEVNULL).returncode == 0


def ensure_pyserial(python, install=False):
    """Exits unless python has pyserial; with install, installs Debian's python3-serial."""
    if has_pyserial(python):
        return
    if not install:
        sys.exit("%s has no pyserial: install Debian's python3-serial "
                 "(apt-get install python3-serial, or run bench/cli_vs_pyserial.py "
                 "with --install-deps as root)" % python)
    if os.geteuid() != 0:
        sys.exit("--install-deps needs root (apt-get)")
    subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=300", "install", "-y", "python3-serial"],
                   check=True)
    if not has_pyserial(python):
        sys.exit("%s still has no pyserial" % python)


class Simulator:
    """A projector-sim with no warm-up on a pseudo-terminal of its own (device)."""

    def __init__(self, path, quiet=False):
        self.proc = subprocess.Popen([path, "--warmup-ms", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL if quiet else None, text=True)
        self.device = self.proc.stdout.readline().strip()
        if not self.device:
            self.proc.kill()
            self.proc.wait()
            sys.exit("projector-sim printed no device")
        # Keep its standard output drained.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def ended(self):
        """The simulator's exit status once it has ended, else None."""
        return self.proc.poll()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


# Timed processes

Run = namedtuple("Run", "status wall cpu rss out err threads", defaults=(0,))
Run.__doc__ = """A finished process: exit status, wall and CPU seconds (user and
system, all threads), peak resident memory in KiB (0 unless asked for), its
output and its errors (bytes), and its peak thread count (0 unless the
memory was asked for)."""


def status_peaks(pid):
    """The process's peak resident memory so far (VmHWM, KiB) and its thread
    count now, or zeros once it is gone."""
    rss = threads = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss, threads


def peak_rss_kib(pid):
    """The process's peak resident memory so far (VmHWM), or 0 once it is gone."""
    return status_peaks(pid)[0]


def run(argv, peak_memory=False):
    """Runs argv to its end and gives its Run.

    The time is the process's own accounting (wait4). The peak memory is read
    from /proc while the program runs: wait4's ru_maxrss would count this
    script's own memory, which the child has at its fork, before its exec."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = [0, 0]
    done = threading.Event()
    watcher = None

    def sample():
        rss, threads = status_peaks(proc.pid)
        peak[0], peak[1] = max(peak[0], rss), max(peak[1], threads)

    if peak_memory:
        def watch():
            while not done.wait(0.02):
                sample()

        watcher = threading.Thread(target=watch)
        watcher.start()
    err = []
    errors = threading.Thread(target=lambda: err.append(proc.stderr.read()))
    errors.start()
    # Drained as it runs, so that a full pipe never slows the program down.
    out = proc.stdout.read()
    errors.join()
    # Read once more before the reaping, while the exited process is still there.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    done.set()
    if watcher is not None:
        watcher.join()
        sample()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    proc.stderr.close()
    wall = time.monotonic() - start
    return Run(proc.returncode, wall, usage.ru_utime + usage.ru_stime, peak[0], out, err[0],
               peak[1])


def timed(argv, must_print=None, out_lines=None):
    """Runs argv to its end: (wall ms, ok), ok when it exits with status 0 and
    prints must_print (bytes, if given); out_lines gets its output's lines.
    A failed process is shown on the standard error."""
    r = run(argv)
    ok = r.status == 0 and (must_print is None or must_print in r.out)
    if out_lines is not None:
        out_lines.extend(r.out.decode(errors="replace").splitlines())
    if not ok:
        sys.stderr.write("failed (status %d): %s\n%s%s" % (
            r.status, " ".join(argv), r.out.decode(errors="replace"),
            r.err.decode(errors="replace")))
    return r.wall * 1000, ok


# Figures


def quartiles(values):
    """Median, first and third quartile, lowest and highest of values (not empty)."""
    q = statistics.quantiles(values, n=4) if len(values) > 1 else list(values) * 3
    return statistics.median(values), q[0], q[2], min(values), max(values)


def spread(values, fmt="%8.2f", width=8):
    """The quartiles of values as columns, or dashes when there is nothing."""
    if not values:
        return " ".join(["%*s" % (width, "-")] * 5)
    return " ".join(fmt % v for v in quartiles(values))


# The pyserial peers


def pattern(text):
    """An expected text as a regular expression: "{number}" stands for digits."""
    parts = text.split("{number}")
    return re.compile(rb"\d+".join(re.escape(p.encode("latin-1")) for p in parts))


def exchange(port, command, wait, limit):
    """Sends one command framed by CR and returns every byte received for it:
    until no byte has come for the port's timeout (wait), or limit seconds in all."""
    port.write(b"\r" + command.encode("latin-1") + b"\r")
    got = bytearray()
    start = time.monotonic()
    while time.monotonic() - start < limit:
        chunk = port.read(port.in_waiting or 1)  # waits up to `wait` for a byte
        if not chunk:
            break
        got += chunk
    return bytes(got)


def parse_time(text):
    """Seconds of a plan's time: 500 or 500ms (milliseconds), 1s."""
    m = re.fullmatch(r"(\d+)(ms|s)?", text)
    if not m:
        raise ValueError("not a time: %r" % text)
    return int(m.group(1)) / (1.0 if m.group(2) == "s" else 1000.0)


def parse_plan(path, waits=False):
    """The steps of a plan file: ("send", line, COMMAND, pattern or None) for
    "send COMMAND [expect TEXT]", with waits also ("wait", line, seconds, None)
    for "wait TIME"; "# comment" and blank lines are skipped. Raises
    ValueError for any other line, OSError when the file cannot be read."""
    steps = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            # A comment is a whole line: the projector's commands end in "#".
            if line.lstrip().startswith("#"):
                continue
            words = shlex.split(line)
            if not words:
                continue
            if words[0] == "send" and len(words) == 2:
                steps.append(("send", number, words[1], None))
            elif words[0] == "send" and len(words) == 4 and words[2] == "expect":
                steps.append(("send", number, words[1], pattern(words[3])))
            elif waits and words[0] == "wait" and len(words) == 2:
                steps.append(("wait", number, parse_time(words[1]), None))
            else:
                raise ValueError("%s:%d: not a step this script takes" % (path, number))
    return steps


PeerOptions = namedtuple("PeerOptions", "wait limit plan words")


def parse_peer_options(argv):
    """A peer's --wait MS, --limit MS and --plan FILE, anywhere among its other
    words; wait and limit in seconds (default 1 and 30). Raises ValueError
    for a time that is not whole milliseconds."""
    wait, limit, plan, words = 1.0, 30.0, None, []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--wait", "--limit", "--plan") and i + 1 < len(argv):
            if a == "--plan":
                plan = argv[i + 1]
            else:
                try:
                    ms = int(argv[i + 1])
                except ValueError:
                    ms = -1
                if ms < 0:
                    raise ValueError("%s takes whole milliseconds, not %r" % (a, argv[i + 1]))
                if a == "--wait":
                    wait = ms / 1000.0
                else:
                    limit = ms / 1000.0
            i += 2
            continue
        words.append(a)
        i += 1
    return PeerOptions(wait, limit, plan, words)


def open_port(device, wait):
    """The port at the companion's line settings (115200 8N1), reads timed by wait."""
    import serial  # only the peers need pyserial
    return serial.Serial(device, 115200, bytesize=8, parity="N", stopbits=1, timeout=wait)
