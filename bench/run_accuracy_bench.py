#!/usr/bin/env python3
"""Accuracy bench: how many whole blocks of the worn-tape set each method gets back.

    bench/run_accuracy_bench.py [--build DIR] [--set DIR] [--jobs N] [--regen] [--only CLASS] [--detail]

Makes the worn-tape set (bench/worn_set.py, into build/worn_set unless
--set names another folder) if it is not there, decodes every recording with
every method and counts, against the generator's truth, the blocks whose exact
bytes (sync byte through data CRC) appear in the method's framed byte stream.

Methods: tarnwick's three sync methods (FREXO, then tarnwick-blocks --uef:
the bytes of the UEF's 0x0100 chunks), tw-demod and tarnwick-rescue when
their programs are built (they write a UEF too), and minimodem (its raw
bytes; at the nominal tones, with both tones 4 % up and 4 % down (the bit
rate kept, and moved with them as on an off-speed tape), and at a lower
confidence, pooled block by block; stereo recordings are mixed down
to mono for it, as it reads one channel only).

The genie: a receiver given the true bit timing and the recording re-made
without its additive noise, deciding each bit by a coherent matched filter
(tw-tapegen --genie): its blocks without a bit error ("genie") and those a
two-flip repair would mend ("genie+r") are the ceiling; every method is also
given as a fraction of them, per class.

Wrong blocks: blocks in a method's stream whose two CRCs pass but whose
bytes are not the truth's block of that file name and number.

A benchmark, not a test: it prints tables and always exits 0 once it ran.
"""
import argparse
import concurrent.futures
import gzip
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

from tape_bytes import crc16, uef_data

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def good_blocks(stream):
    """Every block in a byte stream whose header and data CRCs pass: (name, number, bytes)."""
    out = []
    i = stream.find(b"\x2a")
    while i >= 0:
        zero = stream.find(b"\x00", i + 1, i + 12)
        if zero > i + 1 and zero + 20 <= len(stream):
            head = stream[i + 1:zero + 18]
            if crc16(head) == (stream[zero + 18] << 8 | stream[zero + 19]):
                number = stream[zero + 9] | stream[zero + 10] << 8
                length = stream[zero + 11] | stream[zero + 12] << 8
                end = zero + 20 + (length + 2 if length else 0)
                if end <= len(stream):
                    data = stream[zero + 20:end - 2]
                    if not length or crc16(data) == (stream[end - 2] << 8 | stream[end - 1]):
                        out.append((stream[i + 1:zero], number, stream[i:end]))
        i = stream.find(b"\x2a", i + 1)
    return out


def uef_stream(path):
    """The bytes of a UEF's 0x0100 (8N1 data) chunks, in order."""
    with gzip.open(path, "rb") as f:
        raw = f.read()
    if not raw.startswith(b"UEF File!\x00"):
        raise ValueError("not a UEF file")
    return uef_data(raw)


def find_program(build, name):
    for d, _, files in os.walk(build):
        if name in files and os.access(os.path.join(d, name), os.X_OK):
            return os.path.join(d, name)
    return None


def run(cmd, cwd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600)
    return r, time.perf_counter() - t0


def tarnwick_method(prog, blocks_prog, options):
    def decode(rec, work):
        r, t = run([prog, "-!", "-t", "out.frexo"] + options + [rec], work)
        if not os.path.exists(os.path.join(work, "out.frexo")):
            return b"", t
        r2, t2 = run([blocks_prog, "-!", "--uef", "out.uef", "out.frexo"], work)
        path = os.path.join(work, "out.uef")
        return (uef_stream(path) if os.path.exists(path) else b""), t + t2
    return decode


def uef_method(cmd_of):
    def decode(rec, work):
        cmd, uef = cmd_of(rec, work)
        r, t = run(cmd, work)
        return (uef_stream(uef) if os.path.exists(uef) else b""), t
    return decode


def mono_copy(rec, work):
    """minimodem reads one channel: a stereo file is mixed down (16-bit PCM WAV)."""
    with wave.open(rec, "rb") as w:
        if w.getnchannels() == 1:
            return rec
        ch, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.readframes(w.getnframes())
    assert width == 2
    n = len(frames) // (2 * ch)
    v = struct.unpack("<%dh" % (n * ch), frames)
    mix = [int(round(sum(v[k * ch:(k + 1) * ch]) / ch)) for k in range(n)]
    out = os.path.join(work, "mono.wav")
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % n, *mix))
    return out


def minimodem_method(extra, scale=1.0, baud_scale=1.0):
    def decode(rec, work):
        src = mono_copy(rec, work)
        m, s = 2400 * scale, 1200 * scale
        r, t = run(["minimodem", "--rx", "-q", "-f", src, "-M", "%g" % m, "-S", "%g" % s] + extra
                   + ["%g" % (1200 * baud_scale)], work)
        return r.stdout, t
    return decode


def score(stream, truth):
    """Indices of truth blocks found whole, and the number of wrong good blocks."""
    found = {i for i, b in enumerate(truth) if b["raw"] in stream}
    wrong = 0
    for name, number, raw in good_blocks(stream):
        same = [b for b in truth if b["name"] == name and b["number"] == number]
        if not any(b["raw"] == raw for b in same):
            wrong += 1
    return found, wrong


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--set", default=None)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--regen", action="store_true", help="make the worn-tape set anew")
    ap.add_argument("--only", default=None, help="only the classes whose name contains this")
    ap.add_argument("--detail", action="store_true", help="also print every recording's blocks per method")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    setdir = os.path.abspath(args.set or os.path.join(build, "..", "worn_set"))

    tarnwick = find_program(build, "tarnwick")
    blocks = find_program(build, "tarnwick-blocks")
    tapegen = find_program(build, "tw-tapegen")
    if not (tarnwick and blocks and tapegen):
        sys.exit("build tarnwick, tarnwick-blocks and tw-tapegen first (scripts/build release)")
    if args.regen and os.path.isdir(setdir):
        shutil.rmtree(setdir)
    if not os.path.exists(os.path.join(setdir, "manifest.json")) or not all(
            os.path.exists(os.path.join(setdir, m["name"] + ".genie.json"))
            for m in json.load(open(os.path.join(setdir, "manifest.json")))):
        subprocess.run([sys.executable, os.path.join(HERE, "worn_set.py"), tapegen, setdir], check=True)
    with open(os.path.join(setdir, "manifest.json")) as f:
        manifest = json.load(f)
    if args.only:
        manifest = [m for m in manifest if args.only in m["class"]]

    methods = [("freq", tarnwick_method(tarnwick, blocks, [])),
               ("pll", tarnwick_method(tarnwick, blocks, ["-s", "pll"])),
               ("walk", tarnwick_method(tarnwick, blocks, ["-s", "walk"]))]
    notes = []
    demod = find_program(build, "tw-demod")
    if demod and "--uef" not in subprocess.run([demod, "-h"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                               text=True).stdout:
        notes.append("tw-demod cannot write a UEF yet (no --uef): the demodulator is left out")
    elif demod:
        methods.append(("demod", uef_method(lambda rec, work: ([demod, rec, "--uef", os.path.join(work, "d.uef")],
                                                               os.path.join(work, "d.uef")))))
    else:
        notes.append("tw-demod is not built: the demodulator is left out")
    rescue = find_program(build, "tarnwick-rescue")
    if rescue:
        methods.append(("rescue", uef_method(lambda rec, work: ([rescue, rec, "-o", os.path.join(work, "r")],
                                                                os.path.join(work, "r.uef")))))
    else:
        notes.append("tarnwick-rescue is not built: the rescue command is left out")
    if shutil.which("minimodem"):
        methods += [("mm", minimodem_method([])),
                    ("mm+4%", minimodem_method([], 1.04)),
                    ("mm-4%", minimodem_method([], 0.96)),
                    # An off-speed tape moves the bit rate with the tones.
                    ("mm+4%b", minimodem_method([], 1.04, 1.04)),
                    ("mm-4%b", minimodem_method([], 0.96, 0.96)),
                    ("mm c1.0", minimodem_method(["--confidence", "1.0"]))]
    else:
        notes.append("minimodem is not installed: left out")
    ours = [m for m, _ in methods if m in ("freq", "pll", "walk")]
    mms = [m for m, _ in methods if m.startswith("mm")]

    truth = {}
    for m in manifest:
        with open(os.path.join(setdir, m["name"] + ".truth.json")) as f:
            t = json.load(f)
        truth[m["name"]] = [{"name": b["file"].encode(), "number": b["number"], "raw": bytes.fromhex(b["bytes"])}
                            for b in t["blocks"]]

    genie = {}
    for m in manifest:
        with open(os.path.join(setdir, m["name"] + ".genie.json")) as f:
            g = json.load(f)["blocks"]
        genie[m["name"]] = (sum(b["ok"] for b in g), sum(b["repairable"] for b in g))

    work_root = tempfile.mkdtemp(prefix="tw_accuracy_")
    results, seconds = {}, {}

    def job(rec_name, method, fn):
        work = os.path.join(work_root, rec_name + "_" + method.replace(" ", "_").replace("%", "p"))
        os.makedirs(work)
        try:
            stream, t = fn(os.path.join(setdir, rec_name + ".wav"), work)
        except (subprocess.TimeoutExpired, ValueError, OSError, EOFError) as e:
            print("  %s %s: %s" % (rec_name, method, e), file=sys.stderr)
            stream, t = b"", 0.0
        shutil.rmtree(work, ignore_errors=True)
        return rec_name, method, score(stream, truth[rec_name]), t

    t_all = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as ex:
        futs = [ex.submit(job, m["name"], meth, fn) for m in manifest for meth, fn in methods]
        for fut in concurrent.futures.as_completed(futs):
            rec, meth, res, t = fut.result()
            results[(rec, meth)] = res
            seconds[meth] = seconds.get(meth, 0.0) + t
    wall = time.perf_counter() - t_all
    shutil.rmtree(work_root, ignore_errors=True)

    names = [m for m, _ in methods]
    cols = names + ["ours", "mm pooled"]

    if args.detail:
        print("%-5s %-28s %-40s %6s " % ("rec", "class", "strength", "blocks") + " ".join("%8s" % c for c in names))
        for m in manifest:
            print("%-5s %-28s %-40s %6d " % (m["name"], m["class"][:28], m["strength"][:40], len(truth[m["name"]]))
                  + " ".join("%8d" % len(results[(m["name"], c)][0]) for c in names))
        print()

    def pooled(rec, group):
        found = set()
        for meth in group:
            found |= results[(rec, meth)][0]
        return found

    classes = []
    for m in manifest:
        if m["class"] not in classes:
            classes.append(m["class"])
    width = max(len(c) for c in classes + ["total"])
    head = "%-*s %6s " % (width, "class", "blocks") + " ".join("%8s" % c for c in cols)
    print("Whole blocks recovered (of the truth's blocks):")
    print(head)
    totals = {c: 0 for c in cols}
    totals["blocks"] = 0
    for cls in classes:
        recs = [m["name"] for m in manifest if m["class"] == cls]
        row = {"blocks": sum(len(truth[r]) for r in recs)}
        for meth in names:
            row[meth] = sum(len(results[(r, meth)][0]) for r in recs)
        row["ours"] = sum(len(pooled(r, ours)) for r in recs)
        row["mm pooled"] = sum(len(pooled(r, mms)) for r in recs)
        for k in row:
            totals[k] += row[k]
        print("%-*s %6d " % (width, cls, row["blocks"]) + " ".join("%8d" % row[c] for c in cols))
    print("%-*s %6d " % (width, "total", totals["blocks"]) + " ".join("%8d" % totals[c] for c in cols))

    # Against the ceiling: each method's blocks as a part of the genie's
    # error-free blocks (and of those it would mend with a two-flip repair).
    gcols = [c for c in ("demod", "rescue", "ours") if c in cols]
    print("\nAgainst the genie (blocks, and as a fraction of the genie's error-free / repairable blocks):")
    print("%-*s %6s %7s %7s " % (width, "class", "blocks", "genie", "genie+r")
          + " ".join("%17s" % c for c in gcols))
    gt = {"blocks": 0, "genie": 0, "genie+r": 0}
    gt.update({c: 0 for c in gcols})

    def frac(a, b):
        return "%4.0f%%" % (100.0 * a / b) if b else "   - "

    def grow(label, row):
        print("%-*s %6d %7d %7d " % (width, label, row["blocks"], row["genie"], row["genie+r"])
              + " ".join("%5d %s %s" % (row[c], frac(row[c], row["genie"]), frac(row[c], row["genie+r"]))
                         for c in gcols))

    for cls in classes:
        recs = [m["name"] for m in manifest if m["class"] == cls]
        row = {"blocks": sum(len(truth[r]) for r in recs),
               "genie": sum(genie[r][0] for r in recs), "genie+r": sum(genie[r][1] for r in recs)}
        for c in gcols:
            row[c] = sum(len(pooled(r, ours) if c == "ours" else results[(r, c)][0]) for r in recs)
        for k in row:
            gt[k] += row[k]
        grow(cls, row)
    grow("total", gt)

    print("\nWrong blocks (CRCs pass, bytes not the truth's block of that name and number):")
    print("%-*s " % (width, "class") + " ".join("%8s" % c for c in names))
    wrong_total = {c: 0 for c in names}
    for cls in classes:
        recs = [m["name"] for m in manifest if m["class"] == cls]
        row = {meth: sum(results[(r, meth)][1] for r in recs) for meth in names}
        for k in row:
            wrong_total[k] += row[k]
        if any(row.values()):
            print("%-*s " % (width, cls) + " ".join("%8d" % row[c] for c in names))
    print("%-*s " % (width, "total") + " ".join("%8d" % wrong_total[c] for c in names))

    # The take sets: what all takes of a tape give together.
    groups = sorted({m["takes"] for m in manifest if m["takes"]})
    if groups:
        print("\nTake sets (blocks of the tape got back from any of its takes):")
        for g in groups:
            recs = [m["name"] for m in manifest if m["takes"] == g]
            n = len(truth[recs[0]])
            per = {meth: len(set().union(*(results[(r, meth)][0] for r in recs))) for meth in names}
            line = "  %s (%d takes, %d blocks): " % (g, len(recs), n) + ", ".join(
                "%s %d" % (k, v) for k, v in per.items())
            if rescue:
                # The rescue command's own use: every take of the tape in one run.
                work = tempfile.mkdtemp(prefix="tw_accuracy_takes_")
                run([rescue] + [os.path.join(setdir, r + ".wav") for r in recs] + ["-o", os.path.join(work, "r")],
                    work)
                uef = os.path.join(work, "r.uef")
                found, wrong = score(uef_stream(uef) if os.path.exists(uef) else b"", truth[recs[0]])
                line += "; rescue of all takes together %d (%d wrong)" % (len(found), wrong)
                shutil.rmtree(work, ignore_errors=True)
            print(line)
    print("\nDecoding time, summed over the set's %d recordings: " % len(manifest)
          + ", ".join("%s %.1f s" % (k, seconds.get(k, 0.0)) for k in names)
          + "; wall %.1f s with %d jobs" % (wall, args.jobs))
    for n in notes:
        print("Note: " + n)


if __name__ == "__main__":
    main()
