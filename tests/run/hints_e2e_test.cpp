// The hints a run prints before its outcome: each from a generated
// recording that shows it, and none on a normal tape.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

// The first words of every hint.
const char* const k_hints[] = {"W: No data span anywhere",
                               "W: The recording sounds like noise",
                               "W: The file is shorter than its header",
                               "W: The left channel carries",
                               "W: The right channel carries",
                               "W: The accepted sample rates",
                               "W: tarnwick-rescue reads"};

// Collects, in print order, the whole lines that begin with one of the known hints. The search
// pattern starts with a newline, so a warning indented by spaces does not match, nor would one on
// the very first line of the output.
std::vector<std::string> hints_in(const std::string& out) {
  std::vector<std::string> found;
  size_t p = 0;
  while ((p = out.find("\nW: ", p)) != std::string::npos) {
    // p is at the newline before the hint, so the length takes in the line's own newline: in "\nW:
    // a\n" p is 0, the next newline is at 5, and the five characters from 1 are "W: a\n". Without
    // a closing newline the length is huge and substr stops at the end of the text.
    const std::string line = out.substr(p + 1, out.find('\n', p + 1) - p);
    for (const char* h : k_hints)
      if (line.rfind(h, 0) == 0) found.push_back(line);
    // Moves off the newline just matched, or find would return it forever. The newline that ends
    // this line can still open the next match.
    ++p;
  }
  return found;
}

// The payload is the same on every call, so the cases differ only in rate, channel, speed and
// noise.
tw_tape_spec short_tape(int rate = 22050) {
  tw_tape_spec spec;
  spec.rate = rate;
  spec.noise = 0.01;
  tw_tape_file f{"HINTS", 0x1900, 0x1900, tw_e2e_bytes(300, 7)};
  spec.segments = tw_tapegen_cassette({f}, tw_e2e_short_opts());
  return spec;
}

// Mono float samples at 22050 Hz, written as 16-bit WAV.
void write_samples(const std::string& path, const std::vector<float>& v, int rate = 22050) {
  ASSERT_EQ(tw_tapegen_encode_file(v, 1, rate, tw_tape_format::wav16, path), 0);
}

// One run of the program: the arguments, the exit status and the exact hints expected from it.
struct hint_case {
  const char* what;
  std::string file;
  std::vector<std::string> options;
  int status;
  std::vector<std::string> hints;  // expected, in order
};

TEST(Hints, EachFromARecordingThatShowsItAndNoneOnANormalTape) {
  tw_test_tmpdir d;
  ASSERT_EQ(tw_tapegen_write_file(short_tape(), d.file("tape.wav")), 0);
  tw_tape_spec right = short_tape();
  right.channel = tw_tape_channel::right;
  ASSERT_EQ(tw_tapegen_write_file(right, d.file("right.wav")), 0);
  tw_tape_spec left = short_tape();
  left.channel = tw_tape_channel::left;
  // Puts noise on the right channel, so that reading it with -c R has something to decode and
  // gives two hints: the left channel is stronger, and the sound is noise.
  left.other_noise = 0.05;
  ASSERT_EQ(tw_tapegen_write_file(left, d.file("left.wav")), 0);
  tw_tape_spec fast = short_tape(48000);
  fast.speed = 1.08;
  fast.noise = 0.2;
  ASSERT_EQ(tw_tapegen_write_file(fast, d.file("fast_noisy.wav")), 0);

  // A plain 1 kHz tone, and white noise, two seconds each.
  std::vector<float> tone(44100), noise(44100);
  uint32_t x = 12345;
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] =
        static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 22050.0));
    // A linear congruential generator with a fixed seed gives the same noise on every run; the
    // unsigned product wraps at 32 bits by definition. The top 24 bits divided by 2^24 lie in [0,
    // 1), so the samples lie in [-0.3, 0.3).
    x = x * 1664525u + 1013904223u;
    noise[i] = static_cast<float>((static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.6);
  }
  write_samples(d.file("tone.wav"), tone);
  write_samples(d.file("noise.wav"), noise);

  // The tape cut to a twentieth of its declared length.
  std::string wav = tw_test_read(d.file("tape.wav"));
  // Counts the 2-byte mono frames behind a 44-byte WAV header.
  const long long declared = static_cast<long long>((wav.size() - 44) / 2);
  // Dividing and multiplying by 2 keeps whole frames: 100060 data bytes give 5003, then 5002,
  // which is 2501 frames. The header is left alone and still declares the full length.
  wav.resize(44 + (wav.size() - 44) / 20 / 2 * 2);
  const long long present = static_cast<long long>((wav.size() - 44) / 2);
  {
    FILE* f = std::fopen(d.file("cut.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(tw_tapegen_write_file(short_tape(96000), d.file("hi rate.wav")), 0);

  const std::string short_line =
      "W: The file is shorter than its header declares: " + std::to_string(present) + " of " +
      std::to_string(declared) + " frames are present.\n";
  const hint_case cases[] = {
      {"a normal tape", "tape.wav", {}, 0, {}},
      {"a fast, noisy tape at 48000 Hz", "fast_noisy.wav", {}, 0, {}},
      {"the tape on the channel read", "right.wav", {"-c", "R"}, 0, {}},
      {"the tape on the other channel",
       "right.wav",
       {},
       26,
       {"W: The right channel carries a much stronger tape signal than the left one: try -c R.\n"}},
      {"noise on the channel read",
       "left.wav",
       {"-c", "R"},
       0,
       {"W: The left channel carries a much stronger tape signal than the right one: try -c L.\n",
        "W: The recording sounds like noise, not like a tape: what was decoded is unlikely to be "
        "data.\n"}},
      {"a 1 kHz tone",
       "tone.wav",
       {},
       0,
       {"W: No data span anywhere in the recording: no tape data was found.\n"}},
      {"white noise",
       "noise.wav",
       {},
       0,
       {"W: The recording sounds like noise, not like a tape: what was decoded is unlikely to be "
        "data.\n"}},
      // What is left is leader only.
      {"a cut file",
       "cut.wav",
       {},
       0,
       {short_line, "W: No data span anywhere in the recording: no tape data was found.\n"}},
      {"a refused rate",
       "hi rate.wav",
       {},
       4,
       {"W: The accepted sample rates are 22050, 44100 and 48000 Hz; convert the recording first, "
        "e.g.: "
        "sox 'hi rate.wav' -r 44100 'hi rate_44100.wav'\n",
        "W: tarnwick-rescue reads a recording of 4800 Hz or more as it is: tarnwick-rescue "
        "'hi rate.wav'\n"}},
  };
  // The files are named relative to the directory the program runs in, so the hints can be
  // compared with fixed text. The space in "hi rate.wav" makes the quotes in the suggested
  // commands matter.
  for (const hint_case& c : cases) {
    std::vector<std::string> args = {"-q", "-!"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.file);
    tw_run_result r = tw_run_binary(args, d.path());
    ASSERT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
    // Comparing whole vectors also catches an extra, repeated or misplaced hint, which looking for
    // the expected ones would miss.
    EXPECT_EQ(hints_in(r.out), c.hints) << c.what << "\n" << r.out;
    // Hints come last, right before the outcome.
    std::string hints;
    for (const std::string& h : c.hints) hints += h;
    const std::string outcome =
        c.status == 0 ? "OK.\n" : "E: Error code #" + std::to_string(c.status) + ".\n";
    EXPECT_TRUE(tw_e2e_ends_with(r.out, hints + outcome)) << c.what << "\n" << r.out;
  }
}

}  // namespace
