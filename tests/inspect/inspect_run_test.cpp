// The program's inspection files on a generated tape: which files appear,
// their format, and that they line up with the recording and the FREXO.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "inspect_fixture.h"
#include "support/frexo_reader.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

struct tape_run {
  tw_tape_marks marks;
  std::string wav;
  std::string frexo;
  std::string dir;
  tw_run_result result;
};

// Renders a one-block tape to a WAV, decodes it with an inspection directory and a FREXO output,
// and returns marks, paths and program result together. The check inside is an EXPECT because
// gtest's fatal ASSERT macros need a function returning void.
tape_run run_tape(const tw_test_tmpdir& tmp, const std::vector<std::string>& extra) {
  tape_run r;
  tw_tape_spec tape;
  tape.noise = 0.01;
  std::vector<uint8_t> bytes;
  // The cast wraps modulo 256: i = 6 gives 227, i = 7 gives 264 and is stored as 8.
  for (int i = 0; i < 24; ++i) bytes.push_back(static_cast<uint8_t>(i * 37 + 5));
  tw_cassette_opts o;
  o.first_leader = 0.5;
  o.trail_leader = 0.3;
  tape.segments = tw_tapegen_raw_blocks({bytes}, o);
  r.wav = tmp.file("tape.wav");
  r.frexo = tmp.file("tape.frexo");
  r.dir = tmp.file("insp");
  // Must come before the run, since the path check reports a missing directory rather than
  // creating it.
  std::filesystem::create_directory(r.dir);
  tw_tapegen_render(tape, &r.marks);
  EXPECT_EQ(tw_tapegen_write_file(tape, r.wav), 0);
  std::vector<std::string> args = {"-q", "--inspect-dir", r.dir, "-t", r.frexo};
  // Extra options go in ahead of the recording's path, which stays the last argument.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(r.wav);
  r.result = tw_run_binary(args);
  return r;
}

// Values of the atoms as cycle_values.wav shows them: a -5000 marker on
// the sample before each atom, the atom's level from its instant on.
std::string atoms_from_values(const std::vector<int16_t>& v) {
  std::string atoms;
  // Written as t + 1 < size because v[t + 1] is read below; size() - 1 would wrap round on an
  // empty vector.
  for (size_t t = 0; t + 1 < v.size(); ++t) {
    // Levels are compared after tw_q8, as the file keeps only the top byte: -5000 reads back as
    // -5120 and 30000 as 29952. A level other than those for '1' and '0' becomes '?'.
    if (v[t] != tw_q8(-5000)) continue;
    int16_t level = v[t + 1];
    atoms += level == tw_q8(30000) ? '1' : level == tw_q8(0) ? '0' : '?';
  }
  return atoms;
}

TEST(InspectRun, FreqSyncWritesItsFilesOnTheRecordingsTimeAxis) {
  tw_test_tmpdir tmp;
  tape_run r = run_tape(tmp, {});
  ASSERT_TRUE(r.result.exited);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_NE(r.result.out.find("OK.\n"), std::string::npos);

  const std::set<std::string> want = {
      "span_types.wav",   "power0.wav",      "power1.wav",          "confidence.wav",
      "cycle_values.wav", "cycle_times.wav", "span_tapespeeds.wav", "freq_power_flips.wav"};
  // Comparing whole sets catches a surplus file as well as an absent one.
  EXPECT_EQ(files_in(r.dir), want);
  for (const std::string& name : want) {
    tw_wav_t w = tw_read_wav(r.dir + "/" + name);
    ASSERT_TRUE(w.ok) << name;
    EXPECT_EQ(w.info.channels, 1) << name;
    EXPECT_EQ(w.info.samplerate, 44100) << name;
    EXPECT_EQ(w.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8) << name;
    // Files driven by spans may end before the recording does; the three power files must match
    // its length exactly, as the next loop checks.
    EXPECT_LE(w.info.frames, r.marks.frames) << name;
  }
  for (const char* name : {"power0.wav", "power1.wav", "confidence.wav"}) {
    EXPECT_EQ(tw_read_wav(r.dir + "/" + name).info.frames, r.marks.frames) << name;
  }

  tw_frexo_file fx;
  std::string err;
  ASSERT_TRUE(tw_frexo_read_file(r.frexo, &fx, &err)) << err;
  tw_wav_t times = tw_read_wav(r.dir + "/cycle_times.wav");
  tw_wav_t values = tw_read_wav(r.dir + "/cycle_values.wav");
  const std::string shown = atoms_from_values(values.v);
  // Counted so that the checks inside the loop cannot pass merely because no data span was found.
  int data_spans = 0;
  for (const tw_frexo_span& s : fx.spans) {
    if (!s.is_data()) continue;
    ++data_spans;
    EXPECT_NE(shown.find(s.atoms), std::string::npos) << "data atoms missing from cycle_values";
    for (int64_t pos : s.line_pos) {
      // Both bounds are fatal because pos - 1 and pos are used as indices below.
      ASSERT_GT(pos, 0);
      ASSERT_LT(pos, static_cast<int64_t>(times.v.size()));
      const int16_t spike = times.v[static_cast<size_t>(pos)];
      // Either sign is accepted, since an inserted atom is drawn as a negative spike.
      EXPECT_TRUE(spike == tw_q8(20000) || spike == tw_q8(-20000)) << pos << ": " << spike;
      EXPECT_EQ(values.v[static_cast<size_t>(pos - 1)], tw_q8(-5000)) << pos;
    }
  }
  EXPECT_EQ(data_spans, 1);
}

TEST(InspectRun, WalkSyncWritesFeaturesButNeverTheTimingFile) {
  tw_test_tmpdir tmp;
  tape_run r = run_tape(tmp, {"-s", "walk", "-p", "0"});
  ASSERT_TRUE(r.result.exited);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  const std::set<std::string> names = files_in(r.dir);
  EXPECT_EQ(names.count("walk_features_timing.wav"), 0u);
  EXPECT_EQ(names.count("spare_for_debugging.wav"), 0u);
  EXPECT_EQ(names.count("cycle_times_walk_uninterpolated.wav"), 1u);
  tw_wav_t f = tw_read_wav(r.dir + "/walk_features.wav");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.info.frames, r.marks.frames);
  int pos = 0, neg = 0;
  for (int16_t x : f.v) {
    pos += x == tw_q8(20000);
    neg += x == tw_q8(-20000);
  }
  // Every 2400 Hz cycle has one peak of each sign.
  EXPECT_GT(pos, 1000);
  // The small tolerance allows for unpaired peaks, for example at the ends of the recording.
  EXPECT_NEAR(pos, neg, 2);
}

}  // namespace
