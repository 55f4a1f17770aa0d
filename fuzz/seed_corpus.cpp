// Writes the seed recordings for the decoding fuzz targets: a few thousand
// samples of leader, a few bytes and silence, at every legal rate, as
// 16-bit and float WAV, stereo, and FLAC.
//   fuzz_seed_corpus <dir> [short]   ("short": the subset for pll/walk)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tapegen/tapegen.h"

namespace {

tw_tape_spec tiny_tape(int rate) {
  tw_tape_spec spec;
  spec.rate = rate;
  spec.noise = 0.002;
  spec.segments = {tw_seg_silence(0.004), tw_seg_leader(0.02), tw_seg_data({0x2A, 0x55, 0xC3}),
                   tw_seg_leader(0.01), tw_seg_silence(0.008)};
  return spec;
}

int write(const tw_tape_spec& spec, const std::string& path) {
  std::string err;
  if (tw_tapegen_write_file(spec, path, &err) != 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_seed_corpus <dir> [short]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool short_set = argc > 2 && std::strcmp(argv[2], "short") == 0;
  int bad = 0;
  for (int rate : {22050, 44100, 48000}) {
    tw_tape_spec spec = tiny_tape(rate);
    const std::string r = std::to_string(rate);
    bad += write(spec, dir + "/wav16_" + r + ".wav");
    if (short_set && rate != 44100) continue;
    spec.format = tw_tape_format::wav_float;
    bad += write(spec, dir + "/float_" + r + ".wav");
  }
  if (!short_set) {
    tw_tape_spec spec = tiny_tape(44100);
    spec.channel = tw_tape_channel::left;
    bad += write(spec, dir + "/stereo_44100.wav");
    spec = tiny_tape(48000);
    spec.format = tw_tape_format::flac;
    bad += write(spec, dir + "/flac_48000.flac");
    spec = tiny_tape(44100);
    spec.phase_deg = 90;
    spec.inverted = true;
    spec.speed = 1.05;
    bad += write(spec, dir + "/wav16_44100_fast.wav");
  } else {
    tw_tape_spec spec = tiny_tape(44100);
    spec.phase_deg = 180;
    bad += write(spec, dir + "/wav16_44100_phase180.wav");
  }
  return bad ? 1 : 0;
}
