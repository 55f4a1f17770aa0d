// tw-tapegen: writes synthetic cassette recordings for testing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tapegen/genie.h"
#include "tapegen/tapegen.h"

namespace {

// Nothing here is generated from the parsing code, so a new option, default or range in main has
// to be entered in this text by hand as well. It goes out whole through fputs, not printf, which
// is why the percent signs stand single.
const char kHelp[] =
    "Usage: tw-tapegen [options] OUTPUT\n"
    "       tw-tapegen --demo OUTPUT\n"
    "\n"
    "Writes a synthetic 1200-baud cassette recording (a 0-bit is one cycle of\n"
    "1201.9 Hz, a 1-bit two cycles of 2403.8 Hz, bytes framed 8N1).\n"
    "\n"
    "What to record:\n"
    "  --demo             a demo tape: a short BASIC-like program and a small data\n"
    "                     file, 44100 Hz mono, a little noise (other options still apply)\n"
    "  --hex HEX          the bytes, in hex (blanks allowed), e.g. \"2A 01 ff\"\n"
    "  --bytes FILE       the bytes, read from FILE\n"
    "  --raw              send the bytes as they are, as one block after a leader;\n"
    "                     otherwise they become a cassette file (name, addresses,\n"
    "                     256-byte blocks with CRCs)\n"
    "  --name NAME        cassette file name, 1..10 characters (default DATA)\n"
    "  --load HEX         load address (default 0)\n"
    "  --exec HEX         execution address (default 0)\n"
    "  --leader S         leader before the first block, seconds (default 5)\n"
    "  --block-leader S   leader between blocks, seconds (default 0.6)\n"
    "  --trail-leader S   leader after the last block, seconds (default 0.6)\n"
    "  --pad S            silence before and after the tape signal, seconds (default 0)\n"
    "  --cut BITS         end the recording after BITS bit times of the last data block\n"
    "\n"
    "Stretches after the file (as real tapes hold them; any number, in the order given,\n"
    "each followed by a leader of --trail-leader seconds):\n"
    "  --stretch F:HEX    bytes in framing F: data bits 7 or 8, parity N, E or O,\n"
    "                     stop bits 1 or 2, and @300 for 300 baud (\"8E1:01 02\",\n"
    "                     \"8N1@300:55\"); 8N1 bytes that form no block are a loader's\n"
    "  --dummy HEX        one dummy byte inside the carrier\n"
    "  --cycles PATTERN   single security cycles: 0 a 1200 Hz cycle, 1 a 2400 Hz one\n"
    "  --zeros N          the sync byte 2A and N zero bytes (20 or more pass a CRC)\n"
    "  --cut-hiss S       seconds of hiss after the cut (default 0)\n"
    "\n"
    "How to record it:\n"
    "  --rate HZ          sample rate (default 44100; any positive rate is written)\n"
    "  --speed F          tape speed factor, scales every frequency (default 1.0)\n"
    "  --phase DEG        sine phase at each cycle start: 0, 90, 180, 270 (default 0)\n"
    "  --invert           inverted polarity\n"
    "  --amplitude A      tone peak, full scale 1 (default 0.5)\n"
    "  --noise L          white noise std dev over the whole tape (default 0)\n"
    "  --hiss L           noise std dev in the silences (default 0)\n"
    "  --seed N           noise seed (default 1); equal options give equal files\n"
    "  --channel C        mono, left or right (stereo with the tape in that channel)\n"
    "  --other-noise L    noise std dev in the other stereo channel (default silence)\n"
    "  --wow D            speed swings by the fraction D (0.02 = 2 %) ...\n"
    "  --wow-hz F         ... F times a second (default 0.5)\n"
    "  --lowpass HZ       second-order low-pass on the tape signal (a dull head)\n"
    "  --format F         wav16 (default), float (32-bit float WAV) or flac\n"
    "  --truth FILE       also write the blocks put on the tape as JSON: per block\n"
    "                     its file name, number, start and end, its bytes in hex, its\n"
    "                     framing and where each of its bits begins; security cycles\n"
    "                     apart\n"
    "  --genie FILE       also write, as JSON, what a receiver given the true bit\n"
    "                     timing and the clean waveforms decides: per block its bit\n"
    "                     errors, and whether a two-flip repair would mend them\n"
    "\n"
    "Wear (each off by default; random effects draw from the wear seed):\n"
    "  --wear-seed N      seed of the wear (default: the noise seed)\n"
    "  --drift D          slow speed drift of +-D (0.03 = 3 %) ...\n"
    "  --drift-period S   ... over S seconds (default 20)\n"
    "  --steps D          sudden speed steps to within +-D ...\n"
    "  --step-every S     ... S seconds apart on average (default 2)\n"
    "  --step-at T        one speed step at T seconds ...\n"
    "  --step-by D        ... by the fraction D (0.05: 5 % faster from then on)\n"
    "  --flutter D        fast irregular speed swings of +-D ...\n"
    "  --flutter-hz F     ... around F Hz (default 12)\n"
    "  --square           square-wave cycles (a digitally made recording)\n"
    "  --print-through L  a copy L times as strong (0.1 = -20 dB) ...\n"
    "  --print-shift S    ... S seconds away on both sides, one turn (default 1.5)\n"
    "  --azimuth N        head azimuth: N all-pass sections bend the phase (1..8)\n"
    "  --treble-loss DB   2400 Hz DB weaker than 1200 Hz\n"
    "  --swing DB         slow level swings of +-DB ...\n"
    "  --swing-hz F       ... F times a second (default 0.3)\n"
    "  --dropouts N       N dropouts a second on average ...\n"
    "  --dropout-ms MS    ... MS long on average (default 30) ...\n"
    "  --dropout-depth F  ... taking the fraction F of the level (default 0.95)\n"
    "  --band-noise L     in-band noise (about 700..3500 Hz) of std dev L\n"
    "  --burst-at T       loud noise in place of the signal at T seconds (repeatable) ...\n"
    "  --burst-ms MS      ... MS long (default 6)\n"
    "  --clicks N         N sparse clicks a second ...\n"
    "  --click-level A    ... peaking up to A (default 0.8)\n"
    "  --crackle N        dense crackle, N impulses a second ...\n"
    "  --crackle-level A  ... peaking up to A (default 0.15)\n"
    "  --clip F           asymmetric clipping: positive peaks lose F, negative F/3\n"
    "  --bits N           quantise to N bits (with a low --amplitude: a quiet 8-bit file)\n"
    "  --stereo-delay MS  stereo, the second channel the tape MS milliseconds later\n"
    "                     (with --other-noise: its own noise on top)\n"
    "  -h, --help         this text\n";

// Appends to *out and does not clear it, so bytes from an earlier option stay in front. On a bad
// character it returns false with the bytes before it already appended; main then ends at once. An
// empty string is accepted and adds nothing.
bool parse_hex_bytes(const char* s, std::vector<uint8_t>* out) {
  // Holds the high half of a byte until its low half arrives; -1 means that no half is waiting.
  int nibble = -1;
  for (; *s; ++s) {
    char c = *s;
    // Separators are skipped wherever they stand, even between the two digits of a byte, so "2 A"
    // reads the same as "2A".
    if (c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ':') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    // High digit first: for "2A" the 2 waits here, then A (10) completes 2 * 16 + 10 = 42.
    if (nibble < 0) {
      nibble = v;
    } else {
      out->push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  // A digit left over means an odd number of digits, which is refused rather than padded.
  return nibble < 0;
}

bool parse_double(const char* s, double* v) {
  char* end = nullptr;
  *v = std::strtod(s, &end);
  // The first test refuses text with no number in it, such as an empty argument, the second
  // anything after the number, such as "1.5s". Ranges are left to the caller.
  return end != s && *end == '\0';
}

// The base comes from the caller: 16 for the two addresses, 10 for counts, rates and seeds.
bool parse_u64(const char* s, int base, uint64_t* v) {
  char* end = nullptr;
  *v = std::strtoull(s, &end, base);
  return end != s && *end == '\0';
}

// Returns the exit status 2, so that main can report and leave in one statement. Failures to write
// a file return 1 instead. A null arg leaves out the colon and the argument.
int usage_error(const char* what, const char* arg) {
  std::fprintf(stderr, "tw-tapegen: %s%s%s (try -h)\n", what, arg ? ": " : "", arg ? arg : "");
  return 2;
}

}  // namespace

// Works in three stages. The loop only collects settings, so the order of most options does not
// matter. Then the segment list is put together: padding, the file or demo, the extra stretches,
// padding. Last, the tape is rendered once, and that one rendering supplies both the recording and
// the marks for the truth file. Usage errors return before any file is opened for writing.
int main(int argc, char** argv) {
  tw_tape_spec spec;
  tw_cassette_opts opts;
  tw_tape_file file;
  file.name = "DATA";
  // The have_ flags tell an option that was given from a default of the same value. An empty --hex
  // "" therefore counts as bytes given, and --seed 1 is kept even with --demo.
  bool demo = false, raw = false, have_bytes = false, have_seed = false;
  // A cut of 0 is a legal request (end the tape where the block begins), so "no cut" needs a
  // negative value, which the option's range does not admit.
  double cut = -1.0, cut_hiss = 0.0, pad = 0.0;
  std::string output, truth, genie;
  std::vector<std::vector<tw_tape_segment>> extras;  // stretches after the file, in order
  tw_tape_wear& w = spec.wear;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Fetches the argument after the current option and moves i onto it, so the loop does not read
    // it again as an option. At the end of the command line it returns false and leaves *v alone.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    // Reset for each option: if the value is missing, v is still null and the message is printed
    // without an argument.
    const char* v = nullptr;
    double d = 0.0;
    uint64_t u = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--invert") {
      spec.inverted = true;
    } else if (a == "--square") {
      spec.wear.square = true;
    } else if (a == "--truth") {
      if (!value(&v)) return usage_error("missing file name", nullptr);
      truth = v;
    } else if (a == "--genie") {
      if (!value(&v)) return usage_error("missing file name", nullptr);
      genie = v;
    } else if (a == "--burst-at") {
      // The tests run left to right, and v may only be parsed once value() has succeeded. The same
      // pattern serves the options below.
      if (!value(&v) || !parse_double(v, &d) || d < 0.0) return usage_error("bad time", v);
      w.bursts_s.push_back(d);
    } else if (a == "--wear-seed") {
      if (!value(&v) || !parse_u64(v, 10, &u)) return usage_error("bad seed", v);
      spec.wear.seed = u;
    } else if (a == "--azimuth" || a == "--bits") {
      // The two options share one branch and differ in their upper limit, 24 for the bits and 8
      // for the azimuth sections, and in the field that they set.
      if (!value(&v) || !parse_u64(v, 10, &u) || u > (a == "--bits" ? 24u : 8u))
        return usage_error("bad value", v);
      (a == "--bits" ? spec.wear.bits : spec.wear.azimuth) = static_cast<int>(u);
    } else if (a == "--stretch") {
      if (!value(&v)) return usage_error("missing stretch", nullptr);
      const std::string t = v;
      // The first colon ends the framing. Later ones belong to the hex part, where parse_hex_bytes
      // skips them, so "8E1:01:02" holds two bytes.
      const size_t colon = t.find(':');
      tw_tape_framing f;
      std::vector<uint8_t> b;
      // The colon test has to come first, because the two calls after it use its position. Framing
      // and bytes are both checked here, so only a complete stretch reaches the list.
      if (colon == std::string::npos || !tw_tapegen_framing_parse(t.substr(0, colon), &f) ||
          !parse_hex_bytes(t.c_str() + colon + 1, &b) || b.empty())
        return usage_error("bad stretch (FRAMING:HEX, e.g. 8E1:0102)", v);
      // Each entry is a list of its own, here with one segment; the trailing leader is added after
      // parsing, when the final --trail-leader value is known.
      extras.push_back({tw_seg_framed(std::move(b), f)});
    } else if (a == "--dummy") {
      std::vector<uint8_t> b;
      if (!value(&v) || !parse_hex_bytes(v, &b) || b.size() != 1)
        return usage_error("bad dummy byte (one byte in hex)", v);
      tw_tape_segment d = tw_seg_data(b);
      // The renderer sends this byte like other data. The mark is passed on to the truth file,
      // which lists it per block.
      d.dummy = true;
      extras.push_back({d});
    } else if (a == "--cycles") {
      // An empty pattern is refused too. strspn counts the leading 0s and 1s, so a length below
      // strlen means that some other character is present.
      if (!value(&v) || !*v || std::strspn(v, "01") != std::strlen(v))
        return usage_error("bad cycles (0 and 1)", v);
      extras.push_back({tw_seg_cycles(v)});
    } else if (a == "--zeros") {
      if (!value(&v) || !parse_u64(v, 10, &u) || u > 65536) return usage_error("bad count", v);
      // The count is that of the zeros alone; the sync byte comes on top, so --zeros 20 sends 21
      // bytes.
      extras.push_back({tw_seg_data(tw_tapegen_zero_stretch(static_cast<size_t>(u)))});
    } else if (a == "--hex") {
      // --hex and --bytes both append to the same data, so they can be repeated and mixed, and the
      // bytes go out in command-line order.
      if (!value(&v) || !parse_hex_bytes(v, &file.data)) return usage_error("bad hex bytes", v);
      have_bytes = true;
    } else if (a == "--bytes") {
      if (!value(&v)) return usage_error("missing file name", nullptr);
      std::ifstream in(v, std::ios::binary);
      if (!in) return usage_error("cannot read", v);
      file.data.insert(file.data.end(), std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
      have_bytes = true;
    } else if (a == "--name") {
      if (!value(&v)) return usage_error("missing name", nullptr);
      file.name = v;
      // The length limit matches the reader in tw_tapegen_truth_json, which recognises a block by
      // a name of 1 to 10 characters before its 0 byte.
      if (file.name.empty() || file.name.size() > 10)
        return usage_error("name must have 1..10 characters", v);
    } else if (a == "--load" || a == "--exec") {
      // Addresses are read in base 16 with or without 0x and have to fit the 32-bit fields of the
      // block header.
      if (!value(&v) || !parse_u64(v, 16, &u) || u > 0xFFFFFFFFull)
        return usage_error("bad address", v);
      (a == "--load" ? file.load_addr : file.exec_addr) = static_cast<uint32_t>(u);
    } else if (a == "--rate") {
      // The lower limit of 1 keeps the division by the rate in the closing message valid, and the
      // upper one lets the value fit an int.
      if (!value(&v) || !parse_u64(v, 10, &u) || u < 1 || u > 1000000)
        return usage_error("bad rate", v);
      spec.rate = static_cast<int>(u);
    } else if (a == "--phase") {
      if (!value(&v) || !parse_u64(v, 10, &u) || u >= 360) return usage_error("bad phase", v);
      spec.phase_deg = static_cast<int>(u);
    } else if (a == "--seed") {
      if (!value(&v) || !parse_u64(v, 10, &u)) return usage_error("bad seed", v);
      spec.seed = u;
      have_seed = true;
    } else if (a == "--channel") {
      if (!value(&v)) return usage_error("missing channel", nullptr);
      std::string c = v;
      if (c == "mono")
        spec.channel = tw_tape_channel::mono;
      else if (c == "left")
        spec.channel = tw_tape_channel::left;
      else if (c == "right")
        spec.channel = tw_tape_channel::right;
      else
        return usage_error("bad channel", v);
    } else if (a == "--format") {
      if (!value(&v)) return usage_error("missing format", nullptr);
      std::string f = v;
      if (f == "wav16" || f == "wav")
        spec.format = tw_tape_format::wav16;
      else if (f == "float")
        spec.format = tw_tape_format::wav_float;
      else if (f == "flac")
        spec.format = tw_tape_format::flac;
      else
        return usage_error("bad format", v);
    } else {
      // The options taking one number.
      struct {
        const char* name;
        // Points at the variable to set, in the spec, the wear, the cassette options or a local of
        // main, so that one loop can serve the whole table.
        double* target;
        // Both limits are allowed values.
        double lo, hi;
      } numbers[] = {
          {"--speed", &spec.speed, 0.01, 100.0},
          {"--amplitude", &spec.amplitude, 0.0, 1.0},
          {"--noise", &spec.noise, 0.0, 10.0},
          {"--hiss", &spec.hiss, 0.0, 10.0},
          {"--other-noise", &spec.other_noise, 0.0, 10.0},
          {"--wow", &spec.wow_depth, 0.0, 0.5},
          {"--wow-hz", &spec.wow_hz, 0.0, 1000.0},
          {"--lowpass", &spec.lowpass_hz, 0.0, 1e6},
          {"--leader", &opts.first_leader, 0.0, 3600.0},
          {"--block-leader", &opts.block_leader, 0.0, 3600.0},
          {"--trail-leader", &opts.trail_leader, 0.0, 3600.0},
          {"--pad", &pad, 0.0, 3600.0},
          {"--cut", &cut, 0.0, 1e12},
          {"--cut-hiss", &cut_hiss, 0.0, 3600.0},
          {"--drift", &w.drift, 0.0, 0.5},
          {"--drift-period", &w.drift_s, 0.01, 3600.0},
          {"--steps", &w.steps, 0.0, 0.5},
          {"--step-every", &w.step_every_s, 0.01, 3600.0},
          {"--step-at", &w.step_at_s, 0.0, 1e6},
          {"--step-by", &w.step_by, -0.5, 0.5},
          {"--flutter", &w.flutter, 0.0, 0.5},
          {"--flutter-hz", &w.flutter_hz, 0.0, 1000.0},
          {"--print-through", &w.print, 0.0, 1.0},
          {"--print-shift", &w.print_s, 0.0, 3600.0},
          {"--treble-loss", &w.treble_db, 0.0, 60.0},
          {"--swing", &w.swing_db, 0.0, 60.0},
          {"--swing-hz", &w.swing_hz, 0.0, 1000.0},
          {"--dropouts", &w.dropouts, 0.0, 1000.0},
          {"--dropout-ms", &w.dropout_ms, 0.0, 10000.0},
          {"--dropout-depth", &w.dropout_depth, 0.0, 1.0},
          {"--burst-ms", &w.burst_ms, 0.0, 10000.0},
          {"--band-noise", &w.band_noise, 0.0, 10.0},
          {"--clicks", &w.clicks, 0.0, 10000.0},
          {"--click-level", &w.click_level, 0.0, 10.0},
          {"--crackle", &w.crackle, 0.0, 100000.0},
          {"--crackle-level", &w.crackle_level, 0.0, 10.0},
          {"--clip", &w.clip, 0.0, 1.0},
          {"--stereo-delay", &w.stereo_delay_ms, 0.0, 1000.0},
      };
      bool found = false;
      for (auto& n : numbers) {
        if (a != n.name) continue;
        // Written as a negated "inside the range" so that a NaN, which strtod accepts, fails as
        // well. If the value is missing, v is null and the option's own name is shown.
        if (!value(&v) || !parse_double(v, &d) || !(d >= n.lo && d <= n.hi))
          return usage_error("bad value", v ? v : a.c_str());
        *n.target = d;
        found = true;
      }
      if (!found) {
        // What is neither a known option nor starts with a dash is the output name. A second one
        // is an error, which also catches a stray value behind an option that takes none.
        if (!a.empty() && a[0] == '-') return usage_error("unknown option", a.c_str());
        if (!output.empty()) return usage_error("more than one output name", a.c_str());
        output = a;
      }
    }
  }
  if (output.empty()) return usage_error("no output file named", nullptr);

  std::vector<tw_tape_segment> body;
  if (demo) {
    // Only the segments, the two noise levels and the seed are taken from the demo spec. Rate,
    // format, wear and the rest stay as the command line set them.
    tw_tape_spec d = tw_tapegen_demo_spec();
    body = d.segments;
    // A level of 0 counts as not given, so the demo's own 0.01 takes its place.
    if (spec.noise == 0.0) spec.noise = d.noise;
    if (spec.hiss == 0.0) spec.hiss = d.hiss;
    if (!have_seed) spec.seed = d.seed;
  } else {
    // Bytes are required even when only extra stretches are wanted; --demo is the one case without
    // them.
    if (!have_bytes) return usage_error("no bytes given (--hex, --bytes or --demo)", nullptr);
    // With --raw the data goes out as one block without name, header or CRC. Otherwise it is split
    // into blocks of up to 256 bytes, each with a header.
    body = raw ? tw_tapegen_raw_blocks({file.data}, opts) : tw_tapegen_cassette({file}, opts);
  }
  for (std::vector<tw_tape_segment>& x : extras) {
    // The body ahead normally ends in a trailing leader, and each stretch adds one behind itself,
    // so with a nonzero --trail-leader every stretch lies between two leaders.
    body.insert(body.end(), x.begin(), x.end());
    body.push_back(tw_seg_leader(opts.trail_leader));
  }
  if (cut >= 0.0) {
    // Searches from the end for the last data segment, passing over leaders and security cycles.
    // The extras are already in the list, so a --stretch, --dummy or --zeros can be the one that
    // is cut. The renderer stops after this segment, and whatever follows it, the closing padding
    // included, is not recorded.
    for (auto it = body.rbegin(); it != body.rend(); ++it) {
      if (it->kind != tw_seg_kind::data) continue;
      it->cut_after_bits = cut;
      it->cut_hiss_seconds = cut_hiss;
      break;
    }
  }
  // Done after the demo levels are merged, because the padding hisses only if the final hiss level
  // is above 0.
  if (pad > 0.0) spec.segments.push_back(tw_seg_silence(pad, spec.hiss > 0.0));
  spec.segments.insert(spec.segments.end(), body.begin(), body.end());
  if (pad > 0.0) spec.segments.push_back(tw_seg_silence(pad, spec.hiss > 0.0));

  tw_tape_marks marks;
  // The marks describe this very rendering, cut included, so the truth file has to be written from
  // them and not from the list of segments alone.
  std::vector<float> samples = tw_tapegen_render(spec, &marks);
  std::string err;
  if (tw_tapegen_encode_file(samples, tw_tapegen_channels(spec), spec.rate, spec.format, output,
                             &err) != 0) {
    std::fprintf(stderr, "tw-tapegen: %s\n", err.c_str());
    return 1;
  }
  if (!truth.empty()) {
    std::ofstream out(truth, std::ios::binary);
    out << tw_tapegen_truth_json(spec, marks);
    out.close();
    // Tested after close(), since buffered output may fail only when it is flushed. The recording
    // itself is already on disk at this point and stays there.
    if (!out) {
      std::fprintf(stderr, "tw-tapegen: cannot write %s\n", truth.c_str());
      return 1;
    }
  }
  if (!genie.empty()) {
    tw_genie_result g;
    // Takes the spec and not the samples just written, as it needs the tape without its additive
    // noise.
    tw_tapegen_genie(spec, &g);
    std::ofstream out(genie, std::ios::binary);
    out << tw_tapegen_genie_json(g);
    out.close();
    if (!out) {
      std::fprintf(stderr, "tw-tapegen: cannot write %s\n", genie.c_str());
      return 1;
    }
  }
  // The count of bytes comes from the marks, so it includes framing stretches and block headers
  // but not bytes lost to a cut.
  std::printf("Wrote %s: %lld frames at %d Hz (%.2f s), %zu bytes of data.\n", output.c_str(),
              static_cast<long long>(marks.frames), spec.rate,
              static_cast<double>(marks.frames) / spec.rate, marks.byte_start.size());
  return 0;
}
