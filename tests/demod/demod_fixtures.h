// Generated tapes through the demodulator, and how many of their blocks
// came back byte for byte.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "demod/demod.h"
#include "tapegen/tapegen.h"

namespace demod_test {

// Two files of three and two blocks: every byte value, runs of 0x00 and 0xFF.
inline std::vector<tw_tape_file> files() {
  std::vector<uint8_t> a(700), b(300);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = i < 40 ? 0xFF : i < 80 ? 0x00 : static_cast<uint8_t>(i * 13);
  return {tw_tape_file{"FIRST", 0x1900, 0x8023, a}, tw_tape_file{"SECOND", 0x3000, 0x3000, b}};
}

inline std::vector<std::vector<uint8_t>> blocks_of(const std::vector<tw_tape_file>& fs) {
  std::vector<std::vector<uint8_t>> out;
  for (const tw_tape_file& f : fs)
    for (auto& b : tw_tapegen_cassette_blocks(f)) out.push_back(b);
  return out;
}

inline tw_tape_spec tape(int rate = 44100) {
  tw_tape_spec s;
  s.rate = rate;
  tw_cassette_opts o;
  o.first_leader = 1.0;
  o.gap_silence = 0.5;
  s.segments = tw_tapegen_cassette(files(), o);
  return s;
}

// Mono (or stereo) float samples of a tape, an optional change applied.
inline std::vector<float> render(const tw_tape_spec& s,
                                 const std::function<void(std::vector<float>&)>& alter = {}) {
  std::vector<float> x = tw_tapegen_render(s);
  if (alter) alter(x);
  return x;
}

// Runs of bytes with nothing else between them.
inline std::vector<std::vector<uint8_t>> byte_runs(const tw_tape_stream_t& st) {
  std::vector<std::vector<uint8_t>> runs(1);
  for (const tw_tape_event_t& e : st.events) {
    if (e.kind == TW_TAPE_BYTE) {
      runs.back().push_back(e.value);
    } else if (!runs.back().empty()) {
      runs.emplace_back();
    }
  }
  return runs;
}

// Blocks found whole, in order, each inside one run of bytes.
inline int blocks_found(const tw_tape_stream_t& st, const std::vector<std::vector<uint8_t>>& want) {
  const auto runs = byte_runs(st);
  int found = 0;
  for (const auto& w : want)
    for (const auto& r : runs)
      if (r.size() >= w.size() && std::search(r.begin(), r.end(), w.begin(), w.end()) != r.end()) {
        ++found;
        break;
      }
  return found;
}

inline int decode_blocks(const std::vector<float>& x, int channels, int rate,
                         tw_demod_result_t* r = nullptr) {
  tw_demod_result_t local;
  tw_demod_result_t* out = r ? r : &local;
  if (tw_demod_run(x.data(), static_cast<int64_t>(x.size()) / channels, channels, rate, out) != 0)
    return -1;
  return blocks_found(out->stream, blocks_of(files()));
}

}  // namespace demod_test
