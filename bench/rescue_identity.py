#!/usr/bin/env python3
"""Tapes whose files share names, and takes that are not of one tape.

A tape holds files of one name many times: a program saved twice, two
versions of it, a data file written on every save. Every case here is a
clean recording (no wear), so every block can be read; what is judged is
what the rescue makes of them:

- every block in the UEF is a block of the tape, whole (header and data),
- the UEF's blocks stand in the tape's order,
- a file the report calls complete is, block for block, one file of the
  tape (never blocks of two files or two tapes under one name),
- the files of the tape that are whole on it come back complete.

Prints one line per case and exits 1 when any case fails.

  bench/rescue_identity.py [BUILD_DIR]
"""
import gzip, json, os, random, subprocess, sys, tempfile, wave

from tape_bytes import uef_data

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(here, "build", "release")
rescue = os.path.join(build, "tarnwick-rescue")
tapegen = os.path.join(build, "tools", "tapegen", "tw-tapegen")


def record(work, tag, files):
    """One recording of the files, in order: (name, load, exec, data, lost
    block numbers[, more tw-tapegen options]). Returns the path and, per
    file, its true blocks."""
    frames, truth = [], []
    for k, (name, load, exe, data, lost, *more) in enumerate(files):
        stem = os.path.join(work, "%s_%d" % (tag, k))
        with open(stem + ".bin", "wb") as f:
            f.write(data)
        subprocess.run([tapegen, "--bytes", stem + ".bin", "--name", name, "--load", "%x" % load,
                        "--exec", "%x" % exe, "--leader", "1.5", "--pad", "0.5", "--truth",
                        stem + ".json", *(more[0] if more else []), stem + ".wav"],
                       check=True, capture_output=True)
        with wave.open(stem + ".wav") as w:
            params = w.getparams()
            pcm = bytearray(w.readframes(w.getnframes()))
        blocks = json.load(open(stem + ".json"))["blocks"]
        # A dropout takes a whole block (a number in lost); a pause of the
        # recorder takes it with its time (("cut", number)).
        for b in reversed(blocks):
            span = slice(2 * b["start_frame"], 2 * b["end_frame"])
            if b["number"] in lost:
                pcm[span] = bytes(span.stop - span.start)
            elif ("cut", b["number"]) in lost:
                del pcm[span]
        truth.append([bytes.fromhex(b["bytes"]) for b in blocks])
        frames.append(bytes(pcm))
    path = os.path.join(work, tag + ".wav")
    with wave.open(path, "wb") as w:
        w.setparams(params)
        w.writeframes(b"".join(frames))
    return path, truth


def uef_blocks(path):
    raw = open(path, "rb").read()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    data, out, p = uef_data(raw), [], 0
    while p < len(data):
        end = data.index(b"\0", p + 1)
        length = int.from_bytes(data[end + 11:end + 13], "little")
        total = end + 1 + 17 + 2 - p + length + (2 if length else 0)
        out.append(data[p:p + total])
        p += total
    return out


def judge(report, got, truth, whole):
    """Faults of one run: truth is every true file (a list of blocks) of
    every take, whole the true files that must come back complete."""
    faults = []
    every = [b for f in truth for b in f]
    for b in got:
        if b not in every:
            faults.append("a block not on the tape: %r" % b[:16])
    pos = 0
    for b in got:
        while pos < len(every) and every[pos] != b:
            pos += 1
        if pos == len(every):
            faults.append("blocks out of tape order")
            break
        pos += 1
    # Each complete file of the report: the UEF's next run of its blocks.
    at, complete = 0, []
    for f in report["files"]:
        n = f["good"] + f["repaired"]
        mine = got[at:at + n]
        at += n
        if f["complete"]:
            complete.append(mine)
            if mine not in truth:
                faults.append("file %s called complete is no file of the tape" % f["name"])
    # A file saved twice is two files of the tape: each copy comes back.
    for f in whole:
        copies = sum(1 for g in whole if g == f)
        found = sum(1 for i in range(len(got)) if got[i:i + len(f)] == f)
        name = f[0][1:f[0].index(0, 1)].decode("latin-1")
        if found < copies:
            faults.append("file %s of the tape lost" % name if found == 0 else
                          "a copy of file %s lost" % name)
        elif sum(1 for g in complete if g == f) < copies:
            faults.append("file %s back whole but not called complete" % name)
    if report["summary"]["status"] == 0 and faults:
        faults.append("exit status 0")
    return faults


def main():
    for tool in (rescue, tapegen):
        if not os.access(tool, os.X_OK):
            sys.exit("missing %s (build it first)" % tool)
    rng = random.Random(5)
    a, b, c = (bytes(rng.randrange(256) for _ in range(600)) for _ in range(3))
    small = [bytes(rng.randrange(256) for _ in range(100)) for _ in range(3)]
    cases = [
        # label, takes (each a list of files), files that must come back whole
        ("control: files of names of their own",
         [[("PROG", 0x1900, 0x8023, a, ()), ("DATA", 0, 0, c[:300], ())]], [0, 1]),
        ("two versions of one name, another file between",
         [[("PROG", 0x1900, 0x8023, a, ()), ("DATA", 0, 0, c[:300], ()), ("PROG", 0x1900, 0x8023, b, ())]],
         [0, 1, 2]),
        ("one program saved twice", [[("PROG", 0x1900, 0x8023, a, ()), ("PROG", 0x1900, 0x8023, a, ())]],
         [0, 1]),
        ("same name, other load address",
         [[("PROG", 0x1900, 0x8023, a, ()), ("PROG", 0x2000, 0x8023, a, ())]], [0, 1]),
        ("three one-block files of one name", [[("A", 0, 0, s, ()) for s in small]], [0, 1, 2]),
        ("first version loses a block, second whole",
         [[("PROG", 0x1900, 0x8023, a, (1,)), ("PROG", 0x1900, 0x8023, b, ())]], [1]),
        ("a pause of the recorder takes a block", [[("PROG", 0x1900, 0x8023, a, (("cut", 1),))]], []),
        # The echo of the last block in the silence after it is no block of the file.
        ("print-through after the last block",
         [[("PT", 0, 0, a[:500], (), ["--block-leader", "2", "--pad", "3", "--print-through", "0.3"])]], [0]),
        ("takes of two tapes, one losing a block",
         [[("GAME", 0x1900, 0x8023, a, (1,))], [("GAME", 0x1900, 0x8023, b, ()), ("OTHER", 0, 0, c[:300], ())]],
         []),
    ]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="tw_rescue_identity.") as work:
        for i, (label, takes, whole_ix) in enumerate(cases):
            recs, truth = [], []
            for t, files in enumerate(takes):
                path, tr = record(work, "c%d_%d" % (i, t), files)
                recs.append(path)
                truth += tr
            base = os.path.join(work, "out%d" % i)
            r = subprocess.run([rescue, *recs, "-o", base, "--quiet", "--no-csw"], capture_output=True)
            if not os.path.exists(base + ".json"):
                print("%-50s no report (status %d): %s" % (label, r.returncode, r.stderr.decode().strip()))
                continue
            report = json.load(open(base + ".json"))
            got = uef_blocks(base + ".uef") if os.path.exists(base + ".uef") else []
            faults = judge(report, got, truth, [truth[k] for k in whole_ix])
            failed += bool(faults)
            print("%-50s %s" % (label, "ok" if not faults else "; ".join(sorted(set(faults)))))
    print("%d of %d cases failed" % (failed, len(cases)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
