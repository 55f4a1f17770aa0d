#!/usr/bin/env python3
"""Writes the worn-tape set: recordings made by tw-tapegen, each with its truth.

    bench/worn_set.py TW_TAPEGEN OUTDIR

Every recording is one cassette file of a few blocks of random bytes (seeded,
so the set is the same on every machine). For each impairment there are
several strengths, from easy to near what no decoder can read; the take sets
are one tape recorded three times with the damage in other places (for the
rescue command). OUTDIR gets NAME.wav, NAME.truth.json, NAME.genie.json (what a receiver given
the true bit timing and the clean waveforms decides, per block) and
manifest.json (class, strength, take set of every recording).
"""
import json
import os
import random
import subprocess
import sys

# (class, strength label, tapegen options). Tones at amplitude 0.5 have an
# rms of 0.354: in-band noise of 0.089, 0.177 and 0.25 is 12, 6 and 3 dB SNR.
SET = [
    ("clean", "44100", []),
    ("clean", "22050 slow inverted", ["--rate", "22050", "--speed", "0.9", "--invert", "--phase", "90"]),
    ("clean", "48000 fast", ["--rate", "48000", "--speed", "1.1", "--phase", "270"]),
    ("in-band hiss", "12 dB", ["--band-noise", "0.089"]),
    ("in-band hiss", "6 dB", ["--band-noise", "0.177"]),
    ("in-band hiss", "3 dB", ["--band-noise", "0.25"]),
    ("clicks", "2/s", ["--clicks", "2"]),
    ("clicks", "10/s", ["--clicks", "10", "--click-level", "1.0"]),
    ("crackle", "300/s", ["--crackle", "300", "--crackle-level", "0.2"]),
    ("crackle", "1500/s", ["--crackle", "1500", "--crackle-level", "0.3"]),
    ("crackle", "4000/s", ["--crackle", "4000", "--crackle-level", "0.45"]),
    ("drift", "3 %", ["--drift", "0.03", "--drift-period", "8"]),
    ("drift", "8 %", ["--drift", "0.08", "--drift-period", "5", "--speed", "1.04"]),
    ("speed steps", "3 %", ["--steps", "0.03", "--step-every", "3"]),
    ("speed steps", "6 %", ["--steps", "0.06", "--step-every", "1.5"]),
    ("speed steps", "10 %", ["--steps", "0.10", "--step-every", "0.8"]),
    ("wow and flutter", "mild", ["--wow", "0.01", "--wow-hz", "0.5", "--flutter", "0.003"]),
    ("wow and flutter", "strong", ["--wow", "0.03", "--wow-hz", "0.8", "--flutter", "0.01"]),
    ("wow and flutter", "severe", ["--wow", "0.05", "--wow-hz", "1.5", "--flutter", "0.02", "--flutter-hz", "18"]),
    ("azimuth", "2 sections", ["--azimuth", "2"]),
    ("azimuth", "5 sections", ["--azimuth", "5", "--noise", "0.01"]),
    ("azimuth", "8 sections", ["--azimuth", "8", "--noise", "0.02"]),
    ("treble loss", "6 dB", ["--treble-loss", "6"]),
    ("treble loss", "12 dB", ["--treble-loss", "12", "--noise", "0.005"]),
    ("treble loss", "20 dB", ["--treble-loss", "20", "--noise", "0.005"]),
    ("print-through", "-20 dB", ["--print-through", "0.1"]),
    ("print-through", "-12 dB", ["--print-through", "0.25"]),
    ("print-through", "-7 dB", ["--print-through", "0.45", "--print-shift", "1.2"]),
    ("level swings and dropouts", "6 dB", ["--swing", "6", "--noise", "0.005"]),
    ("level swings and dropouts", "12 dB, 0.3/s", ["--swing", "12", "--swing-hz", "0.5", "--dropouts", "0.3",
                                                   "--dropout-ms", "15", "--noise", "0.005"]),
    ("level swings and dropouts", "18 dB, 1/s", ["--swing", "18", "--swing-hz", "0.7", "--dropouts", "1",
                                                 "--dropout-ms", "30", "--noise", "0.005"]),
    ("quiet 8-bit", "peak 0.03", ["--amplitude", "0.03", "--bits", "8", "--noise", "0.002"]),
    ("quiet 8-bit", "peak 0.015", ["--amplitude", "0.015", "--bits", "8", "--noise", "0.002"]),
    ("quiet 8-bit", "peak 0.008", ["--amplitude", "0.008", "--bits", "8", "--noise", "0.002"]),
    ("asymmetric clipping", "30 %", ["--clip", "0.3"]),
    ("asymmetric clipping", "85 %", ["--clip", "0.85", "--noise", "0.01"]),
    ("square wave", "plain", ["--square"]),
    ("square wave", "dull and noisy", ["--square", "--lowpass", "3000", "--band-noise", "0.12", "--speed", "1.05"]),
    ("stereo delayed", "0.1 ms", ["--stereo-delay", "0.1", "--noise", "0.15", "--other-noise", "0.15"]),
    ("stereo delayed", "0.21 ms", ["--stereo-delay", "0.21", "--noise", "0.25", "--other-noise", "0.25"]),
    ("stereo delayed", "0.42 ms", ["--stereo-delay", "0.42", "--noise", "0.35", "--other-noise", "0.35"]),
    ("mixed", "fast, hiss, azimuth, treble, crackle",
     ["--speed", "1.06", "--band-noise", "0.06", "--azimuth", "2", "--treble-loss", "6", "--crackle", "300"]),
    ("mixed", "steps, swings, dropouts, clicks, print-through",
     ["--steps", "0.04", "--swing", "6", "--dropouts", "0.3", "--clicks", "3", "--print-through", "0.1",
      "--noise", "0.01"]),
    ("mixed", "quiet 8-bit, treble loss, drift, clipping",
     ["--amplitude", "0.04", "--bits", "8", "--treble-loss", "8", "--drift", "0.04", "--clip", "0.3",
      "--noise", "0.003"]),
]

# Take sets: the same tape (same bytes and speed) recorded three times, the
# damage drawn from another wear seed each time.
TAKES = [
    ("takes: dropouts and clicks", ["--dropouts", "0.4", "--dropout-ms", "25", "--clicks", "2", "--noise", "0.01"]),
    ("takes: hiss, crackle, steps", ["--band-noise", "0.12", "--crackle", "400", "--steps", "0.03",
                                     "--step-every", "2"]),
    # Hiss at 5 dB SNR over eight blocks: no take alone reads more than a
    # few, their soft values added give them all.
    ("takes: in-band hiss", ["--band-noise", "0.2"], 2048),
]


def make(tapegen, outdir, name, file_name, opts, data, seed, wear_seed):
    path = os.path.join(outdir, name)
    with open(path + ".bin", "wb") as f:
        f.write(data)
    cmd = [tapegen, "--bytes", path + ".bin", "--name", file_name, "--load", "1900", "--exec", "8023",
           "--leader", "2", "--block-leader", "0.7", "--trail-leader", "0.7", "--pad", "0.3",
           "--seed", str(seed), "--wear-seed", str(wear_seed), "--truth", path + ".truth.json",
           "--genie", path + ".genie.json"]
    subprocess.run(cmd + opts + [path + ".wav"], check=True, stdout=subprocess.DEVNULL)
    os.remove(path + ".bin")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tapegen, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    rnd = random.Random(1515)
    manifest = []
    for i, (cls, strength, opts) in enumerate(SET):
        name = "W%02d" % (i + 1)
        data = bytes(rnd.randrange(256) for _ in range(rnd.choice([600, 700, 768])))
        make(tapegen, outdir, name, name, opts, data, 100 + i, 100 + i)
        manifest.append({"name": name, "class": cls, "strength": strength, "takes": None, "options": opts})
    for k, (cls, opts, *size) in enumerate(TAKES):
        data = bytes(rnd.randrange(256) for _ in range(size[0] if size else 768))
        group = "T%d" % (k + 1)
        for take in range(3):
            # Every take carries the same file name: the same blocks, damaged elsewhere.
            name = group + "abc"[take]
            make(tapegen, outdir, name, group, opts, data, 500 + 10 * k + take, 900 + 10 * k + take)
            manifest.append({"name": name, "class": cls, "strength": "take %d" % (take + 1), "takes": group,
                             "options": opts})
    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
