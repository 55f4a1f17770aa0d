// Several arbitrary recordings' contents merged: the input is cut at
// "\n--\n" into parts; a part that reads as a tape image (FREXO, FREXOZ,
// CSW) is that image's stream, any other is taken as raw events (four
// bytes each: kind, value, soft value, length). The merged tape must hold
// no block called good or repaired whose checks fail.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/tarnwick-rescue/rescue_report.h"
#include "audio/audio.h"
#include "common/tones.h"
#include "rescue/candidates.h"
#include "rescue/match.h"
#include "rescue/output_files.h"
#include "rescue/tape_link.h"

namespace {

void raw_stream(const uint8_t* d, size_t n, tw_tape_stream_t* s) {
  s->rate = 44100;
  double pos = 0;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    tw_tape_event_t e;
    e.kind = static_cast<uint8_t>(d[i] % 4);
    e.value = d[i + 1];
    const float conf = static_cast<float>(static_cast<int8_t>(d[i + 2])) / 16.0f;
    for (int k = 0; k < 8; ++k) e.llr[k] = (e.value >> k & 1) ? conf : -conf;
    e.cycles = d[i + 3];
    e.start = pos;
    pos += 1.0 + d[i + 3] * (e.kind == TW_TAPE_BYTE ? 1.0 : 50.0);
    e.end = pos;
    s->events.push_back(e);
  }
  s->duration = pos;
}

// The rescue merges what its passes decoded from recordings, and no
// recording is longer than the audio reader takes; an image declaring
// more tone than that (hours of carrier in a few bytes) is no stream a
// pass can give, and would only make the outputs slow to build.
bool fits_a_recording(const tw_tape_stream_t& s) {
  const double rate = s.rate > 0 ? s.rate : 44100;
  double frames = 0;
  for (const tw_tape_event_t& e : s.events) {
    if (e.kind == TW_TAPE_CARRIER) frames += static_cast<double>(e.cycles) * rate / TW_TONE1_HZ_D;
    if (e.kind == TW_TAPE_JUNK) frames += static_cast<double>(e.cycles) * rate / TW_TONE0_HZ_D;
  }
  return frames <= static_cast<double>(TW_FRAMES_MAX) &&
         s.duration <= static_cast<double>(TW_FRAMES_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t p = 0;;) {
    size_t q = all.find("\n--\n", p);
    parts.push_back(all.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos || parts.size() == 4) break;
    p = q + 4;
  }
  tr_result r;
  for (size_t i = 0; i < parts.size(); ++i) {
    tr_recording rec;
    rec.label = "part" + std::to_string(i);
    rec.rate = rec.native_rate = 44100;
    r.recordings.push_back(rec);
    tr_pass_run run;
    run.recording = static_cast<int>(i);
    const auto* d = reinterpret_cast<const uint8_t*>(parts[i].data());
    std::string err;
    if (!tr_stream_from_image(d, parts[i].size(), &run.stream, &err))
      raw_stream(d, parts[i].size(), &run.stream);
    if (!fits_a_recording(run.stream)) return 0;
    // The same stream as a second pass, its soft values halved, so that
    // votes and sums meet equal and near-equal copies.
    tr_pass_run twin = run;
    twin.pass = 1;
    for (tw_tape_event_t& e : twin.stream.events)
      for (float& l : e.llr) l *= 0.5f;
    r.runs.push_back(std::move(run));
    r.runs.push_back(std::move(twin));
  }
  for (const tr_pass_run& run : r.runs) tr_candidates_of(run, &r.candidates);
  tr_match(&r, (size & 1) == 0);
  tr_count_passes(&r);
  for (const tr_block& b : r.blocks) {
    if (b.state != tr_state::good && b.state != tr_state::repaired) continue;
    const tw_tape_header_t h = tw_tape_parse_header(b.bytes.data(), b.bytes.size());
    const bool data_ok = h.header_complete && h.data_complete && h.data_ok;
    if (!data_ok || (b.state == tr_state::good && !h.header_ok) || b.p_wrong >= 1e-3) {
      std::fprintf(stderr, "block %u called %s fails its checks\n", b.header.number,
                   tr_state_name(b.state));
      __builtin_trap();
    }
  }
  tr_tape_out t = tr_assemble(r, size & 2);
  std::vector<uint8_t> img;
  std::string err;
  tr_build_uef(t, &img, &err);
  tr_build_csw(t, &img, &err);
  (void)tr_frexo_text(t);
  (void)tr_report_json(r, tr_outputs{});
  return 0;
}
