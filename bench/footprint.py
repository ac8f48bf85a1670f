#!/usr/bin/env python3
"""Footprint of Halyx desktop beside a Chromium app window and a bare WebKitGTK
window, all on the stand-in service's signed-in page.

    bench/install-deps.sh                  # Chromium, for this benchmark only
    bench/footprint.py [--build DIR] [--settle S] [--idle S] [--skip NAME ...]

Builds the benchmark's targets in DIR (default build/test, the RelWithDebInfo
build of scripts/test.sh, configured with the stand-in's certificates), then
runs itself on a private headless desktop (scripts/with-desktop.sh --dunst).
Every program runs alone, one after the other, because PSS splits the pages of
shared libraries between processes that run together. For each state it
settles for S seconds (default 25), then counts the CPU ticks (user + system)
and the context switches (wake-ups) of every thread of the program's processes
over the idle period (default 60 s) and then takes the summed PSS of the
processes (/proc/PID/smaps_rollup). A program's processes are those in the
session it was started in (each starts in its own) and their descendants.

With --accessibility (the default) the states that matter are measured once
more with the accessibility bus running (at-spi2-core's bus launcher), as on
every real desktop: GTK then loads its accessibility bridge into each program.

Prints one table and writes it to bench/results.md with the command and the
machine line.
"""

import argparse
import array
import base64
import datetime
import hashlib
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 47824  # HALYX_BENCH_PORT of the build (bench/CMakeLists.txt), read from its cache
ACCOUNT_NAME = "Bench User"
ACCOUNT_ID = "acct-bench-user"  # what the stand-in makes of the name
TARGETS = ["halyx-desktop-bench", "halyx_bench_webkit", "halyx_bench_close_window", "halyx-standin"]
HZ = os.sysconf("SC_CLK_TCK")
A11Y = " (accessibility bus)"  # the label suffix of a state measured with it running


def origin():
    return f"https://localhost:{PORT}/"


# ---- reading /proc -------------------------------------------------------------

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    if not text:
        return None
    # The command name is in parentheses and may hold spaces.
    rest = text[text.rindex(")") + 2:].split()
    return rest  # rest[0] is field 3 (state)


def processes_of(leader):
    """The leader's session and every descendant of the leader."""
    parent, session = {}, {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields:
                parent[int(name)] = int(fields[1])
                session[int(name)] = int(fields[3])
    found = {pid for pid, sid in session.items() if sid == leader}
    changed = True
    while changed:
        changed = False
        for pid, ppid in parent.items():
            if pid not in found and (ppid in found or pid == leader) and pid in parent:
                found.add(pid)
                changed = True
    return sorted(found)


def pss_kib(pid):
    text = read(f"/proc/{pid}/smaps_rollup")
    if not text:
        return 0
    m = re.search(r"^Pss:\s+(\d+) kB", text, re.M)
    return int(m.group(1)) if m else 0


def private_kib(pid):
    text = read(f"/proc/{pid}/smaps_rollup") or ""
    return sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+) kB", text, re.M))


PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1
ZERO_CHUNK = bytes(8 * 4096)


def resident_pages(pids):
    """The physical pages mapped by any of the processes, each counted once:
    the PSS the processes would have if no other program shared their
    libraries' pages. Unlike PSS it does not change with what else runs on
    the machine."""
    frames = set()
    for pid in pids:
        smaps = read(f"/proc/{pid}/smaps") or ""
        ranges = []
        start = end = None
        for line in smaps.splitlines():
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) ", line)
            if m:
                start, end = int(m.group(1), 16), int(m.group(2), 16)
            elif line.startswith("Rss:") and int(line.split()[1]) > 0:
                ranges.append((start, end))
        try:
            pagemap = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
        except OSError:
            continue
        try:
            for start, end in ranges:
                for at in range(start, end, 4096 * 4096):
                    try:
                        chunk = os.pread(pagemap, 8 * ((min(end, at + 4096 * 4096) - at) // 4096), at // 4096 * 8)
                    except OSError:
                        break
                    if chunk == ZERO_CHUNK[:len(chunk)]:
                        continue
                    for entry in array.array("Q", chunk):
                        if entry & PRESENT:
                            frames.add(entry & PFN_MASK)
        finally:
            os.close(pagemap)
    return len(frames) * 4


def command_name(pid):
    try:
        name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        name = (read(f"/proc/{pid}/comm") or "?").strip()
    if name in ("chromium", "chrome"):
        m = re.search(r"--type=([a-z-]+)", read(f"/proc/{pid}/cmdline") or "")
        name += f" ({m.group(1) if m else 'browser'})"
    return name


def cpu_ticks(pid):
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12]) if fields else 0  # utime + stime


def switches(pid):
    """Context switches of each thread of the process, by thread id."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}
    result = {}
    for tid in tids:
        text = read(f"/proc/{pid}/task/{tid}/status") or ""
        n = sum(int(v) for v in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", text, re.M))
        name = (read(f"/proc/{pid}/task/{tid}/comm") or "?").strip()
        result[int(tid)] = (n, f"{command_name(pid)}/{name}")
    return result


def snapshot(leader):
    pids = processes_of(leader)
    ticks = {pid: cpu_ticks(pid) for pid in pids}
    waits = {}
    for pid in pids:
        waits.update(switches(pid))
    return ticks, waits


def idle_counts(leader, seconds):
    """CPU ticks and wake-ups of the program's threads over `seconds`, and the
    wake-ups by thread name, most first."""
    ticks0, sw0 = snapshot(leader)
    time.sleep(seconds)
    ticks1, sw1 = snapshot(leader)
    ticks = sum(t - ticks0.get(pid, 0) for pid, t in ticks1.items())
    by_thread = {}
    for tid, (n, name) in sw1.items():
        by_thread[name] = by_thread.get(name, 0) + n - sw0.get(tid, (0, ""))[0]
    wakeups = sum(by_thread.values())
    top = sorted(((n, name) for name, n in by_thread.items() if n > 0), reverse=True)
    return ticks, wakeups, top


def footprint(leader):
    pids = processes_of(leader)
    parts = [(pid, command_name(pid), pss_kib(pid)) for pid in pids]
    return parts


# ---- the programs ----------------------------------------------------------------

class Program:
    """A program started in a session of its own, ended with its process group."""

    def __init__(self, argv, env, log):
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        pids = processes_of(self.pid)
        try:
            os.killpg(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.pid, signal.SIGKILL)
            self.proc.wait()
        # Helpers that left the group (none are expected) go too.
        deadline = time.time() + 10
        for pid in pids:
            while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
                time.sleep(0.1)
            if os.path.exists(f"/proc/{pid}"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.log.close()


class StandIn(Program):
    def __init__(self, build, certs, work, signed_in):
        argv = [os.path.join(build, "tools", "halyx-standin"), "--dir", certs, "--port", str(PORT)]
        if signed_in:
            argv += ["--sign-in-as", ACCOUNT_NAME]
        self.path = os.path.join(work, "standin.log")
        super().__init__(argv, os.environ.copy(), self.path)
        wait_for(lambda: "stand-in service at" in (read(self.path) or ""), 30, "the stand-in service")

    def served(self, line):
        return line in (read(self.path) or "")

    def times_served(self, line):
        return (read(self.path) or "").count(line)


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.25)
    raise RuntimeError(f"timed out waiting for {what}")


# scripts/with-desktop.sh turns WebKit's compositing off for the tests; a
# user's desktop does not, so the programs measured run without it unless
# --no-compositing asks otherwise.
KEEP_COMPOSITING_OFF = False
# scripts/with-desktop.sh keeps GTK's accessibility bridge out (NO_AT_BRIDGE);
# the states measured with the accessibility bus let it in.
WITH_A11Y = False


class AccessibilityBus:
    """at-spi2-core's bus launcher on the session bus, as a desktop session
    starts it: it owns org.a11y.Bus and runs the accessibility bus, whose
    registry D-Bus starts when the first program connects. Its processes are
    the desktop's, not the measured program's."""

    LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

    def __init__(self, work):
        if not os.path.exists(self.LAUNCHER):
            raise RuntimeError(f"{self.LAUNCHER} is missing: install at-spi2-core")
        self.proc = Program([self.LAUNCHER, "--launch-immediately"], os.environ.copy(),
                            os.path.join(work, "a11y-bus.log"))
        wait_for(lambda: "unix:" in gdbus("--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                          "--method", "org.a11y.Bus.GetAddress"), 30, "the accessibility bus")

    def stop(self):
        self.proc.stop()


def fresh_home(work, name):
    home = os.path.join(work, name)
    for sub in ("data", "config", "cache", "runtime"):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
    env = os.environ.copy()
    if not KEEP_COMPOSITING_OFF:
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    if WITH_A11Y:
        env.pop("NO_AT_BRIDGE", None)
    else:
        # No accessibility bus: GTK's bridge stays out (NO_AT_BRIDGE), and
        # WebKit, which asks the session bus for the accessibility bus (and so
        # has D-Bus start it where at-spi2-core is installed), is pointed at
        # the session bus itself, where no accessibility service answers. Not
        # at an address that is not there: the program forgets such a leftover
        # (the sandbox's D-Bus proxy could not reach it) and would then have
        # the bus started after all.
        env["AT_SPI_BUS_ADDRESS"] = env.get("DBUS_SESSION_BUS_ADDRESS", "")
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"))
    return home, env


# The tray, over D-Bus: the status line tells when the stream is connected, and
# its items open the introduction and the settings window.

def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                          timeout=10).stdout


def tray_name(pid):
    names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.ListNames")
    m = re.search(rf"'(org\.kde\.StatusNotifierItem-{pid}-\d+)'", names)
    return m.group(1) if m else None


def tray_items(pid):
    name = tray_name(pid)
    if not name:
        return name, {}
    layout = gdbus("--dest", name, "--object-path", "/MenuBar", "--method",
                   "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    items = {label: int(i) for i, label in re.findall(r"\((\d+), \{[^}]*?'label': <'([^']*)'>", layout)}
    return name, items


def tray_click(pid, label):
    name, items = tray_items(pid)
    if label not in items:
        raise RuntimeError(f"no tray item {label!r} in {sorted(items)}")
    gdbus("--dest", name, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
          "--", str(items[label]), "clicked", "<0>", "0")


def close_window(build, title):
    subprocess.run([os.path.join(build, "bench", "halyx_bench_close_window"), title], check=True)


def click_in_window(build, title, x, y):
    subprocess.run([os.path.join(build, "bench", "halyx_bench_close_window"), "--click", str(x), str(y), title],
                   check=True)


def window_shown(build, title):
    return subprocess.run([os.path.join(build, "bench", "halyx_bench_close_window"), "--shown", title]).returncode == 0


# ---- the measurement ------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.rows = []
        self.details = []
        self.work = tempfile.mkdtemp(prefix="halyx-footprint-")
        self.certs = self.cert_dir()

    def cert_dir(self):
        cache = read(os.path.join(self.build, "CMakeCache.txt")) or ""
        m = re.search(r"^HALYX_DEV_CA_FILE:\w+=(.+)$", cache, re.M)
        if not m or not m.group(1).strip():
            sys.exit(f"{self.build} trusts no development CA: configure it as scripts/test.sh does")
        return os.path.dirname(m.group(1).strip())

    def measure(self, label, program, note=""):
        if WITH_A11Y:
            label += A11Y
        if not program.alive():
            raise RuntimeError(f"{label}: the program ended")
        ticks, wakeups, threads = idle_counts(program.pid, self.args.idle)
        parts = footprint(program.pid)
        total = sum(p for _, _, p in parts)
        main = next((p for pid, _, p in parts if pid == program.pid), 0)
        pids = [pid for pid, _, _ in parts]
        row = dict(label=label, pss=total, main=main, count=len(parts), ticks=ticks, wakeups=wakeups, note=note,
                   private=sum(private_kib(pid) for pid in pids), pages=resident_pages(pids))
        self.rows.append(row)
        self.details.append((label, parts, threads))
        print(f"  {label}: {total / 1024:.0f} MB in {len(parts)} processes, "
              f"{ticks} ticks, {wakeups} wake-ups", flush=True)
        return row

    def app(self, name, signed_in, introduced, tray):
        home, env = fresh_home(self.work, name)
        data = os.path.join(home, "data", "app.halyxware.desktop")
        os.makedirs(data, exist_ok=True)
        if introduced:
            with open(os.path.join(data, "onboarding.json"), "w") as f:
                f.write('{"completed":["%s"]}' % ACCOUNT_ID)
        argv = [os.path.join(self.build, "bench", "halyx-desktop-bench")]
        if tray:
            open(os.path.join(data, "autostart-configured"), "w").close()
            argv.append("--tray")
        service = StandIn(self.build, self.certs, os.path.join(self.work, name), signed_in)
        if tray:
            # A start at sign-in finds the session of an earlier run (the
            # cookie store is kept): sign in once with the window shown.
            first = Program(argv[:-1], env, os.path.join(home, "first-run.log"))
            try:
                wait_for(lambda: self.connected(first), 60, "the first run to sign in")
            finally:
                first.stop()
        program = Program(argv, env, os.path.join(home, "program.log"))
        return service, program

    def settle(self, program, ready, what):
        wait_for(lambda: not program.alive() or ready(), 60, what)
        if not program.alive():
            raise RuntimeError(f"the program ended while waiting for {what}")
        time.sleep(self.args.settle)

    def connected(self, program):
        _, items = tray_items(program.pid)
        return "Notifications connected" in items

    # One run of the program per group of states.
    def signed_out(self):
        service, program = self.app("signed-out", signed_in=False, introduced=True, tray=False)
        try:
            self.settle(program, lambda: service.served("GET /sign-in 200"), "the sign-in page")
            self.measure("Halyx: signed out, main window shown (sign-in page)", program)
        finally:
            program.stop()
            service.stop()

    def shown(self):
        service, program = self.app("shown", signed_in=True, introduced=True, tray=False)
        try:
            self.settle(program, lambda: self.connected(program), "the stream to connect")
            before = self.measure("Halyx: signed in, introduced, main window shown", program)
            if WITH_A11Y:
                return
            # The introduction from the tray, finished on its page ("Continue"
            # twice, then "Open my workspace", at the button row's right end).
            tray_click(program.pid, "Getting started")
            wait_for(lambda: window_shown(self.build, "Welcome to Halyx"), 30, "the introduction window")
            time.sleep(self.args.settle)
            self.measure("Halyx: the same with the introduction window open (main window hidden by it)", program)
            for _ in range(3):
                click_in_window(self.build, "Welcome to Halyx", -113, -74)
                time.sleep(1.5)
            wait_for(lambda: not window_shown(self.build, "Welcome to Halyx") and window_shown(self.build, "Halyx"),
                     30, "the introduction to finish")
            after = self.measure("Halyx: the same after the introduction finished (main window shown)", program)
            after["note"] = f"resident pages {(after['pages'] - before['pages']) / 1024:+.0f} MB"
            close_window(self.build, "Halyx")
            self.measure(f"Halyx: the same, main window then closed (hidden) for {self.args.idle} s", program)
        finally:
            program.stop()
            service.stop()

    def all_day(self):
        service, program = self.app("all-day", signed_in=True, introduced=True, tray=True)
        try:
            self.settle(program, lambda: self.connected(program), "the stream to connect")
            before = self.measure('Halyx: all-day state ("--tray", main window hidden, connected)', program)
            if WITH_A11Y:
                # The main window first shown from the tray: its page loads then.
                pages = service.times_served("GET /portal/ 200")
                tray_click(program.pid, "Open Halyx")
                wait_for(lambda: window_shown(self.build, "Halyx") and
                         service.times_served("GET /portal/ 200") > pages, 30, "the main window's page")
                time.sleep(self.args.settle)
                self.measure("Halyx: the same with the main window opened from the tray", program)
                return
            tray_click(program.pid, "Desktop settings")
            wait_for(lambda: window_shown(self.build, "Halyx desktop settings"), 30, "the settings window")
            time.sleep(self.args.settle)
            self.measure("Halyx: the same with the settings window open", program)
            close_window(self.build, "Halyx desktop settings")
            after = self.measure("Halyx: the same after the settings window closed", program)
            after["note"] = f"resident pages {(after['pages'] - before['pages']) / 1024:+.0f} MB"
            # Closed by the user, the introduction keeps its page: bringing the
            # application forward shows it again as it was.
            tray_click(program.pid, "Getting started")
            wait_for(lambda: window_shown(self.build, "Welcome to Halyx"), 30, "the introduction window")
            time.sleep(self.args.settle)
            self.measure("Halyx: the same with the introduction window open", program)
            close_window(self.build, "Welcome to Halyx")
            after = self.measure("Halyx: the same after the introduction window closed (its page kept)", program)
            after["note"] = f"resident pages {(after['pages'] - before['pages']) / 1024:+.0f} MB"
        finally:
            program.stop()
            service.stop()

    def chromium(self):
        home, env = fresh_home(self.work, "chromium")
        service = StandIn(self.build, self.certs, os.path.join(self.work, "chromium"), True)
        # Trust the stand-in's server key, and nothing else, as the program does.
        der = subprocess.run(f"openssl x509 -in '{self.certs}/server.pem' -pubkey -noout | "
                             "openssl pkey -pubin -outform der", shell=True, capture_output=True,
                             check=True).stdout
        spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        argv = [shutil.which("chromium"), "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-default-browser-check", "--password-store=basic", f"--user-data-dir={home}/profile",
                f"--ignore-certificate-errors-spki-list={spki}", "--window-size=1280,850",
                f"--app={origin()}sign-in"]
        program = Program(argv, env, os.path.join(home, "program.log"))
        try:
            self.settle(program, lambda: service.served("GET /portal/ 200"), "the signed-in page")
            self.measure("Chromium app window (--app), same page", program)
        finally:
            program.stop()
            service.stop()

    def webkit(self, signed_in=True):
        name = "webkit" if signed_in else "webkit-sign-in"
        home, env = fresh_home(self.work, name)
        service = StandIn(self.build, self.certs, os.path.join(self.work, name), signed_in)
        argv = [os.path.join(self.build, "bench", "halyx_bench_webkit"), f"{origin()}sign-in",
                os.path.join(self.certs, "server.pem"), "localhost"]
        program = Program(argv, env, os.path.join(home, "program.log"))
        try:
            if signed_in:
                self.settle(program, lambda: service.served("GET /portal/ 200"), "the signed-in page")
                self.measure("bare WebKitGTK window (the floor), same page", program)
            else:
                self.settle(program, lambda: service.served("GET /sign-in 200"), "the sign-in page")
                self.measure("bare WebKitGTK window on the sign-in page", program)
        finally:
            program.stop()
            service.stop()

    def run(self):
        global WITH_A11Y
        steps = [("webkit", self.webkit), ("webkit-sign-in", lambda: self.webkit(False)),
                 ("chromium", self.chromium), ("signed-out", self.signed_out),
                 ("shown", self.shown), ("all-day", self.all_day)]
        for name, step in steps:
            if name in self.args.skip:
                continue
            print(f"{name}:", flush=True)
            step()
        # Once more with the accessibility bus: the floor, Chromium, the main
        # window shown and the all-day state (then its main window opened).
        again = [(name, step) for name, step in steps
                 if name in ("webkit", "chromium", "shown", "all-day") and name not in self.args.skip]
        if self.args.accessibility and again:
            bus = AccessibilityBus(self.work)
            WITH_A11Y = True
            try:
                for name, step in again:
                    print(f"{name}{A11Y}:", flush=True)
                    step()
            finally:
                WITH_A11Y = False
                bus.stop()
        shutil.rmtree(self.work, ignore_errors=True)


# ---- the report -----------------------------------------------------------------

def machine_line():
    cpu = re.search(r"^model name\s*:\s*(.+)$", read("/proc/cpuinfo") or "", re.M)
    mem = re.search(r"^MemTotal:\s+(\d+)", read("/proc/meminfo") or "", re.M)
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                            text=True).stdout.strip()
    chromium = subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.strip() \
        if shutil.which("chromium") else "no chromium"
    load = os.getloadavg()
    os_name = (re.search(r'^PRETTY_NAME="(.+)"', read("/etc/os-release") or "", re.M) or [None, "?"])[1]
    return (f"{os.cpu_count()} cores ({cpu.group(1).strip() if cpu else '?'}), "
            f"{int(mem.group(1)) // 1024 // 1024 if mem else '?'} GiB, {os_name}, Linux {platform.release()}, "
            f"WebKitGTK {webkit}, {chromium}, Xvfb 1600x1200x24 without a window manager (no GPU: Mesa's "
            f"software GL{'; WebKit compositing off' if KEEP_COMPOSITING_OFF else ''}), "
            f"load average {load[0]:.1f} at the end, {datetime.date.today().isoformat()}")


def table(rows, idle):
    lines = [f"| state | PSS | of it the UI / browser process | resident pages | private | processes "
             f"| CPU ticks / {idle} s | wake-ups / {idle} s | |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        lines.append(f"| {r['label']} | {r['pss'] / 1024:.0f} MB | {r['main'] / 1024:.0f} MB | "
                     f"{r['pages'] / 1024:.0f} MB | {r['private'] / 1024:.0f} MB | {r['count']} | "
                     f"{r['ticks']} | {r['wakeups']} | {r['note']} |")
    return "\n".join(lines)


def goals(rows):
    def find(prefix):
        return next((r for r in rows if r["label"].startswith(prefix)), None)

    def both(r, other, ratio):
        if ratio:
            return f"PSS {r['pss'] / other['pss']:.2f}, resident pages {r['pages'] / other['pages']:.2f}"
        return (f"PSS {(r['pss'] - other['pss']) / 1024:+.0f} MB, "
                f"resident pages {(r['pages'] - other['pages']) / 1024:+.0f} MB")

    out = []
    for suffix in ("", A11Y):
        def mode(r):
            return r if r and r["label"].endswith(A11Y) == bool(suffix) else None

        def find_in_mode(prefix):
            return next((r for r in rows if r["label"].startswith(prefix) and mode(r)), None)

        chromium, floor = find_in_mode("Chromium"), find_in_mode("bare WebKitGTK window (the floor)")
        all_day = find_in_mode("Halyx: all-day")
        shown = find_in_mode("Halyx: signed in, introduced, main window shown")
        opened = find_in_mode("Halyx: the same with the main window opened from the tray")
        where = ", accessibility bus running" if suffix else ""
        if chromium and all_day:
            out.append(f"- all-day state against Chromium{where}: {both(all_day, chromium, True)} (goal ≤ 0.30 in PSS)")
        if chromium and shown:
            out.append(f"- main window shown against Chromium{where}: {both(shown, chromium, True)} (goal ≤ 0.70)")
        if floor and shown:
            out.append(f"- main window shown against the floor{where}: {both(shown, floor, False)} (goal ≤ +15 MB)")
        if floor and opened:
            out.append(f"- main window opened from the tray after the all-day state, against the floor{where}: "
                       f"{both(opened, floor, False)}")
        if floor and all_day:
            out.append(f"- idle, all-day state against the floor{where}: {all_day['ticks']} ticks and "
                       f"{all_day['wakeups']} wake-ups, the floor {floor['ticks']} and {floor['wakeups']}")
    for r in rows:
        if r["label"].startswith("Halyx: the same after"):
            goal = "(by design, not a goal)" if "page kept" in r["label"] else "(goal within 10 MB)"
            out.append(f"- {r['label'][len('Halyx: the same '):]}, against the state before it opened: "
                       f"{r['note']} {goal}")
    floor = next((r for r in rows if r["label"] == "bare WebKitGTK window (the floor), same page"), None)
    if floor:
        # The sign-in page has a blinking caret: its floor is the bare window on that page.
        sign_in_floor = find("bare WebKitGTK window on the sign-in page")
        a11y_floor = next((r for r in rows if r["label"] == floor["label"] + A11Y), None)

        def floor_for(r):
            if r["label"].endswith(A11Y) and a11y_floor:
                return a11y_floor
            return sign_in_floor if sign_in_floor and "signed out" in r["label"] else floor

        above = [r for r in rows if r["label"].startswith("Halyx") and
                 (r["ticks"] > floor_for(r)["ticks"] or r["wakeups"] > floor_for(r)["wakeups"])]
        out.append(f"- idle: the floor {floor['ticks']} ticks and {floor['wakeups']} wake-ups"
                   + (f" (on the sign-in page {sign_in_floor['ticks']} and {sign_in_floor['wakeups']})"
                      if sign_in_floor else "") + "; Halyx states above it (ticks, wake-ups): " +
                   ("; ".join(f"{r['label'][7:]} ({r['ticks']}, {r['wakeups']})" for r in above) or "none"))
    return "\n".join(out)


def report(bench, command):
    rows = bench.rows
    text = table(rows, bench.args.idle)
    summary = goals(rows)
    print()
    print(text)
    print()
    print(summary)
    details = []
    for label, parts, threads in bench.details:
        details.append(f"- {label}: " + ", ".join(f"{name} {pss / 1024:.0f}" for _, name, pss in parts) +
                       "; wake-ups: " + ", ".join(f"{name} {n}" for n, name in threads[:8]))
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write("# Footprint: results of one run\n\n")
        f.write("Written by `bench/footprint.py` (see bench/README.md); every program alone, one after "
                "the other, on the stand-in service's signed-in page.\n\n")
        f.write(f"    {command}\n\nMachine: {machine_line()}\n\n")
        f.write(text + "\n\n" + summary + "\n\n")
        f.write("PSS of each process (MB) and the threads that woke most (by process and thread name):\n\n" +
                "\n".join(details) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    parser.add_argument("--settle", type=float, default=25)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--no-compositing", action="store_true",
                        help="keep WEBKIT_DISABLE_COMPOSITING_MODE=1 of scripts/with-desktop.sh")
    parser.add_argument("--no-accessibility", dest="accessibility", action="store_false",
                        help="skip the second pass with the accessibility bus running")
    parser.add_argument("--skip", nargs="*", default=[],
                        choices=["webkit", "webkit-sign-in", "chromium", "signed-out", "shown", "all-day"])
    args = parser.parse_args()
    if args.idle == int(args.idle):
        args.idle = int(args.idle)
    if not os.environ.get("HALYX_DESKTOP_INNER"):
        if "chromium" not in args.skip and not shutil.which("chromium"):
            sys.exit("Chromium is missing: run bench/install-deps.sh (or pass --skip chromium)")
        subprocess.run(["cmake", "--build", args.build, "-j", "4", "--target", *TARGETS], check=True,
                       stdout=subprocess.DEVNULL)
        os.environ["HALYX_FOOTPRINT_COMMAND"] = " ".join(["bench/footprint.py", *sys.argv[1:]])
        os.execv(os.path.join(ROOT, "scripts", "with-desktop.sh"),
                 [os.path.join(ROOT, "scripts", "with-desktop.sh"), "--dunst", sys.executable,
                  os.path.abspath(__file__), *sys.argv[1:]])
    global KEEP_COMPOSITING_OFF
    KEEP_COMPOSITING_OFF = args.no_compositing
    global PORT
    cache = read(os.path.join(os.path.abspath(args.build), "CMakeCache.txt")) or ""
    m = re.search(r"^HALYX_BENCH_PORT:\w+=(\d+)$", cache, re.M)
    if m:
        PORT = int(m.group(1))
    bench = Bench(args)
    bench.run()
    report(bench, os.environ.get("HALYX_FOOTPRINT_COMMAND", "bench/footprint.py"))


if __name__ == "__main__":
    main()
