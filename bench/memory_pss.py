#!/usr/bin/env python3
"""Memory of the whole process tree after start (PSS), the real binary beside
the bare one-view WebKitGTK program (bench_bare_webkit), run alternately under
a private Xvfb display. Both draw with WebKit's default drawing.

Both show the same pages: the start page from their own scheme, then the fake
harness's page over loopback HTTP. Each side counts as started once the fake
harness has served that page (the binary starts its own harness; the bare
program is given the address of one started here, counted with its tree). Both
are then left to settle before the PSS of every process is read from
/proc/<pid>/smaps_rollup.

PSS splits a shared page among every process on the machine that maps it, so
libraries count for less while other WebKit programs run. Run as root, the
script also counts the distinct physical pages of each tree (from
/proc/<pid>/pagemap): what the tree would take if it ran alone.

Then, as a check that the main window draws as the bare program's does, both
run a page animated by script and report its frames a second (new starts,
alternately; the figure counts only its own runs).

Usage: bench/memory_pss.py [build dir, default build] [runs, default 3] [settle seconds, default 8]
"""
import array
import contextlib
import os
import re
import shutil
import signal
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
KINDS = ("Pss_Anon", "Pss_File", "Pss_Shmem")
PAGE = os.sysconf("SC_PAGE_SIZE")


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
    return sorted(out)


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def rollup(pid):
    """PSS and its anonymous, file and shared-memory parts (KiB), and threads."""
    out = dict.fromkeys(("Pss",) + KINDS, 0)
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            key = line.split(":")[0]
            if key in out:
                out[key] = int(line.split()[1])
        out["threads"] = int(re.search(r"^Threads:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M)[1])
    except (OSError, TypeError):
        out["threads"] = 0
    return out


def physical_pages(pid):
    """Frame numbers of the resident pages of a process (empty unless root)."""
    frames = set()
    try:
        ranges, current = [], None
        for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
            if m:
                current = (int(m[1], 16), int(m[2], 16))
            elif line.startswith("Rss:") and int(line.split()[1]) > 0:
                ranges.append(current)
        with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as f:
            for start, end in ranges:
                f.seek(start // PAGE * 8)
                for entry in array.array("Q", f.read((end - start) // PAGE * 8)):
                    if entry >> 63:
                        frames.add(entry & ((1 << 55) - 1))
    except OSError:
        pass
    frames.discard(0)  # not root: frame numbers read as zero
    return frames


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


# The frame-rate check: 40 boxes with shadows and gradients, moved and
# turned every frame by script (each frame is laid out and painted anew);
# after a second's warm-up, the frames of the next four seconds are counted
# and reported to the fake harness, which records the request.
FRAMES_SCRIPT = """
(function () {
  const items = [];
  for (let i = 0; i < 40; ++i) {
    const d = document.createElement('div');
    d.textContent = 'frame ' + i;
    d.style.cssText = 'position:fixed;left:0;top:0;width:70px;height:40px;border-radius:12px;font:12px sans-serif;' +
      'box-shadow:0 4px 12px rgba(0,0,0,.5);background:linear-gradient(45deg,hsl(' + (i % 360) + ',70%,50%),#fff)';
    document.body.appendChild(d);
    items.push(d);
  }
  let first = 0, frames = 0;
  function step(t) {
    const k = t / 1000;
    for (let i = 0; i < items.length; ++i) {
      const x = (Math.sin(k + i) * 0.5 + 0.5) * (innerWidth - 70), y = (Math.cos(k * 1.3 + i * 0.7) * 0.5 + 0.5) * (innerHeight - 40);
      items[i].style.transform = 'translate(' + x + 'px,' + y + 'px) rotate(' + (k * 90 + i) + 'deg)';
    }
    if (!first) first = t;
    if (t - first >= 1000) ++frames;
    if (t - first >= 5000) { fetch('/frames?' + (frames / 4).toFixed(1)); return; }
    requestAnimationFrame(step);
  }
  requestAnimationFrame(step);
})();
"""


def harness_env(home, script):
    env = {"FAKE_HARNESS_RECORD": str(home / "harness.txt"), "FAKE_HARNESS_LIFETIME": "600"}
    if script:
        env["FAKE_HARNESS_PAGE_SCRIPT"] = script
    return env


def requests(home):
    """The targets the fake harness has been asked for."""
    try:
        lines = (home / "harness.txt").read_text().splitlines()
    except OSError:
        return []
    return [line.split("\t", 1)[1] for line in lines if line.startswith("request\t")]


@contextlib.contextmanager
def started(name, display, home, script=None):
    """Starts the binary (with its own fake harness) or the bare program (given
    a fake harness's sign-in address, as the binary is); yields the roots of
    what to count, and ends them all."""
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", WAYLAND_DISPLAY="", HOME=str(home))
    harness = None
    if name == "app":
        env.update(XDG_DATA_HOME=str(home / "data"), ZEL_HOME=str(home / "zel"), ZEL_BIN=str(HARNESS),
                   TAVO_ZEL_PREFERRED_PORT="0", TAVO_TELEMETRY_ENDPOINT=refused_url("/api/v1/events"),
                   TAVO_UPDATE_ENDPOINT=refused_url("/latest.json"), **harness_env(home, script))
        argv = [str(APP)]
    else:
        harness = subprocess.Popen([str(HARNESS), "web", "--no-open", "--port", "0"],
                                   env=dict(os.environ, **harness_env(home, script)), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   start_new_session=True)
        address = next((m[1] for line in harness.stdout if (m := re.search(r"zel web: (\S+)", line))), None)
        if not address:
            harness.kill()
            raise SystemExit("the fake harness did not start")
        argv = [str(BARE), str(START_PAGE), "--then", address]
    log = open(home / "run.log", "w")
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    try:
        yield [proc.pid] + ([harness.pid] if harness else [])
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        if harness:
            harness.kill()
            harness.wait()
        log.close()


def keep_log(name, home):
    """A copy of the run's log and of what the fake harness was asked, kept past the run."""
    kept = Path(tempfile.mkstemp(prefix=f"tavo-pss-{name}-", suffix=".log")[1])
    shutil.copy(home / "run.log", kept)
    with open(kept, "a") as out:
        out.write("harness requests: " + " ".join(requests(home)) + "\n")
    return kept


def memory(name, display, home):
    """Per process figures of the tree once it has shown the harness page and settled."""
    with started(name, display, home) as roots:
        if not wait_for(lambda: "/" in requests(home), 30):
            raise SystemExit(f"{name} did not show the harness page; its log: {keep_log(name, home)}")
        time.sleep(SETTLE)
        pids = [p for root in roots for p in tree(root)]
        if len(web_processes(pids)) != (2 if name == "app" else 1):
            raise SystemExit(f"{name}: {len(web_processes(pids))} web processes after start; its log: "
                             f"{keep_log(name, home)}")
        procs = [(comm(p), rollup(p)) for p in pids]
        resident = set()
        for p in pids:
            resident |= physical_pages(p)
        return procs, len(resident) * PAGE // 1024


def frame_rate(name, display, home):
    with started(name, display, home, FRAMES_SCRIPT):
        report = lambda: next((t for t in requests(home) if t.startswith("/frames?")), None)
        if not wait_for(report, 60):
            raise SystemExit(f"{name} reported no frame rate; its log: {keep_log(name, home)}")
        return float(report().split("?")[1])


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def mib(kib):
    return kib / 1024


def describe(procs):
    parts = []
    for name, r in sorted(procs, key=lambda nr: -nr[1]["Pss"]):
        if r["Pss"] >= 1024:
            split = "/".join(f"{mib(r[k]):.0f}" for k in KINDS)
            parts.append(f"{name} {mib(r['Pss']):.0f} ({split}, {r['threads']} threads)")
    return "; ".join(parts)


def spread(values, unit=mib, fmt="{:.0f}"):
    lo, mid, hi = unit(min(values)), unit(median(values)), unit(max(values))
    return f"median {fmt.format(mid)} ({fmt.format(lo)}-{fmt.format(hi)})"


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
        pss, alone, fps = ({"app": [], "bare": []} for _ in range(3))
        print("per process: PSS (anonymous/file/shared memory) MiB", flush=True)
        for i in range(RUNS):
            for name in ("app", "bare"):
                with tempfile.TemporaryDirectory(prefix="tavo-pss-") as tmp:
                    procs, alone_kib = memory(name, display, Path(tmp))
                pss[name].append(sum(r["Pss"] for _, r in procs))
                alone[name].append(alone_kib)
                webs = sum(1 for n, _ in procs if n.startswith("WebKitWebProces"))
                extra = f", alone {mib(alone_kib):.0f} MiB" if alone_kib else ""
                print(f"run {i + 1} {name}: {mib(pss[name][-1]):.0f} MiB PSS{extra}, {webs} web process(es) "
                      f"[{describe(procs)}]", flush=True)
        for i in range(RUNS):
            for name in ("app", "bare"):
                with tempfile.TemporaryDirectory(prefix="tavo-fps-") as tmp:
                    fps[name].append(frame_rate(name, display, Path(tmp)))
            print(f"run {i + 1} frames a second: app {fps['app'][-1]:.1f}, bare {fps['bare'][-1]:.1f}", flush=True)
        rounds = [a / b for a, b in zip(pss["app"], pss["bare"])]
        print(f"PSS MiB: app {spread(pss['app'])}, bare {spread(pss['bare'])}; ratio of medians "
              f"{median(pss['app']) / median(pss['bare']):.2f}, per round {min(rounds):.2f}-{max(rounds):.2f}")
        if all(alone["app"]) and all(alone["bare"]):
            print(f"alone (distinct pages) MiB: app {spread(alone['app'])}, bare {spread(alone['bare'])}; "
                  f"ratio of medians {median(alone['app']) / median(alone['bare']):.2f}")
        same = lambda v: v
        print(f"frames a second, main window: app {spread(fps['app'], same, '{:.1f}')}, "
              f"bare {spread(fps['bare'], same, '{:.1f}')}")
    finally:
        xvfb.terminate()  # not killed: it removes its lock file and socket
        xvfb.wait()


if __name__ == "__main__":
    main()
