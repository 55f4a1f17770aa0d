#!/usr/bin/env python3
"""Files of a tape in order: tarnwick-rescue on generated multi-file tapes.

Every tape is two to five cassette files, their names and load addresses
drawn from a few (so names repeat, as on commercial tapes), with white
noise and some dropouts; each is rendered twice (other noise, the second
take starting up to 3 s later). For each build given: the truth's blocks
found in the UEF in tape order (longest common subsequence), UEF blocks
that are not (out of order, repeated or wrong), exit 0 counts, and exit 0
while blocks are lacking (must be 0). One take, then both.

    bench/rescue_files_bench.py [--tapes N] BUILD_DIR [BUILD_DIR...]
"""
import argparse
import gzip
import json
import os
import random
import shutil
import subprocess
import tempfile
import wave


def piece(tapegen, work, tag, name, load, data, seed, opts):
    bf = os.path.join(work, tag + ".bin")
    with open(bf, "wb") as f:
        f.write(data)
    wav, tj = os.path.join(work, tag + ".wav"), os.path.join(work, tag + ".json")
    subprocess.run([tapegen, "--bytes", bf, "--name", name, "--load", "%x" % load, "--exec", "%x" % load,
                    "--leader", "1.5", "--block-leader", "0.4", "--trail-leader", "0.4", "--pad", "0.3",
                    "--seed", str(seed), "--truth", tj, *opts, wav], check=True, capture_output=True)
    with wave.open(wav) as w:
        frames, rate = w.readframes(w.getnframes()), w.getframerate()
    with open(tj) as f:
        blocks = [bytes.fromhex(b["bytes"]) for b in json.load(f)["blocks"]]
    return frames, rate, blocks


def lcs(a, b):
    d = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
    for i in range(len(a)):
        for j in range(len(b)):
            d[i + 1][j + 1] = d[i][j] + 1 if a[i] == b[j] else max(d[i][j + 1], d[i + 1][j])
    return d[len(a)][len(b)]


def uef_blocks(path):
    if not os.path.exists(path):
        return []
    raw = gzip.open(path).read()
    out, p = [], 12
    while p + 6 <= len(raw):
        cid, ln = raw[p] | raw[p + 1] << 8, int.from_bytes(raw[p + 2:p + 6], "little")
        if cid == 0x0100:
            out.append(raw[p + 6:p + 6 + ln])
        p += 6 + ln
    return out


def write_wav(path, rate, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tapes", type=int, default=16)
    ap.add_argument("builds", nargs="+")
    args = ap.parse_args()
    tapegen = os.path.join(os.path.abspath(args.builds[-1]), "tools", "tapegen", "tw-tapegen")
    rescues = [os.path.join(os.path.abspath(b), "tarnwick-rescue") for b in args.builds]
    work = tempfile.mkdtemp(prefix="tw_rescue_files_")
    totals = {(r, takes): [0, 0, 0, 0, 0] for r in range(len(rescues)) for takes in (1, 2)}
    for t in range(args.tapes):
        rnd = random.Random(t)
        nfiles, noise = rnd.randint(2, 5), rnd.choice([0.2, 0.3, 0.34, 0.37])
        takes, truth, rate = [b"", b""], [], 44100
        for f in range(nfiles):
            name = rnd.choice(["GAME", "GAME", "LOADER", "DATA"])
            load = rnd.choice([0x1900, 0x1900, 0x3000, 0x5800])
            wear = ["--dropouts", "0.3", "--dropout-ms", "40"] if rnd.random() < 0.4 else []
            data = random.Random(100 * t + f).randbytes(rnd.randint(50, 1100))
            for k in range(2):
                frames, rate, blocks = piece(tapegen, work, "p%d_%d" % (f, k), name, load, data,
                                             100 * t + f + 7919 * k, ["--noise", str(noise), *wear])
                takes[k] += frames
            truth += blocks
        a, b = os.path.join(work, "a.wav"), os.path.join(work, "b.wav")
        write_wav(a, rate, takes[0])
        write_wav(b, rate, b"\0\0" * int(rate * rnd.random() * 3) + takes[1])
        line = "tape %2d: %d files, %2d blocks, noise %.2f:" % (t, nfiles, len(truth), noise)
        for r, rescue in enumerate(rescues):
            for n, recs in ((1, [a]), (2, [a, b])):
                base = os.path.join(work, "out")
                run = subprocess.run([rescue, *recs, "-o", base, "--force", "--quiet", "--no-csw"],
                                     capture_output=True)
                got = uef_blocks(base + ".uef")
                found = lcs(truth, got)
                lacking = run.returncode == 0 and found < len(truth)
                s = totals[(r, n)]
                s[0] += found
                s[1] += len(got) - found
                s[2] += run.returncode == 0
                s[3] += lacking
                s[4] += len(truth)
                line += "  [%d] %d take%s %d%s" % (r + 1, n, "s" if n > 1 else "", found,
                                                  " EXIT 0 LACKING" if lacking else "")
                for ext in (".uef", ".json"):
                    if os.path.exists(base + ext):
                        os.remove(base + ext)
        print(line, flush=True)
    shutil.rmtree(work, ignore_errors=True)
    for (r, n), s in sorted(totals.items()):
        print("[%d] %s, %d take%s: %d of %d blocks in order, %d not, exit 0 %d times, exit 0 with blocks "
              "lacking %d" % (r + 1, args.builds[r], n, "s" if n > 1 else "", s[0], s[4], s[1], s[2], s[3]))


if __name__ == "__main__":
    main()
