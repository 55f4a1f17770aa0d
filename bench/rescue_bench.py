#!/usr/bin/env python3
"""Accuracy of tarnwick-rescue on a set of generated worn tapes.

For every tape: the blocks each pass reads good on its own, all passes'
good blocks pooled (no repair), the rescue's whole blocks (good +
repaired), and the blocks it called good or repaired that differ from what
was recorded (must be 0). Also a set of tapes recorded twice with dropouts
in different places.

  bench/rescue_bench.py [BUILD_DIR] [--passes LIST]   (default: the default passes)
"""
import gzip, json, os, random, subprocess, sys, tempfile

from tape_bytes import file_blocks, uef_data

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
argv = sys.argv[1:]
passes = "demod,pll,freq"
if "--passes" in argv:
    k = argv.index("--passes")
    passes = argv[k + 1]
    del argv[k:k + 2]
build = os.path.abspath(argv[0]) if argv else os.path.join(here, "build", "release")
rescue = os.path.join(build, "tarnwick-rescue")
tapegen = os.path.join(build, "tools", "tapegen", "tw-tapegen")

def uef_blocks(path):
    return uef_data(gzip.open(path).read())

def run(recs, base, extra):
    for ext in (".uef", ".json"):
        if os.path.exists(base + ext):
            os.remove(base + ext)
    r = subprocess.run([rescue, *recs, "-o", base, "--force", "--quiet", "--no-csw", "--passes", passes, *extra],
                       capture_output=True)
    with open(base + ".json") as f:
        return json.load(f)

def wrong_blocks(report, uef, truth):
    wrong = 0
    data = uef_blocks(uef) if os.path.exists(uef) else b""
    expected = set(truth)
    p = 0
    while p < len(data):
        # Walk the UEF's blocks by their own headers.
        end = data.index(b"\0", p + 1)
        hl = end + 1 + 17 + 2 - p
        ln = int.from_bytes(data[end + 11:end + 13], "little")
        total = hl + ln + (2 if ln else 0)
        if data[p:p + total] not in expected:
            wrong += 1
        p += total
    return wrong

def measure(label, recs, truth, work):
    base = os.path.join(work, "out")
    plain = run(recs, base, ["--no-repair"])
    best = max([p["good_blocks"] for p in plain["passes"]] + [0])
    if len(recs) > 1:
        # The best single pass over a single take.
        best = max(max([p["good_blocks"] for p in run([r], base, ["--no-repair"])["passes"]] + [0]) for r in recs)
    pooled = plain["summary"]["good"]
    plain = run(recs, base, ["--no-repair"])
    pooled = plain["summary"]["good"]
    full = run(recs, base, [])
    whole = full["summary"]["good"] + full["summary"]["repaired"]
    wrong = wrong_blocks(full, base + ".uef", truth)
    per = {p["name"]: (p["good_blocks"], p["only_this_pass"]) for p in full["passes"]}
    return best, pooled, whole, full["summary"]["repaired"], wrong, per, full["summary"]["seconds"]

def gen(path, data, opts, seed):
    with open(path + ".bin", "wb") as f:
        f.write(data)
    subprocess.run([tapegen, "--bytes", path + ".bin", "--name", "WORN", "--leader", "2", "--seed", str(seed),
                    *opts, path], check=True, capture_output=True)

WORN = [
    ["--noise", "0.3"], ["--noise", "0.35"], ["--noise", "0.38"], ["--noise", "0.3", "--wow", "0.03"],
    ["--noise", "0.25", "--speed", "1.06"], ["--noise", "0.25", "--speed", "0.95"],
    ["--noise", "0.25", "--phase", "90"], ["--noise", "0.28", "--phase", "180"],
    ["--noise", "0.2", "--lowpass", "1800"], ["--noise", "0.15", "--lowpass", "1500"],
    ["--noise", "0.3", "--wow", "0.05", "--wow-hz", "2"], ["--noise", "0.32", "--invert"],
    ["--noise", "0.15", "--dropouts", "0.4", "--dropout-ms", "30"], ["--band-noise", "0.2", "--flutter", "0.01"],
    ["--azimuth", "4", "--noise", "0.2"], ["--treble-loss", "8", "--noise", "0.15"],
    ["--clicks", "5", "--noise", "0.2"], ["--crackle", "200", "--noise", "0.1"],
    ["--drift", "0.04", "--noise", "0.2"], ["--steps", "0.03", "--noise", "0.2"],
    ["--swing", "6", "--noise", "0.2"], ["--clip", "0.5", "--noise", "0.22"],
]

def main():
    for tool in (rescue, tapegen):
        if not os.access(tool, os.X_OK):
            sys.exit("missing %s (build it first)" % tool)
    rng = random.Random(16)
    tot = dict(blocks=0, best=0, pooled=0, whole=0, repaired=0, wrong=0)
    per_pass = {}
    with tempfile.TemporaryDirectory(prefix="tw_rescue_bench.") as work:
        print("%-44s %6s %5s %6s %6s %8s %5s" % ("tape", "blocks", "best", "pooled", "rescue", "repaired", "wrong"))
        sets = [("worn " + " ".join(o), [o]) for o in WORN]
        # Two or three takes of one tape, each worn in places of its own.
        for k in range(6):
            n = 2 + k % 2
            sets.append(("%d takes, dropouts, wear seed %d" % (n, k),
                         [["--noise", "0.15", "--dropouts", "0.4", "--dropout-ms", "40", "--wear-seed",
                           str(10 * k + t + 1)] for t in range(n)]))
        for i, (label, takes) in enumerate(sets):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1500, 3500)))
            truth = file_blocks("WORN", data)
            recs = []
            for t, opts in enumerate(takes):
                path = os.path.join(work, "t%d_%d.wav" % (i, t))
                gen(path, data, opts, seed=100 * i + t + 1)
                recs.append(path)
            best, pooled, whole, rep, wrong, per, secs = measure(label, recs, truth, work)
            print("%-44s %6d %5d %6d %6d %8d %5d" % (label, len(truth), best, pooled, whole, rep, wrong))
            for name, (g, only) in per.items():
                a = per_pass.setdefault(name, [0, 0])
                a[0] += g
                a[1] += only
            for k, v in (("blocks", len(truth)), ("best", best), ("pooled", pooled), ("whole", whole),
                         ("repaired", rep), ("wrong", wrong)):
                tot[k] += v
    print("%-44s %6d %5d %6d %6d %8d %5d" % ("total", tot["blocks"], tot["best"], tot["pooled"], tot["whole"],
                                              tot["repaired"], tot["wrong"]))
    print("per pass (blocks read good, of them by no other pass):")
    for name, (g, only) in per_pass.items():
        print("  %-10s %4d %4d" % (name, g, only))

if __name__ == "__main__":
    main()
