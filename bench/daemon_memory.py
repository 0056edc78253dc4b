#!/usr/bin/python3
"""Resident memory, threads and descriptors of the zolt daemon on the rig's sway,
idle and after many picks (SIGUSR1 opens the overlay, the virtual pointer enters
and clicks; a pick is done once the history holds its color).

Usage: bench/daemon_memory.py [BUILD_DIR] [PICKS] [--4k]
  PICKS   picks in all (default 100); figures after 1, 10, 100, 1000 ... and the last
  --4k    the first output at 3840x2160 for the run
ZOLT_BIN=PATH measures another zolt build (a before figure) on the same rig.
The rig must be running (tests/rig/rig.sh start BUILD_DIR/rig).
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = args[0] if args else os.path.join(ROOT, "build")
PICKS = int(args[1]) if len(args) > 1 else 100
FOUR_K = "--4k" in sys.argv

env = dict(os.environ)
env.pop("LD_LIBRARY_PATH", None)
with open(os.path.join(BUILD, "rig", "env")) as f:
    for line in f:
        k, _, v = line.rstrip("\n").partition("=")
        if k:
            env[k] = v
home = tempfile.mkdtemp(prefix="zolt-bench-", dir=env.get("RIG_DIR"))
os.chmod(home, 0o755)
env.update(HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_STATE_HOME=home + "/state")
ZOLT = os.environ.get("ZOLT_BIN") or os.path.join(BUILD, "zolt")


def sway(*a):
    subprocess.run(["swaymsg", *a], env=env, stdout=subprocess.DEVNULL, check=True)


class Log:
    """The daemon's standard error, read on a thread; waits for lines after a mark."""

    def __init__(self, stream):
        self.text = ""
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.text += line
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.text)

    def wait(self, needle, since, timeout=10):
        end = time.time() + timeout
        with self.cond:
            while needle not in self.text[since:]:
                left = end - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def usage(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["Threads"][0]), len(os.listdir(f"/proc/{pid}/fd"))


# The daemon keeps the last overlay's pool this long for a pick soon after.
POOL_KEEP_ALIVE_S = 3.0


def settled(pid):
    """The lowest RSS over half a second once the last pick's pool is given
    back (the last teardown is done by then)."""
    time.sleep(POOL_KEEP_ALIVE_S + 0.3)
    best = usage(pid)
    for _ in range(10):
        time.sleep(0.05)
        u = usage(pid)
        if u[0] < best[0]:
            best = u
    return best


def main():
    out = env["RIG_OUTPUT1_NAME"]
    if FOUR_K:
        sway("output", out, "mode", "3840x2160")
    vi = subprocess.Popen([os.path.join(BUILD, "tools", "vinput")], env=env, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True, bufsize=1)

    def command(line):
        vi.stdin.write(line + "\n")
        vi.stdin.flush()
        return vi.stdout.readline().strip()

    command("sync")
    p = subprocess.Popen([ZOLT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    log = Log(p.stderr)
    try:
        if not log.wait("System fonts loaded", 0, 15):
            sys.exit("daemon did not start:\n" + log.text)
        time.sleep(1)
        rss, threads, fds = settled(p.pid)
        print(f"idle: RSS {rss:.1f} MB, {threads} threads, {fds} descriptors")
        report = {1, 10, 100, 1000, PICKS}
        for i in range(1, PICKS + 1):
            mark = log.mark()
            os.kill(p.pid, signal.SIGUSR1)
            if not log.wait("Overlay state initialized", mark):
                sys.exit(f"pick {i}: no overlay")
            entered = False
            for step in range(20):
                command(f"move-abs {601 + i % 40} 401")
                command(f"move-abs {600 + i % 40} 400")
                if log.wait("[startup]", mark, 0.25):
                    entered = True
                    break
            if not entered:
                sys.exit(f"pick {i}: the pointer never entered")
            command("click left")
            if not log.wait("History updated", mark):
                sys.exit(f"pick {i}: nothing picked")
            if i in report:
                rss, threads, fds = settled(p.pid)
                print(f"after {i} pick(s): RSS {rss:.1f} MB, {threads} threads, {fds} descriptors")
    finally:
        p.terminate()
        p.wait()
        vi.stdin.close()
        vi.wait()
        if FOUR_K:
            sway("output", out, "mode", "1920x1080")


main()
