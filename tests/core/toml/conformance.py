#!/usr/bin/python3
"""Runs the whole TOML conformance suite through the decoder tool.

Every valid case must decode to JSON equal to its expectation (objects compared
without regard to key order, floats by value, nan and inf by text, date-times
as instants), every invalid case must be rejected, and every valid case must
print back byte for byte. Prints the counts and fails on any miss.
"""
import datetime
import json
import pathlib
import subprocess
import sys

# TOML 1.1 additions the suite carries; this reader implements TOML 1.0.
NOT_TOML_1_0 = {"valid/string/escape-esc"}


def norm_datetime(kind, text):
    t = text.replace(" ", "T").replace("t", "T").replace("z", "Z")
    if kind == "time-local":
        return datetime.time.fromisoformat(pad_fraction(t))
    if kind == "date-local":
        return datetime.date.fromisoformat(t)
    t = t.replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(pad_fraction(t))


def pad_fraction(t):
    # Python reads 3 or 6 fraction digits; the suite writes any number.
    if "." not in t:
        return t
    head, rest = t.split(".", 1)
    digits = ""
    while rest and rest[0].isdigit():
        digits += rest[0]
        rest = rest[1:]
    return head + "." + (digits + "000000")[:6] + rest


def same(want, have):
    if isinstance(want, dict) and set(want.keys()) == {"type", "value"} and isinstance(want["value"], str):
        if not isinstance(have, dict) or have.get("type") != want["type"]:
            return False
        kind, w, h = want["type"], want["value"], have.get("value")
        if kind == "float":
            if "nan" in w or "nan" in h:
                return w.lstrip("+-") == h.lstrip("+-")
            return float(w) == float(h)
        if kind in ("datetime", "datetime-local", "date-local", "time-local"):
            return norm_datetime(kind, w) == norm_datetime(kind, h)
        if kind == "integer":
            return int(w) == int(h)
        return w == h
    if isinstance(want, dict):
        return isinstance(have, dict) and want.keys() == have.keys() and all(same(want[k], have[k]) for k in want)
    if isinstance(want, list):
        return isinstance(have, list) and len(want) == len(have) and all(same(a, b) for a, b in zip(want, have))
    return want == have


def run(tool, data, *args):
    return subprocess.run([tool, *args], input=data, capture_output=True, timeout=60)


def main():
    tool, suite = sys.argv[1], pathlib.Path(sys.argv[2])
    misses = []
    valid = valid_ok = rt_ok = invalid = invalid_ok = 0
    for path in sorted((suite / "valid").rglob("*.toml")):
        name = str(path.relative_to(suite).with_suffix(""))
        if name in NOT_TOML_1_0:
            continue
        valid += 1
        data = path.read_bytes()
        want = json.loads(path.with_suffix(".json").read_text(encoding="utf-8"))
        r = run(tool, data)
        try:
            good = r.returncode == 0 and same(want, json.loads(r.stdout))
        except ValueError:
            good = False
        if good:
            valid_ok += 1
        else:
            misses.append(f"valid {name}: {r.stderr.decode(errors='replace').strip() or r.stdout[:200]}")
        r = run(tool, data, "--roundtrip")
        if r.returncode == 0 and r.stdout == data:
            rt_ok += 1
        else:
            misses.append(f"roundtrip {name}")
    for path in sorted((suite / "invalid").rglob("*.toml")):
        name = str(path.relative_to(suite).with_suffix(""))
        invalid += 1
        r = run(tool, path.read_bytes())
        if r.returncode == 1:
            invalid_ok += 1
        else:
            misses.append(f"invalid {name}: accepted (exit {r.returncode})")
    for m in misses:
        print(m)
    print(f"toml-test: valid {valid_ok}/{valid}, invalid {invalid_ok}/{invalid}, roundtrip {rt_ok}/{valid}")
    return 0 if not misses and valid > 0 and invalid > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
