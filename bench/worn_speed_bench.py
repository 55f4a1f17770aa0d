#!/usr/bin/env python3
"""CPU of tarnwick-rescue beside minimodem's on worn renderings of multi-part tapes.

    bench/worn_speed_bench.py [BUILD_DIR]

Each tape is a few cassette files of seeded random bytes, written as a UEF
and rendered by MAME's castool (convert bbc, a 4800 Hz square wave, each
sample held to 48000 Hz), then worn with sox: white noise, a dull head
(low-pass) and a resampling. For every recording: the
rescue's CPU time (user + system, default options) and minimodem's
(--rx -q -f FILE -M 2400 -S 1200 1200), their ratio, and the blocks the
rescue brought back whole and wrong against the tape (every header field
and the data, in tape order). Prints the worst ratio as well as the median.

Environment: TW_WORN_REPEATS (default 1; the median CPU of the repeats).
"""
import gzip
import os
import random
import statistics
import subprocess
import sys
import tempfile
import wave

from tape_bytes import file_blocks, uef_data

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(here, "build", "release")
rescue = os.path.join(build, "tarnwick-rescue")
repeats = int(os.environ.get("TW_WORN_REPEATS", "1"))

# (tape seed, files as (name, length in bytes))
TAPES = [
    (1, [("LOADER", 600), ("SCREEN", 5000), ("GAME", 14000)]),
    (2, [("INTRO", 2300), ("PART1", 9000), ("PART2", 9000), ("PART3", 9000)]),
    (3, [("A", 300), ("B", 300), ("C", 7000), ("D", 1200), ("E", 20000)]),
]
# (label, sox effects after the noise is mixed in, noise amplitude)
WEAR = [
    ("clean 48k", ["rate", "48000"], 0.0),
    ("hiss 0.1, 22.05k", ["lowpass", "6000", "rate", "22050"], 0.1),
    ("hiss 0.25, dull, 32k", ["lowpass", "3000", "rate", "32000"], 0.25),
    ("hiss 0.4, dull, 44.1k", ["lowpass", "2200", "rate", "44100"], 0.4),
    ("hiss 0.6, 48k", ["rate", "48000"], 0.6),
    ("hiss 1.2, dull, 44.1k", ["lowpass", "2000", "rate", "44100"], 1.2),
    ("hiss 2.0, dull, 48k", ["lowpass", "2600", "rate", "48000"], 2.0),
]


def chunk(cid, body):
    return cid.to_bytes(2, "little") + len(body).to_bytes(4, "little") + body


def write_uef(path, files):
    """Leader, blocks with short carriers between them, a gap between files."""
    raw = bytearray(b"UEF File!\0" + bytes([10, 0]))
    for k, blocks in enumerate(files):
        if k:
            raw += chunk(0x0112, (2400 * 2).to_bytes(2, "little"))  # 2 s of silence
        raw += chunk(0x0110, (2400 * 5).to_bytes(2, "little"))  # 5 s leader
        for i, b in enumerate(blocks):
            if i:
                raw += chunk(0x0110, (2400 * 6 // 10).to_bytes(2, "little"))
            raw += chunk(0x0100, b)
        raw += chunk(0x0110, (2400 * 6 // 10).to_bytes(2, "little"))
    with open(path, "wb") as f:  # castool reads it unpacked
        f.write(bytes(raw))


def hold(src, dst, factor):
    """castool's square wave at factor times its rate, each sample held:
    still square (a resampler would take the 2400 Hz tone, which lies on
    castool's Nyquist limit, away)."""
    with wave.open(src, "rb") as r:
        params = r.getparams()
        frames = r.readframes(params.nframes)
    width = params.sampwidth * params.nchannels
    out = b"".join(frames[i:i + width] * factor for i in range(0, len(frames), width))
    with wave.open(dst, "wb") as w:
        w.setparams(params)
        w.setframerate(params.framerate * factor)
        w.writeframes(out)


def cpu_of(cmd, work):
    times = os.path.join(work, "time.txt")
    subprocess.run(["/usr/bin/time", "-f", "%U %S", "-o", times, *cmd],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(times) as f:
        u, s = f.read().split()[-2:]
    return float(u) + float(s)


def judge(uef, truth):
    """(whole, wrong, in order) of the rescue's blocks against the tape's."""
    if not os.path.exists(uef):
        return 0, 0, True
    data = uef_data(gzip.open(uef).read())
    index = {b: i for i, b in enumerate(truth)}
    whole = wrong = 0
    last, order = -1, True
    p = 0
    while p < len(data):
        end = data.index(b"\0", p + 1)
        ln = int.from_bytes(data[end + 11:end + 13], "little")
        total = end + 1 + 17 + 2 - p + ln + (2 if ln else 0)
        blk = data[p:p + total]
        if blk in index:
            whole += 1
            order &= index[blk] > last
            last = index[blk]
        else:
            wrong += 1
        p += total
    return whole, wrong, order


def main():
    for tool in ("castool", "sox", "minimodem"):
        if subprocess.run(["which", tool], capture_output=True).returncode:
            sys.exit(f"needs {tool}")
    work = tempfile.mkdtemp(prefix="tw_worn_speed.")
    rows = []
    for seed, spec in TAPES:
        rnd = random.Random(seed)
        files, truth = [], []
        for name, length in spec:
            data = bytes(rnd.getrandbits(8) for _ in range(length))
            blocks = file_blocks(name, data, rnd.getrandbits(16), rnd.getrandbits(16))
            files.append(blocks)
            truth += blocks
        uef = os.path.join(work, f"tape{seed}.uef")
        clean = os.path.join(work, f"tape{seed}.wav")
        write_uef(uef, files)
        square = os.path.join(work, f"tape{seed}_4800.wav")
        subprocess.run(["castool", "convert", "bbc", uef, square], check=True, capture_output=True)
        hold(square, clean, 10)
        for w, (label, effects, noise) in enumerate(WEAR):
            wav = os.path.join(work, f"tape{seed}_{w}.wav")
            if noise > 0:
                noisy = f"|sox {clean} -p synth whitenoise vol {noise}"
                cmd = ["sox", "-m", "-v", "0.5", clean, "-v", "1", noisy, "-b", "16", wav, *effects]
            else:
                cmd = ["sox", "-v", "0.5", clean, "-b", "16", wav, *effects]
            subprocess.run(cmd, check=True, capture_output=True)
            out = os.path.join(work, "out")
            t_r, t_m = [], []
            for _ in range(repeats):
                t_m.append(cpu_of(["minimodem", "--rx", "-q", "-f", wav, "-M", "2400", "-S", "1200", "1200"], work))
                t_r.append(cpu_of([rescue, wav, "-o", out, "--force", "--quiet"], work))
            whole, wrong, order = judge(out + ".uef", truth)
            rm, rr = statistics.median(t_m), statistics.median(t_r)
            rows.append((rr / rm if rm > 0 else float("inf"), seed, label, rr, rm, whole, len(truth), wrong, order))
            print(f"  tape {seed} {label:24} rescue {rr:6.2f} s  minimodem {rm:6.2f} s  "
                  f"ratio {rr / rm:5.2f}  whole {whole}/{len(truth)}  wrong {wrong}"
                  f"{'' if order else '  OUT OF ORDER'}", flush=True)
    ratios = sorted(r[0] for r in rows)
    worst = max(rows)
    print()
    print(f"recordings: {len(rows)}; rescue CPU / minimodem CPU: median {statistics.median(ratios):.2f}, "
          f"worst {worst[0]:.2f} (tape {worst[1]}, {worst[2]}: {worst[3]:.2f} s against {worst[4]:.2f} s)")
    print(f"blocks whole: {sum(r[5] for r in rows)}/{sum(r[6] for r in rows)}; "
          f"wrong: {sum(r[7] for r in rows)}; out of order: {sum(not r[8] for r in rows)}")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
