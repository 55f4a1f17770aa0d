#!/usr/bin/env python3
"""Integrity bench: does tarnwick-rescue ever write a wrong block, and does its stated chance hold?

    bench/run_integrity_bench.py [--build DIR] [--rescue PROG] [--tapes N] [--jobs N] [--seed S]
                                 [--only CLASS] [--show N]

Makes many small generated tapes (one file of a few blocks each) damaged near
the decoding cliff: white noise from -4 to +2 dB SNR, in-band hiss, a second-
order low-pass at 1300..1600 Hz, short loud bursts over headers (most over the
flags byte of the file's last two blocks) and dropouts. Rescues each one, reads
the UEF back and compares every written block with the generator's truth on
every header field (name, load, exec, number, length, flags, next) and the
data, and the order of the blocks.

Counts per class: blocks on the tapes, blocks damaged (not read good by every
pass), written good, written repaired, wrong (written, but not the truth's
block at that place), files reported complete that are not, and the sum of the
chances of being wrong the report states for its repaired blocks. The target:
no wrong block, and a count consistent with the stated sum.

The default, 1400 tapes of each class, is some 32,000 blocks of which about
24,000 damaged; it takes about 14 minutes with --jobs 3 (each rescue runs
with --jobs 1). --rescue runs another build of the program on the same tapes
(a before/after pair). A benchmark, not a test: it prints a table and exits
0 once it ran.
"""
import argparse
import concurrent.futures
import gzip
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from tape_bytes import uef_data

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIT_S = 1.0 / 1200.0
AMPLITUDE = 0.5  # the generator's default tone peak


def noise_for_snr(db):
    """White-noise std dev for this SNR (tone power over noise power)."""
    return (AMPLITUDE * AMPLITUDE / 2.0 / 10 ** (db / 10.0)) ** 0.5


# Each class: a function of the random source giving (generator options, a
# description, bursts wanted). Bursts: None, or which blocks' headers to hit.
def white(r):
    db = r.uniform(-4.0, 2.0)
    return ["--noise", "%.4f" % noise_for_snr(db)], "white %.1f dB" % db, None


def hiss(r):
    level = r.uniform(0.13, 0.19)
    return ["--band-noise", "%.3f" % level, "--noise", "0.05"], "hiss %.2f" % level, None


def lowpass(r):
    hz = r.uniform(1300.0, 1600.0)
    n = r.uniform(0.12, 0.22)
    return ["--lowpass", "%.0f" % hz, "--noise", "%.3f" % n], "low-pass %.0f Hz" % hz, None


def bursts(r):
    n = r.uniform(0.02, 0.1)
    return ["--lowpass", "3000", "--noise", "%.3f" % n], "bursts", "flags"


def dropouts(r):
    rate = r.uniform(0.5, 1.5)
    ms = r.uniform(15.0, 60.0)
    return (["--dropouts", "%.2f" % rate, "--dropout-ms", "%.0f" % ms, "--noise", "0.15"],
            "dropouts %.1f/s %.0f ms" % (rate, ms), None)


CLASSES = [("white", white), ("hiss", hiss), ("lowpass", lowpass), ("bursts", bursts), ("dropouts", dropouts)]


def fields(b):
    """A block's header fields and data, from its bytes (sync byte first)."""
    end = b.index(b"\0", 1)
    f = end + 1
    le = lambda p, n: int.from_bytes(b[p:p + n], "little")
    length = le(f + 10, 2)
    return {"name": b[1:end], "load": le(f, 4), "exec": le(f + 4, 4), "number": le(f + 8, 2), "length": length,
            "flags": b[f + 12], "next": le(f + 13, 4), "header_crc": b[f + 17:f + 19],
            "data": b[f + 19:f + 19 + length + (2 if length else 0)]}


def uef_blocks(path):
    """The blocks of a UEF, walked by their own headers."""
    data = uef_data(gzip.open(path).read())
    out, p = [], 0
    while p < len(data):
        try:
            end = data.index(b"\0", p + 1)
        except ValueError:
            out.append(data[p:])
            break
        hl = end + 1 + 17 + 2 - p
        ln = int.from_bytes(data[end + 11:end + 13], "little")
        total = hl + ln + (2 if ln else 0)
        out.append(data[p:p + total])
        p += total
    return out


def gen(tapegen, path, opts, data_path, name, seed, truth_path):
    subprocess.run([tapegen, "--bytes", data_path, "--name", name, "--load", "1900", "--exec", "8023",
                    "--leader", "1", "--seed", str(seed), "--truth", truth_path, *opts, path],
                   check=True, capture_output=True)


def one_tape(args, tapegen, rescues, case):
    cls, idx, seed = case
    r = random.Random(seed)
    opts, label, burst = dict(CLASSES)[cls](r)
    work = tempfile.mkdtemp(prefix="tw_integrity_")
    try:
        data_path = os.path.join(work, "data.bin")
        size = r.randrange(300, 1800)
        with open(data_path, "wb") as f:
            f.write(bytes(r.randrange(256) for _ in range(size)))
        name = r.choice(["GAME", "LOADER", "A", "TITLE", "PROGRAM", "LEVEL2DATA"])
        wav = os.path.join(work, "t.wav")
        truth_path = os.path.join(work, "t.json")
        gen(tapegen, wav, opts, data_path, name, seed, truth_path)
        if burst:
            # The flags byte of the last two blocks, and now and then another header byte.
            with open(truth_path) as f:
                tb = json.load(f)["blocks"]
            times = []
            for b in tb[-2:]:
                flags_at = 1 + len(name) + 1 + 12
                jitter = r.uniform(-2.0, 2.0) * 10 * BIT_S
                times.append(b["start"] + (flags_at + 0.5) * 10 * BIT_S - 0.003 + jitter)
            if len(tb) > 2 and r.random() < 0.5:
                b = r.choice(tb[:-2])
                times.append(b["start"] + r.uniform(1.0, 20.0) * 10 * BIT_S)
            extra = []
            for t in times:
                extra += ["--burst-at", "%.5f" % t]
            extra += ["--burst-ms", "%.1f" % r.uniform(4.0, 8.0)]
            gen(tapegen, wav, opts + extra, data_path, name, seed, truth_path)
        with open(truth_path) as f:
            truth = [bytes.fromhex(b["bytes"]) for b in json.load(f)["blocks"]]
        results = []
        for k, prog in enumerate(rescues):
            base = os.path.join(work, "r%d" % k)
            t0 = time.perf_counter()
            p = subprocess.run([prog, wav, "-o", base, "--force", "--quiet", "--no-csw", "--jobs", "1"],
                               capture_output=True)
            secs = time.perf_counter() - t0
            results.append(score(truth, base, p.returncode, secs))
        return cls, label, len(truth), results
    finally:
        shutil.rmtree(work, ignore_errors=True)


def score(truth, base, code, secs):
    s = dict(blocks=len(truth), damaged=0, good=0, repaired=0, wrong=0, wrong_good=0, false_complete=0,
             chance=0.0, seconds=secs, bad_exit=0, detail=[])
    try:
        with open(base + ".json") as f:
            rep = json.load(f)
    except (OSError, ValueError):
        s["bad_exit"] = 1
        s["damaged"] = len(truth)
        return s
    states = []
    for fl in rep.get("files", []):
        for b in fl.get("blocks", []):
            states.append(b)
    clean = set()  # blocks every pass read good
    for b in states:
        if b.get("state") == "good" and len(b.get("good_in", [])) == len(b.get("read_by", [])):
            clean.add(b.get("number"))
        if b.get("state") == "repaired":
            s["chance"] += b.get("repair", {}).get("chance_wrong", 0.0)
    s["damaged"] = len(truth) - len([n for n in clean if isinstance(n, int) and 0 <= n < len(truth)])
    written = uef_blocks(base + ".uef") if os.path.exists(base + ".uef") else []
    want = {fields(t)["number"]: t for t in truth}
    state_of = {}
    for b in states:
        if b.get("state") in ("good", "repaired"):
            state_of.setdefault(b.get("number"), b.get("state"))
    last = -1
    for w in written:
        try:
            f = fields(w)
        except ValueError:
            f = None
        t = want.get(f["number"]) if f else None
        st = state_of.get(f["number"], "?") if f else "?"
        if st == "good":
            s["good"] += 1
        elif st == "repaired":
            s["repaired"] += 1
        in_order = f is not None and f["number"] > last
        if f is not None:
            last = f["number"]
        if t is None or w != t or not in_order:
            s["wrong"] += 1
            if st == "good":
                s["wrong_good"] += 1
            if t is not None and f is not None:
                ft = fields(t)
                diff = [k for k in ft if ft[k] != f[k]]
                s["detail"].append("%s block %d (%s) differs in %s" % (
                    f["name"].decode("latin-1"), f["number"], st, ", ".join(diff) or "order"))
            else:
                s["detail"].append("a written block that is no block of the tape (%s)" % st)
    if code == 0 and [bytes(w) for w in written] != truth:
        s["false_complete"] = 1
        s["detail"].append("reported complete, but the UEF is not the tape")
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rescue", action="append", default=[],
                    help="the rescue program(s) to run (default: the build's); give two for before/after")
    ap.add_argument("--tapes", type=int, default=1400, help="tapes per class (default 1400)")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default=None, help="only the classes whose name contains this")
    ap.add_argument("--show", type=int, default=20, help="wrong blocks to describe (default 20)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tapegen = os.path.join(build, "tools", "tapegen", "tw-tapegen")
    rescues = [os.path.abspath(p) for p in args.rescue] or [os.path.join(build, "tarnwick-rescue")]
    for prog in [tapegen] + rescues:
        if not os.access(prog, os.X_OK):
            sys.exit("missing %s (scripts/build release tarnwick-rescue tw-tapegen)" % prog)
    classes = [c for c, _ in CLASSES if not args.only or args.only in c]
    cases = [(c, i, args.seed * 1000003 + 7919 * k + i) for k, c in enumerate(classes) for i in range(args.tapes)]

    keys = ["blocks", "damaged", "good", "repaired", "wrong", "wrong_good", "false_complete", "bad_exit"]
    tot = [{c: dict({k: 0 for k in keys}, chance=0.0, seconds=0.0) for c in classes} for _ in rescues]
    details = [[] for _ in rescues]
    t0 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as ex:
        futs = [ex.submit(one_tape, args, tapegen, rescues, c) for c in cases]
        for fut in concurrent.futures.as_completed(futs):
            cls, label, _, results = fut.result()
            for k, s in enumerate(results):
                row = tot[k][cls]
                for key in keys + ["chance", "seconds"]:
                    row[key] += s[key]
                details[k] += ["%s: %s" % (label, d) for d in s["detail"]]
    wall = time.perf_counter() - t0

    for k, prog in enumerate(rescues):
        print("%s (%d tapes, %.0f s wall with --jobs %d):" % (prog, len(cases), wall, args.jobs))
        print("%-10s %7s %7s %7s %8s %5s %10s %8s %9s" % ("class", "blocks", "damaged", "good", "repaired",
                                                         "wrong", "good wrong", "complete?", "stated"))
        total = dict({key: 0 for key in keys}, chance=0.0, seconds=0.0)
        for c in classes:
            row = tot[k][c]
            for key in total:
                total[key] += row[key]
        for name, row in [(c, tot[k][c]) for c in classes] + [("total", total)]:
            print("%-10s %7d %7d %7d %8d %5d %10d %8d %9.4f" % (
                name, row["blocks"], row["damaged"], row["good"], row["repaired"], row["wrong"],
                row["wrong_good"], row["false_complete"], row["chance"]))
        if total["bad_exit"]:
            print("  %d runs left no report" % total["bad_exit"])
        print("  rescue time: %.0f s in all" % total["seconds"])
        for d in details[k][:args.show]:
            print("  " + d)
        if len(details[k]) > args.show:
            print("  ... and %d more" % (len(details[k]) - args.show))
        print()


if __name__ == "__main__":
    main()
