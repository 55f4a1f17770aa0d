// Test-tape generator: synthesises cassette recordings (1200/2400 Hz FSK,
// 8N1 bytes) with known content, so tests can decode them and compare.
//
// Typical use:
//   tw_tape_spec spec;                       // 44100 Hz mono, WAV 16-bit
//   spec.segments = tw_tapegen_cassette({tw_tape_file{"PROG", 0x1900, 0x8023, bytes}});
//   std::vector<uint8_t> wav;
//   tw_tapegen_write_memory(spec, &wav);     // or tw_tapegen_write_file(spec, path)
//
// Everything is deterministic: equal specs (including the seed) give
// byte-identical files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Nominal tones; a tape speed factor scales both.
inline constexpr double TW_TAPEGEN_F0 = 1201.9;  // a 0-bit is one cycle of this
inline constexpr double TW_TAPEGEN_F1 = 2403.8;  // a 1-bit is two cycles; leader tone

enum class tw_seg_kind { leader, data, silence, cycles };

// How a data segment's bytes are framed: start bit 0, the data bits LSB
// first, a parity bit when asked, stop bits 1. A standard block is 8N1 at
// 1200 baud; a protected loader may use any of these. At 300 baud a 0-bit
// is four cycles of 1200 Hz and a 1-bit eight cycles of 2400 Hz.
struct tw_tape_framing {
  int data_bits = 8;  // 7 or 8
  char parity = 'N';  // 'N', 'E' (even count of ones with the parity bit) or 'O'
  int stop_bits = 1;  // 1 or 2
  bool slow = false;  // 300 baud
  int bits_per_byte() const { return 1 + data_bits + (parity != 'N') + stop_bits; }
  bool standard() const { return data_bits == 8 && parity == 'N' && stop_bits == 1 && !slow; }
};

// "8N1", "7E2", ...: the framing's name, with "@300" at 300 baud.
std::string tw_tapegen_framing_name(const tw_tape_framing& f);
// Reads such a name back; false when it is not one.
bool tw_tapegen_framing_parse(const std::string& s, tw_tape_framing* f);

struct tw_tape_segment {
  tw_seg_kind kind = tw_seg_kind::silence;
  // leader / silence: duration in seconds (a leader is rounded to whole cycles).
  double seconds = 0.0;
  // leader: if > 0, exactly this many 2400 Hz cycles (seconds is ignored).
  int64_t cycles = 0;
  // silence: add hiss (tw_tape_spec::hiss) in this stretch.
  bool hiss = false;
  // data: the bytes, each sent as start bit 0, eight bits LSB first, stop bit 1,
  // unless `framing` says otherwise.
  std::vector<uint8_t> bytes;
  tw_tape_framing framing;
  // data: the dummy byte a machine's tape routine writes inside a carrier
  // before a file (for the truth; it is sent like any other byte).
  bool dummy = false;
  // cycles: single cycles a protected loader times, one character each:
  // '0' a 1200 Hz cycle, '1' a 2400 Hz cycle.
  std::string pattern;
  // data: if >= 0, the recording ends after this many bit times (at the
  // segment's nominal speed) of this segment (fractions cut mid-cycle);
  // later segments are dropped.
  double cut_after_bits = -1.0;
  // after a cut: seconds of trailing hiss (at tw_tape_spec::hiss, or at
  // 0.01 if that is 0).
  double cut_hiss_seconds = 0.0;
  // Per-segment overrides of the tape's settings (leader and data), e.g. a
  // block recorded at another speed or level. Defaults: the tape's own.
  double speed = 0.0;       // > 0: speed factor of this segment
  int phase_deg = -1;       // >= 0: phase of this segment's cycles
  double amplitude = -1.0;  // >= 0: peak of this segment's tone
};

tw_tape_segment tw_seg_leader(double seconds);
tw_tape_segment tw_seg_data(std::vector<uint8_t> bytes);
tw_tape_segment tw_seg_silence(double seconds, bool hiss = false);
tw_tape_segment tw_seg_framed(std::vector<uint8_t> bytes, const tw_tape_framing& framing);
tw_tape_segment tw_seg_cycles(std::string pattern);
// A carrier with a dummy byte inside: `before` seconds of leader, the
// byte (8N1), `after` seconds of leader.
std::vector<tw_tape_segment> tw_tapegen_dummy_carrier(double before, uint8_t byte, double after);
// The sync byte 0x2A and `zeros` zero bytes: with 20 or more it passes a
// header CRC (a zero header has CRC 0) but names no file, so it is no block.
std::vector<uint8_t> tw_tapegen_zero_stretch(size_t zeros = 20);

enum class tw_tape_channel {
  mono,   // one channel
  left,   // stereo, tape on the left; the right holds silence or other_noise
  right,  // stereo, tape on the right; the left holds silence or other_noise
};

enum class tw_tape_format {
  wav16,      // WAV, 16-bit PCM (default)
  wav_float,  // WAV, 32-bit float
  flac,       // FLAC, 16-bit
};

// What a worn tape and a poor recording chain do to the signal. Every
// field at its default leaves the tape as it was (the output bytes do not
// change); each random effect draws from its own stream of the wear seed,
// so switching one on does not move the others.
struct tw_tape_wear {
  uint64_t seed = 0;  // 0: the tape's seed
  // Timing: each cycle runs at the speed of the moment it starts.
  double drift = 0.0;         // slow speed drift, peak fraction (0.03 = +-3 %) ...
  double drift_s = 20.0;      // ... over a period of this many seconds
  double steps = 0.0;         // sudden speed steps: new speed within +-this fraction ...
  double step_every_s = 2.0;  // ... at random instants this far apart on average
  double step_at_s = -1.0;    // >= 0: one speed step at this time (seconds) ...
  double step_by = 0.0;      // ... changing the speed by this fraction (0.05 = 5 % faster) for good
  double flutter = 0.0;      // fast, irregular speed swings, peak fraction ...
  double flutter_hz = 12.0;  // ... around this rate
  // The recording: shape and filtering.
  bool square = false;          // square-wave cycles (a digitally made recording)
  double print = 0.0;           // print-through: a copy this much weaker ...
  double print_s = 1.5;         // ... shifted by one turn of tape (both neighbours)
  int azimuth = 0;              // head azimuth: this many all-pass sections (phase dispersion)
  double treble_db = 0.0;       // 2400 Hz this many dB weaker than 1200 Hz
  double swing_db = 0.0;        // slow level swings of +-this many dB ...
  double swing_hz = 0.3;        // ... this often
  double dropouts = 0.0;        // dropouts per second ...
  double dropout_ms = 30.0;     // ... this long on average ...
  double dropout_depth = 0.95;  // ... removing this fraction of the level
  // Noise and damage on the played signal.
  double band_noise = 0.0;      // std dev of in-band noise (about 700..3500 Hz) over the whole tape
  double clicks = 0.0;          // sparse clicks per second ...
  double click_level = 0.8;     // ... peaking up to this level
  double crackle = 0.0;         // dense crackle: impulses per second ...
  double crackle_level = 0.15;  // ... peaking up to this level
  double clip =
      0.0;       // asymmetric clipping: positive peaks lose this fraction, negative a third of it
  int bits = 0;  // > 0: quantised to this many bits (with a low amplitude: a quiet 8-bit file)
  double stereo_delay_ms = 0.0;  // > 0: stereo, the second channel a copy of the tape this much
                                 // later (plus tw_tape_spec::other_noise of its own)
  // Bursts: loud noise in place of the signal from these times (seconds) ...
  std::vector<double> bursts_s;
  double burst_ms = 6.0;  // ... this long
};

struct tw_tape_spec {
  int rate = 44100;        // Hz; any positive value (odd rates for negative tests)
  double speed = 1.0;      // tape speed factor; every frequency is multiplied by it
  int phase_deg = 0;       // sine phase at each cycle start: 0 = rising from zero
  bool inverted = false;   // polarity: negate the whole tape signal
  double amplitude = 0.5;  // peak of the tone, full scale = 1
  double noise = 0.0;      // std dev of white Gaussian noise over the whole tape channel
  double hiss = 0.0;       // std dev of the noise added in silence segments with hiss
  uint64_t seed = 1;       // noise seed
  tw_tape_channel channel = tw_tape_channel::mono;
  double other_noise = 0.0;  // std dev of noise in the non-tape channel (0: silence)
  double wow_depth = 0.0;    // > 0: the speed swings by this fraction (0.02 = +-2 %) ...
  double wow_hz = 0.5;      // ... this many times a second; each cycle takes the speed of its start
  double lowpass_hz = 0.0;  // > 0: second-order low-pass on the tape signal (a dull head)
  tw_tape_format format = tw_tape_format::wav16;
  int sf_format = 0;  // non-zero: this libsndfile SF_FORMAT_* value instead of format
  tw_tape_wear wear;
  std::vector<tw_tape_segment> segments;
};

// Where things landed, in frames (sample positions).
struct tw_tape_marks {
  int64_t frames = 0;
  std::vector<int64_t> seg_start;   // per rendered segment
  std::vector<int64_t> seg_end;     // exclusive
  std::vector<int64_t> byte_start;  // start-bit position of every byte sent, in order
  // Every bit sent (start and stop bits included), in order: where it
  // begins and ends, in fractional samples.
  std::vector<double> bit_start, bit_end;
  int64_t cut_at = -1;  // frame where a cut ended the tape signal, or -1
};

// Interleaved float samples (1 or 2 channels), clipped to [-1, 1].
// flip (may be null): a non-zero entry k sends the k-th bit of the data
// (in the order of tw_tape_marks::bit_start) as its complement over the
// same time, every other bit where it was; the marks stay those of the tape.
std::vector<float> tw_tapegen_render(const tw_tape_spec& spec, tw_tape_marks* marks = nullptr,
                                     const std::vector<uint8_t>* flip = nullptr);
int tw_tapegen_channels(const tw_tape_spec& spec);

// The truth about what went onto the tape, as JSON: the rate, the length,
// and every data segment in order with its start and end (seconds and
// frames), its bytes in hex, its framing ("8N1", "8E1@300", ...), whether it
// is a dummy byte in a carrier and, for a cassette block (8N1 at 1200 baud,
// sync byte 0x2A and a whole header with a name), its file name and block
// number (otherwise "" and -1). A block cut short by the end of the
// recording is marked "complete": false. Security cycles are listed apart,
// under "cycles", with their start, end and pattern.
std::string tw_tapegen_truth_json(const tw_tape_spec& spec, const tw_tape_marks& marks);

// Encoders for already rendered (possibly altered) samples. Return 0, or 1
// with a message in *err (libsndfile's complaint) when given.
int tw_tapegen_encode_memory(const std::vector<float>& samples, int channels, int rate,
                             tw_tape_format format, std::vector<uint8_t>* out,
                             std::string* err = nullptr);
int tw_tapegen_encode_file(const std::vector<float>& samples, int channels, int rate,
                           tw_tape_format format, const std::string& path,
                           std::string* err = nullptr);

// The same with a libsndfile format value (SF_FORMAT_AIFF | SF_FORMAT_PCM_U8,
// ...); any channel count, including 0 frames.
int tw_tapegen_encode_memory_sf(const std::vector<float>& samples, int channels, int rate,
                                int sf_format, std::vector<uint8_t>* out,
                                std::string* err = nullptr);
int tw_tapegen_encode_file_sf(const std::vector<float>& samples, int channels, int rate,
                              int sf_format, const std::string& path, std::string* err = nullptr);

// Render and encode in one step (spec.sf_format, if set, wins over spec.format).
int tw_tapegen_write_memory(const tw_tape_spec& spec, std::vector<uint8_t>* out,
                            std::string* err = nullptr);
int tw_tapegen_write_file(const tw_tape_spec& spec, const std::string& path,
                          std::string* err = nullptr);

// The atoms a decoder should find for these bytes, in the program's FREXO
// terms: '0' for each half of a 1200 Hz cycle, '1' for each 2400 Hz cycle
// (a 0-bit is "00", a 1-bit "11"; 20 atoms per byte).
std::string tw_tapegen_atoms_of(const std::vector<uint8_t>& bytes);

// ---- The common 1200-baud cassette file format ----

// CRC-16, polynomial 0x1021, initial value 0, no reflection (XMODEM).
uint16_t tw_tapegen_crc16(const uint8_t* data, size_t len);

struct tw_tape_file {
  std::string name;  // 1..10 characters
  uint32_t load_addr = 0;
  uint32_t exec_addr = 0;
  std::vector<uint8_t> data;  // split into blocks of 256 bytes
  uint32_t next_addr = 0;     // "next file" field of every header
};

struct tw_cassette_opts {
  double first_leader = 5.0;  // leader before the first block of each file
  double block_leader = 0.6;  // leader between blocks
  double trail_leader = 0.6;  // leader after the last block of each file
  double gap_silence = 1.0;   // silence between files (not after the last)
  bool gap_hiss = false;      // the gap carries hiss (set tw_tape_spec::hiss too)
};

// The bytes of every block of a file, sync byte 0x2A first: name, 0x00,
// load, exec (4 LE each), block number (2 LE), length (2 LE), flag (bit 7
// = last block), next-file address (4 LE), header CRC (2, high first),
// data, data CRC (2, high first; absent when the block is empty). An empty
// file gives one empty block.
std::vector<std::vector<uint8_t>> tw_tapegen_cassette_blocks(const tw_tape_file& file);

// Segments for whole files: leader, block, leader, block, ..., trail leader,
// gap silence, next file.
std::vector<tw_tape_segment> tw_tapegen_cassette(const std::vector<tw_tape_file>& files,
                                                 const tw_cassette_opts& opts = {});

// Segments for plain byte blocks: first_leader, block, block_leader, block,
// ..., trail_leader.
std::vector<tw_tape_segment> tw_tapegen_raw_blocks(const std::vector<std::vector<uint8_t>>& blocks,
                                                   const tw_cassette_opts& opts = {});

// The demo tape: a short BASIC-like program and a small data file, 44100 Hz
// mono with a little noise, a few seconds long.
tw_tape_spec tw_tapegen_demo_spec();
std::vector<tw_tape_file> tw_tapegen_demo_files();
