#!/usr/bin/python3
"""Whole-process figures of the Wayland connector on the rig's sway.

  first-frame   process start -> first overlay frame committed on every output,
                zolt --pick against slurp (which draws its overlay without
                capturing), from WAYLAND_DEBUG timestamps (CLOCK_REALTIME
                microseconds truncated to 32 bits, printed as milliseconds):
                any buffer (a screencopy buffer shown as it is counts) and
                painted (only a buffer the program drew itself counts)
  daemon        SIGUSR1 to a running, idle daemon -> a painted frame committed
                on every output, against slurp started from nothing, in turn
  move          pointer motion received -> next frame committed on a 4K output,
                and whether the compositor was told only the repaired areas
  idle          daemon resident memory and wake-ups per minute while idle

Usage: bench/wayland_figures.py [BUILD_DIR] [RUNS] [first-frame|daemon|move|idle ...] [--4k]
  --4k   first-frame and daemon with the first output at 3840x2160
  --cold daemon: each pick waits until the daemon gave the last pick's pool
         and screencopy buffers back (it keeps them 3 s), so that every pick
         starts from nothing
The rig must be running (tests/rig/rig.sh start BUILD_DIR/rig). Every figure
line ends with the load average it was taken at.
ZOLT_COMPARE=BIN[:BIN...] adds other zolt builds to first-frame, run in turn
with the others on the same rig, for a before/after figure under one load.
"""
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOUR_K = "--4k" in sys.argv
COLD = "--cold" in sys.argv
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = ARGS[0] if ARGS else os.path.join(ROOT, "build")
RUNS = int(ARGS[1]) if len(ARGS) > 1 else 9

env = dict(os.environ)
env.pop("LD_LIBRARY_PATH", None)
with open(os.path.join(BUILD, "rig", "env")) as f:
    for line in f:
        k, _, v = line.rstrip("\n").partition("=")
        if k:
            env[k] = v
home = tempfile.mkdtemp(prefix="zolt-bench-")
env.update(HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_STATE_HOME=home + "/state")
ZOLT = os.path.join(BUILD, "zolt")
OUTPUTS = len(env["RIG_OUTPUTS"].split())


def now_debug_ms():
    return (time.time_ns() // 1000) % 2**32 / 1000


STAMP = re.compile(r"^\[\s*(\d+\.\d+)\]\s+(->)?\s*(\S+)@(\d+)\.(\w+)\((.*)\)")


class Frames:
    """Reads a client's WAYLAND_DEBUG lines; tells when every output's surface
    first committed an attached buffer, and when a buffer the client painted
    itself. A screencopy buffer shown as it is does not count: one a
    screencopy frame was asked to fill, made alone in a pool of its own. A
    buffer of the pool the client paints its frames in counts, also when the
    compositor filled it with the screen before the client drew on it."""

    def __init__(self):
        self.copied = set()  # wl_buffer ids given to zwlr_screencopy_frame_v1.copy
        self.pool_of = {}  # wl_buffer id -> wl_shm_pool id
        self.buffers_in = {}  # wl_shm_pool id -> buffers made from it
        self.reset()

    def shown_as_is(self, buffer):
        return buffer in self.copied and self.buffers_in.get(self.pool_of.get(buffer), 0) <= 1

    def reset(self):
        self.attached = {}  # wl_surface id -> wl_buffer id attached last
        self.any, self.painted = set(), set()
        self.any_at = self.painted_at = None

    def line(self, line):
        m = STAMP.match(line)
        if not m or not m.group(2):
            return
        t, iface, oid, req, args = float(m.group(1)), m.group(3), m.group(4), m.group(5), m.group(6)
        if iface == "zwlr_screencopy_frame_v1" and req == "copy":
            b = re.search(r"wl_buffer@(\d+)", args)
            if b:
                self.copied.add(b.group(1))
        elif iface == "wl_shm" and req == "create_pool":
            p = re.search(r"new id wl_shm_pool@(\d+)", args)
            if p:
                self.buffers_in[p.group(1)] = 0
        elif iface == "wl_shm_pool" and req == "create_buffer":
            b = re.search(r"new id wl_buffer@(\d+)", args)
            if b:  # ids are reused: a new buffer with a copied one's id is not copied
                self.copied.discard(b.group(1))
                self.pool_of[b.group(1)] = oid
                self.buffers_in[oid] = self.buffers_in.get(oid, 0) + 1
        elif iface == "wl_surface" and req == "attach":
            b = re.search(r"wl_buffer@(\d+)", args)
            self.attached[oid] = b.group(1) if b else None
        elif iface == "wl_surface" and req == "commit" and self.attached.get(oid):
            self.any.add(oid)
            if not self.shown_as_is(self.attached[oid]):
                self.painted.add(oid)
            if self.any_at is None and len(self.any) == OUTPUTS:
                self.any_at = t
            if self.painted_at is None and len(self.painted) == OUTPUTS:
                self.painted_at = t


def since(start, t):
    return None if t is None else (t - start) % (2**32 / 1000)


def first_frames(argv, extra_env=None):
    """ms from spawn to a buffer committed on every output's surface, and to a
    painted one (None when it did not come within 10 s)."""
    e = dict(env, WAYLAND_DEBUG="1", **(extra_env or {}))
    start = now_debug_ms()
    p = subprocess.Popen(argv, env=e, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    frames = Frames()
    deadline = time.time() + 10
    buf = ""
    while time.time() < deadline and frames.painted_at is None:
        r, _, _ = select.select([p.stderr], [], [], 0.5)
        if not r:
            continue
        chunk = os.read(p.stderr.fileno(), 65536).decode(errors="replace")
        if not chunk:
            break
        buf += chunk
        *lines, buf = buf.split("\n")
        for line in lines:
            frames.line(line)
            if frames.painted_at is not None:
                break
    p.send_signal(signal.SIGKILL)
    p.wait()
    return since(start, frames.any_at), since(start, frames.painted_at)


def load():
    return "load " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def spread(values):
    v = [x for x in values if x is not None]
    if not v:
        return "none", None
    med = statistics.median(v)
    return f"{med:.1f} ms ({min(v):.1f}-{max(v):.1f}, {len(v)} of {len(values)})", med


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


class FourK:
    """The first output at 3840x2160 for a block (with --4k)."""

    def __enter__(self):
        if FOUR_K:
            sway("output", env["RIG_OUTPUT1_NAME"], "mode", "3840x2160")
            time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        if FOUR_K:
            sway("output", env["RIG_OUTPUT1_NAME"], "mode", "1920x1080")


def size_label():
    return "4K + 720p" if FOUR_K else "1080p + 720p"


def vinput():
    return subprocess.Popen([os.path.join(BUILD, "tools", "vinput")], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)


def command(vi, line):
    vi.stdin.write(line + "\n")
    vi.stdin.flush()
    return vi.stdout.readline().strip()


def sway(*args):
    subprocess.run(["swaymsg", *args], env=env, stdout=subprocess.DEVNULL, check=True)


def figure_first_frame():
    vi = vinput()
    command(vi, "sync")
    command(vi, "move-abs 900 500")
    subprocess.run([ZOLT, "--version"], env=env, stdout=subprocess.DEVNULL)
    zolts = [ZOLT] + [b for b in os.environ.get("ZOLT_COMPARE", "").split(":") if b]
    z, s = {b: [] for b in zolts}, []
    with FourK():
        for _ in range(RUNS):
            for b in zolts:
                z[b].append(first_frames([b, "--pick"]))
            s.append(first_frames(["slurp"])[0])
    vi.stdin.close()
    vi.wait()
    s_text, s_med = spread(s)
    for b in zolts:
        name = "zolt --pick" if b == ZOLT else f"{b} --pick"
        a_text, _ = spread([a for a, _ in z[b]])
        p_text, p_med = spread([p for _, p in z[b]])
        print(f"{size_label()}, first frame on all {OUTPUTS} outputs, medians of {RUNS}: {name} painted "
              f"{p_text}, any buffer {a_text}; slurp {s_text}; ratio painted/slurp {ratio(p_med, s_med)}; "
              f"{load()}")


class DaemonLog:
    """A daemon's WAYLAND_DEBUG lines, read on a thread into Frames."""

    def __init__(self, p):
        import threading
        self.frames = Frames()
        self.cond = threading.Condition()
        self.destroyed = 0
        self.ready = False
        threading.Thread(target=self._read, args=(p.stderr,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.frames.line(line)
                if "zwlr_layer_surface_v1@" in line and ".destroy()" in line:
                    self.destroyed += 1
                if "Wayland backend active" in line:
                    self.ready = True
                self.cond.notify_all()

    def wait(self, pred, timeout):
        end = time.time() + timeout
        with self.cond:
            while not pred():
                left = end - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def daemon_pick(p, log, vi):
    """ms from SIGUSR1 to a painted frame on every output; then Escape closes it."""
    with log.cond:
        log.frames.reset()
        gone = log.destroyed
    start = now_debug_ms()
    p.send_signal(signal.SIGUSR1)
    log.wait(lambda: log.frames.painted_at is not None, 5)
    with log.cond:
        t = since(start, log.frames.painted_at)
    command(vi, "key Escape")
    if not log.wait(lambda: log.destroyed >= gone + OUTPUTS, 5):
        command(vi, "key Escape")
        log.wait(lambda: log.destroyed >= gone + OUTPUTS, 5)
    time.sleep(3.5 if COLD else 0.3)  # the teardown and the compositor's frame after it
    return t


def figure_daemon():
    vi = vinput()
    command(vi, "sync")
    command(vi, "move-abs 900 500")
    with FourK():
        p = subprocess.Popen([ZOLT], env=dict(env, WAYLAND_DEBUG="1"), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        try:
            log = DaemonLog(p)
            log.wait(lambda: log.ready, 10)
            time.sleep(1.5)  # the tray and the hot key settle
            daemon_pick(p, log, vi)  # the first pick loads what every later one reuses
            d, s = [], []
            for _ in range(RUNS):
                d.append(daemon_pick(p, log, vi))
                s.append(first_frames(["slurp"])[0])
        finally:
            p.terminate()
            p.wait()
    vi.stdin.close()
    vi.wait()
    d_text, d_med = spread(d)
    s_text, s_med = spread(s)
    print(f"{size_label()}{', cold' if COLD else ''}, daemon SIGUSR1 -> painted frame on all {OUTPUTS} outputs, medians of {RUNS}: "
          f"zolt {d_text}; slurp {s_text}; ratio {ratio(d_med, s_med)}; {load()}")


def figure_move():
    out = env["RIG_OUTPUT1_NAME"]
    sway("output", out, "mode", "3840x2160")
    vi = vinput()
    command(vi, "sync")
    try:
        command(vi, "move-abs 1000 700")
        e = dict(env, WAYLAND_DEBUG="1", ZOLT_DAMAGE_TRACE="1")
        p = subprocess.Popen([ZOLT, "--pick", "-v"], env=e, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        log = []
        t_end = time.time() + 3
        # Let it open, then enter and move in steps.
        time.sleep(1.0)
        for i in range(40):
            command(vi, f"move-abs {1000 + 7 * i} {700 + 3 * i}")
            time.sleep(0.03)
        command(vi, "key Escape")
        _, err = p.communicate(timeout=10)
        log = err.split("\n")
    finally:
        sway("output", out, "mode", "1920x1080")
        vi.stdin.close()
        vi.wait()
    latencies, partial, full, area = [], 0, 0, []
    pending = None
    for line in log:
        m = STAMP.match(line)
        if m and not m.group(2) and m.group(3) == "wl_pointer" and m.group(5) == "motion":
            if pending is None:
                pending = float(m.group(1))
        elif m and m.group(2) and m.group(3) == "wl_surface" and m.group(5) == "commit" and pending is not None:
            latencies.append(float(m.group(1)) - pending)
            pending = None
        if "tile=0 buf=3840x2160" in line and "Damage" in line:
            if "warm/partial" in line:
                partial += 1
                rects = re.findall(r"\((\d+), (\d+), (\d+), (\d+)\)", line.split("damage=")[1])
                area.append(sum(int(w) * int(h) for _, _, w, h in rects) / (3840 * 2160))
            else:
                full += 1
    if latencies:
        print(f"4K pointer move -> committed frame: median {statistics.median(latencies):.2f} ms, "
              f"max {max(latencies):.2f} ms over {len(latencies)} moves")
    print(f"4K traced paints: {full} whole (open and first frames), {partial} partial; "
          f"partial damage {100 * (max(area) if area else 0):.2f}% of the screen at most")


def figure_idle():
    e = dict(env)
    p = subprocess.Popen([ZOLT], env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)

        def status(key):
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1])

        def switches():
            total = 0
            for tid in os.listdir(f"/proc/{p.pid}/task"):
                with open(f"/proc/{p.pid}/task/{tid}/status") as f:
                    for line in f:
                        if "ctxt_switches" in line:
                            total += int(line.split()[1])
            return total

        a = switches()
        time.sleep(10)
        b = switches()
        print(f"daemon idle: RSS {status('VmRSS') / 1024:.1f} MB, "
              f"{(b - a) * 6} wake-ups per minute (all threads)")
    finally:
        p.terminate()
        p.wait()


which = ARGS[2:] or ["first-frame", "daemon", "move", "idle"]
if "first-frame" in which:
    figure_first_frame()
if "daemon" in which:
    figure_daemon()
if "move" in which:
    figure_move()
if "idle" in which:
    figure_idle()
