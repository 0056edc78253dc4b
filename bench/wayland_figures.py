#!/usr/bin/python3
"""Whole-process figures of the Wayland connector on the rig's sway.

  first-frame   process start -> first overlay frame committed on every output,
                zolt --pick against slurp (which draws its overlay without
                capturing), from WAYLAND_DEBUG timestamps (CLOCK_REALTIME
                microseconds truncated to 32 bits, printed as milliseconds)
  move          pointer motion received -> next frame committed on a 4K output,
                and whether the compositor was told only the repaired areas
  idle          daemon resident memory and wake-ups per minute while idle

Usage: bench/wayland_figures.py [BUILD_DIR] [RUNS] [first-frame|move|idle ...]
The rig must be running (tests/rig/rig.sh start BUILD_DIR/rig).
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
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 9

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


def first_frames(argv, extra_env=None):
    """ms from spawn to the commit that completes a buffer on every output's surface."""
    e = dict(env, WAYLAND_DEBUG="1", **(extra_env or {}))
    start = now_debug_ms()
    p = subprocess.Popen(argv, env=e, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    attached, done = set(), set()
    result = None
    deadline = time.time() + 10
    buf = ""
    while time.time() < deadline and result is None:
        r, _, _ = select.select([p.stderr], [], [], 0.5)
        if not r:
            continue
        chunk = os.read(p.stderr.fileno(), 65536).decode(errors="replace")
        if not chunk:
            break
        buf += chunk
        *lines, buf = buf.split("\n")
        for line in lines:
            m = STAMP.match(line)
            if not m or not m.group(2):
                continue
            t, iface, oid, req, args = float(m.group(1)), m.group(3), m.group(4), m.group(5), m.group(6)
            if iface == "wl_surface" and req == "attach" and "nil" not in args:
                attached.add(oid)
            elif iface == "wl_surface" and req == "commit" and oid in attached and oid not in done:
                done.add(oid)
                if len(done) == OUTPUTS:
                    result = (t - start) % (2**32 / 1000)
                    break
    p.send_signal(signal.SIGKILL)
    p.wait()
    return result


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
    for _ in range(RUNS):
        for b in zolts:
            z[b].append(first_frames([b, "--pick"]))
        s.append(first_frames(["slurp"]))
    vi.stdin.close()
    vi.wait()
    s = [v for v in s if v is not None]
    for b in zolts:
        times = [v for v in z[b] if v is not None]
        name = "zolt --pick" if b == ZOLT else f"{b} --pick"
        print(f"first frame on all {OUTPUTS} outputs, median of {RUNS}: {name} {statistics.median(times):.1f} ms "
              f"(min {min(times):.1f}), slurp {statistics.median(s):.1f} ms (min {min(s):.1f}); "
              f"ratio {statistics.median(times) / statistics.median(s):.2f}")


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


which = sys.argv[3:] or ["first-frame", "move", "idle"]
if "first-frame" in which:
    figure_first_frame()
if "move" in which:
    figure_move()
if "idle" in which:
    figure_idle()
