#!/usr/bin/env python3
"""Memory of the whole process tree after start (PSS), the real binary beside
the bare one-view WebKitGTK program (bench_bare_webkit), run alternately under
a private Xvfb display.

The binary runs with the fake harness; it counts as started once the harness
has served the main window's page. The bare program counts as started once a
web process of its own exists. Both are then left to settle before the tree's
PSS is summed from /proc/<pid>/smaps_rollup.

Usage: bench/memory_pss.py [build dir, default build] [runs, default 3] [settle seconds, default 8]
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SETTLE = float(sys.argv[3]) if len(sys.argv) > 3 else 8.0

APP = BUILD / "bin" / "tavo-rizo"
HARNESS = BUILD / "tests" / "fixtures" / "fake_harness"
BARE = BUILD / "bench" / "bench_bare_webkit"
START_PAGE = SOURCE / "pages" / "index.html"


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_processes(pids):
    return [p for p in pids if comm(p).startswith("WebKitWebProces")]


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def free_display():
    for n in range(90, 190):
        if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
            return n
    raise SystemExit("no free X display")


def refused_url(path):
    # Port 1 on loopback: nothing listens, a connection is refused at once.
    return f"http://127.0.0.1:1{path}"


def measure(argv, env, started, home):
    log = open(home / "run.log", "w")
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    try:
        if not wait_for(lambda: started(proc.pid), 30):
            raise SystemExit(f"{argv[0]} did not start; log in {home / 'run.log'}")
        time.sleep(SETTLE)
        pids = tree(proc.pid)
        by_name = {}
        for p in pids:
            by_name[comm(p)] = by_name.get(comm(p), 0) + pss_kib(p)
        return sum(by_name.values()) / 1024, len(web_processes(pids)), by_name
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        log.close()


def run_app(display):
    with tempfile.TemporaryDirectory(prefix="tavo-pss-") as tmp:
        home = Path(tmp)
        record = home / "harness.txt"
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", WAYLAND_DISPLAY="", HOME=str(home),
                   XDG_DATA_HOME=str(home / "data"), ZEL_HOME=str(home / "zel"), ZEL_BIN=str(HARNESS),
                   TAVO_ZEL_PREFERRED_PORT="0", FAKE_HARNESS_RECORD=str(record), FAKE_HARNESS_LIFETIME="600",
                   TAVO_TELEMETRY_ENDPOINT=refused_url("/api/v1/events"),
                   TAVO_UPDATE_ENDPOINT=refused_url("/latest.json"))

        def page_served(_):
            try:
                return "request\t/\n" in record.read_text()
            except OSError:
                return False

        return measure([str(APP)], env, page_served, home)


def run_bare(display):
    with tempfile.TemporaryDirectory(prefix="tavo-pss-") as tmp:
        home = Path(tmp)
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", WAYLAND_DISPLAY="", HOME=str(home))
        return measure([str(BARE), str(START_PAGE)], env, lambda pid: web_processes(tree(pid)), home)


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    for f in (APP, HARNESS, BARE):
        if not f.exists():
            raise SystemExit(f"missing {f}: build tavo-rizo fake_harness bench_bare_webkit first")
    n = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: Path(f"/tmp/.X11-unix/X{n}").exists(), 10):
            raise SystemExit("Xvfb did not start")
        display = f":{n}"
        app, bare = [], []
        for i in range(RUNS):
            for name, run, into in (("app", run_app, app), ("bare", run_bare, bare)):
                mib, web, by_name = run(display)
                into.append(mib)
                parts = ", ".join(f"{k} {v / 1024:.0f}" for k, v in sorted(by_name.items(), key=lambda kv: -kv[1]))
                print(f"run {i + 1} {name}: {mib:.0f} MiB PSS, {web} web process(es) [{parts}]", flush=True)
        a, b = median(app), median(bare)
        print(f"median PSS: app {a:.0f} MiB, bare {b:.0f} MiB, ratio {a / b:.2f}")
    finally:
        xvfb.kill()
        xvfb.wait()


if __name__ == "__main__":
    main()
