// tarnwick-rescue: every block of a tape back from one or more recordings.
// The records the stages hand on, from the command line to the report.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tape/block_format.h"
#include "tape/stream.h"

// Exit statuses.
inline constexpr int TR_EXIT_COMPLETE = 0;    // every file on the tape complete
inline constexpr int TR_EXIT_INCOMPLETE = 1;  // a block missing or bad
inline constexpr int TR_EXIT_UNUSABLE = 2;    // input or command line unusable

struct tr_options {
  std::vector<std::string> inputs;
  std::string base;         // -o: output names; else from the first recording
  std::string html;         // --html: the tape map
  std::vector<int> passes;  // rows of the pass table, in order
  bool force = false;       // replace existing outputs
  bool quiet = false;
  bool json = false;   // the report on standard output
  bool each = false;   // one output set per recording
  bool merge = false;  // merge recordings even when they share no block
  bool no_repair = false;
  bool keep_bad = false;  // bad blocks into the UEF too
  bool frexo = false;     // also a FREXO of the merged tape
  bool no_csw = false;
  int jobs = 0;  // passes at once; 0: as many as there are cores
};

// Where a recording's samples are read from (rescue/recordings.h).
struct tr_source;

// One recording (one channel of an input file), ready for the passes. Its
// samples stay in the file: the passes read the pieces they decode.
struct tr_recording {
  std::string path;
  std::string label;    // the path, with "(left)" / "(right)" for stereo
  std::string channel;  // "left" or "right" of a stereo file, else empty
  int native_rate = 0;
  int rate = 0;             // the passes' rate: 22050, 44100 or 48000
  int64_t frames = 0;       // at native_rate
  int64_t pass_frames = 0;  // at rate
  std::shared_ptr<tr_source> source;
  int source_channel = 0;
  // The demodulator reads a recording at its own rate, but one recorded
  // faster than the passes' highest rate at theirs: what lies above 20 kHz
  // tells nothing of a 2400 Hz tone, and the piece stays small.
  int demod_rate() const { return native_rate <= 48000 ? native_rate : rate; }
};

// A stretch of bytes one pass framed between carrier or gaps: a block, or
// part of one.
struct tr_candidate {
  int pass = 0;
  int recording = 0;
  double start = 0, end = 0;  // seconds in the recording
  double byte_seconds = 0;    // measured length of one byte
  double carrier_before = 0;  // cycles of carrier right before it
  double gap_before = 0;      // seconds of silence before that carrier
  double carrier_after = 0;
  std::vector<uint8_t> bytes;
  std::vector<float> llr;   // 8 per byte, LSB first
  std::vector<float> stop;  // the stop bit's soft value per byte (empty: not known)
  int offset = 0;           // byte index of bytes[0] within its block
  tw_tape_header_t header;  // parsed when offset is 0
};

// Bytes between leaders that form no standard block: a loader's data, in
// the framing the tape gave it (rescue/stretches.h).
struct tr_stretch {
  int recording = 0;
  double start = 0, end = 0;  // seconds in the recording
  double time = 0;            // start, on the first recording's clock
  uint8_t frame = 0;          // stream.h's framing code; 0 for 8N1 at 1200 baud
  std::vector<uint8_t> bytes;
  bool sure = false;  // every bit read with confidence, one framing alone fits
  std::string doubt;  // what was not sure
  double carrier_before = 0, carrier_after = 0;  // cycles of 2400 Hz around it
};

// What one pass over one recording gave.
struct tr_pass_run {
  int pass = 0;  // row of the pass table
  int recording = 0;
  int code = 0;        // the decoding run's result code
  double seconds = 0;  // wall time
  // The piece of the recording it decoded: from sample `first` (at the
  // passes' rate), `count` samples; blocks starting in [own_start,
  // own_end) seconds are its own, the rest belong to the neighbouring pieces.
  int64_t first = 0, count = 0;
  double own_start = 0, own_end = 0;
  tw_tape_stream_t stream;
  // Not run: the demodulator read every block of this piece (see passes.h).
  bool skipped = false;
  // The demodulator's run: it read every block of its own stretch.
  bool read_all = false;
  // What its stream framed in its own stretch (the stream's events are
  // dropped once these are taken, unless kept for the map or a test).
  std::vector<tr_candidate> candidates;
  // Stretches of data that form no block, found in its own stretch.
  std::vector<tr_stretch> stretches;
};

enum class tr_state { good, repaired, bad, missing };
const char* tr_state_name(tr_state s);

// One block of the tape, merged over passes and recordings.
struct tr_block {
  bool keyed = false;       // name and number known
  tw_tape_header_t header;  // as output (good, repaired) or best guess
  tr_state state = tr_state::missing;
  std::vector<uint8_t> bytes;  // the whole block, sync byte through data CRC
  bool header_crc_ok = false;
  bool data_crc_ok = false;
  bool header_from_context = false;
  bool joined = false;          // no candidate was whole; pieces were lined up
  int flips = 0;                // bits flipped by the repair
  int patterns = 0;             // flip patterns tried
  double p_wrong = 0;           // estimated chance that a repaired block is wrong
  int votes = 0, rivals = 0;    // good copies agreeing with it / differing good copies
  bool conflict = false;        // good copies at its place differ
  std::vector<int> candidates;  // indices into the candidate list
  std::vector<int> good_from;   // candidates that were good and equal to the result
  int recording = -1;           // where it was first seen, and when
  double time = 0;
  int source = -1;  // candidate whose timing the outputs follow
};

struct tr_file {
  std::string name;
  uint32_t load = 0, exec = 0;
  std::vector<int> blocks;  // indices into tr_result::blocks, by number
  bool last_known = false;
  bool start_found = true;  // false: the recording may have begun inside it
  bool complete = false;
  int good = 0, repaired = 0, bad = 0, missing = 0;
};

struct tr_pass_stats {
  int good = 0;  // blocks this pass read good
  int only = 0;  // ... that no other pass or recording read good
  double seconds = 0;
  int runs = 0, failed = 0;
};

// Damaged data that fits no place of any file.
struct tr_unplaced {
  int recording = 0;
  double time = 0;
};

struct tr_result {
  std::vector<tr_recording> recordings;  // samples released after the passes
  std::vector<tr_pass_run> runs;
  std::vector<tr_candidate> candidates;
  std::vector<tr_block> blocks;  // in tape order
  std::vector<tr_file> files;
  std::vector<tr_unplaced> unplaced;
  std::vector<int> foreign;           // recordings that share no block with the first
  std::vector<tr_stretch> stretches;  // in tape order, once gathered
  std::vector<double> clock_offset;   // per recording: its clock minus the first's (seconds)
  int conflicts = 0;
  std::vector<tr_pass_stats> pass_stats;  // per pass table row
  int good = 0, repaired = 0, bad = 0, missing = 0;
  int complete_files = 0;
  double seconds = 0;
  int status() const;
};
