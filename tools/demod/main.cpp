// tw-demod: decodes a recording with the worn-tape demodulator and shows
// what it found.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/reader.h"
#include "common/codes.h"
#include "demod/demod.h"
#include "tape/blocks.h"
#include "tape/uef_writer.h"

namespace {

// Decodes one recording and prints a summary, with optional listings and a UEF image. main parses
// the arguments, read_audio loads the file as interleaved samples, tw_demod_run turns these into
// bits, spans and a byte stream, and tw_tape_parse_blocks finds the blocks in that stream. The
// listings and the UEF writer draw on these two results, so both steps must succeed or finish
// before anything is printed. The exit status is the code of the step that failed, or TW_OK.
const char kHelp[] =
    "Usage: tw-demod [options] RECORDING\n"
    "\n"
    "Decodes RECORDING (any rate from 4800 Hz, mono or stereo) with the\n"
    "worn-tape demodulator.\n"
    "\n"
    "  --uef FILE     write the tape as a UEF image (replacing FILE)\n"
    "  --good-only    ... with only the blocks whose CRCs pass\n"
    "  --blocks       list the blocks found\n"
    "  --spans        list the spans (leader, data, silence)\n"
    "  --bytes        list the framed bytes with their confidence\n"
    "  --bits A B     list the bits between A and B seconds (window, soft value)\n"
    "  -h, --help     this text\n";

// Fills the three outputs and returns TW_OK, or returns an error code. Channel count and length
// are checked before the buffers are sized from them.
int read_audio(const char* path, std::vector<float>* samples, int* channels, int* rate) {
  tw_reader_t rd;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  // The reader is tried only when open succeeded, and the message then takes its reason from
  // whichever of the two failed.
  if (fd < 0 || tw_reader_open_fd(fd, &rd) != TW_OK) {
    std::fprintf(stderr, "tw-demod: cannot read \"%s\": %s\n", path,
                 fd < 0 ? std::strerror(errno) : sf_strerror(nullptr));
    return TW_E_SF_OPEN;
  }
  *channels = rd.channels;
  *rate = rd.rate;
  if (rd.channels < 1 || rd.channels > 2) {
    std::fprintf(stderr, "tw-demod: \"%s\" has %d channels; 1 or 2 are read\n", path, rd.channels);
    return TW_E_CHANNELS;
  }
  if (rd.frames > TW_DEMOD_FRAMES_MAX) {
    std::fprintf(stderr, "tw-demod: \"%s\" is too long\n", path);
    return TW_E_TOO_MANY_FRAMES;
  }
  // Planar from the reader, interleaved for the demodulator.
  std::vector<std::vector<float>> planes(static_cast<size_t>(rd.channels),
                                         std::vector<float>(static_cast<size_t>(rd.frames)));
  // The pointers are taken once the planes have their final size, as resizing one later would
  // leave its pointer dangling.
  std::vector<float*> to;
  for (auto& p : planes) to.push_back(p.data());
  int64_t got = 0;
  const int rc = tw_reader_read(&rd, 0, rd.frames, to.data(), &got);
  if (rc != TW_OK) return rc;
  // Sized from the frames actually delivered, which may be fewer than the header's count. In
  // stereo, the right sample of frame 3 lands at index 3 * 2 + 1 = 7.
  samples->resize(static_cast<size_t>(got * rd.channels));
  for (int64_t i = 0; i < got; ++i)
    for (int c = 0; c < rd.channels; ++c)
      (*samples)[static_cast<size_t>(i * rd.channels + c)] =
          planes[static_cast<size_t>(c)][static_cast<size_t>(i)];
  return TW_OK;
}

// Any kind other than leader or data is shown as silence.
const char* span_name(uint8_t k) {
  return k == TW_DEMOD_LEADER ? "leader" : k == TW_DEMOD_DATA ? "data" : "silence";
}

}  // namespace

int main(int argc, char** argv) {
  const char* input = nullptr;
  const char* uef = nullptr;
  bool spans = false, bytes = false, blocks = false, good_only = false;
  // With both limits at -1 s, no bit that starts at or after zero falls in the range, so nothing
  // is listed without --bits.
  double bits_from = -1.0, bits_to = -1.0;
  for (int i = 1; i < argc; ++i) {
    // An option that takes values matches only if enough arguments follow; a trailing --uef
    // therefore ends up in the unknown-argument branch, as does a second recording.
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return TW_E_CLI;
    } else if (a == "--uef" && i + 1 < argc) {
      uef = argv[++i];
    } else if (a == "--good-only") {
      good_only = true;
    } else if (a == "--blocks") {
      blocks = true;
    } else if (a == "--bits" && i + 2 < argc) {
      // Two statements, so that the first value is surely read before the second.
      bits_from = std::atof(argv[++i]);
      bits_to = std::atof(argv[++i]);
    } else if (a == "--spans") {
      spans = true;
    } else if (a == "--bytes") {
      bytes = true;
    } else if (!a.empty() && a[0] != '-' && input == nullptr) {
      input = argv[i];
    } else {
      std::fprintf(stderr, "tw-demod: unknown argument \"%s\" (--help lists the options)\n",
                   argv[i]);
      return TW_E_CLI;
    }
  }
  if (input == nullptr) {
    std::fputs(kHelp, stderr);
    return TW_E_CLI;
  }
  std::vector<float> samples;
  int channels = 0, rate = 0;
  int rc = read_audio(input, &samples, &channels, &rate);
  if (rc != TW_OK) return rc;
  tw_demod_result_t r;
  // The demodulator wants frames, not samples; read_audio has made sure that channels is 1 or 2,
  // so the division is sound.
  rc = tw_demod_run(samples.data(), static_cast<int64_t>(samples.size() / channels), channels, rate,
                    &r);
  if (rc == TW_E_RATE)
    std::fprintf(stderr, "tw-demod: %d Hz is outside %d..%d Hz\n", rate, TW_DEMOD_RATE_MIN,
                 TW_DEMOD_RATE_MAX);
  if (rc == TW_E_NO_FRAMES) std::fprintf(stderr, "tw-demod: \"%s\" holds no frames\n", input);
  if (rc != TW_OK) return rc;

  tw_tape_blocks_t found;
  // The summary, the block list and the UEF writer share this result, so it is parsed whether or
  // not --blocks was given.
  tw_tape_parse_blocks(&r.stream, &found);
  std::printf(
      "%s: %d Hz, %d channel%s (%s), %lld bits, %lld bytes, %d good blocks, %d bad, "
      "%lld clicks blanked, %lld re-locks\n",
      input, rate, channels, channels == 1 ? "" : "s",
      r.channel == 2   ? "both summed"
      : r.channel == 1 ? "right"
                       : "left",
      static_cast<long long>(r.bits.size()), static_cast<long long>(found.bytes), found.good_blocks,
      found.bad_blocks, static_cast<long long>(r.clicks), static_cast<long long>(r.relocks));
  // Positions count frames at the recording's rate: 22050 at 44100 Hz prints as 0.5 s.
  if (blocks)
    for (const tw_tape_block_t& b : found.blocks)
      std::printf("  %10.4f s  %-10s block %3u  %3u bytes  %s\n", b.start / rate, b.name.c_str(),
                  b.number, b.length,
                  b.good()        ? "good"
                  : b.truncated() ? "cut short"
                                  : "bad CRC");
  if (spans)
    for (const tw_demod_span_t& s : r.spans)
      std::printf("  %-8s %10.4f s .. %10.4f s\n", span_name(s.kind), s.start / rate, s.end / rate);
  // byte_confidence runs parallel to the events, including those that are not bytes, so both must
  // be read with the same index.
  if (bytes)
    for (size_t i = 0; i < r.stream.events.size(); ++i) {
      const tw_tape_event_t& e = r.stream.events[i];
      if (e.kind == TW_TAPE_BYTE)
        std::printf("  %10.4f s  %02X  %6.2f\n", e.start / rate, e.value, r.byte_confidence[i]);
    }
  // The range includes its start and excludes its end, so adjoining ranges list no bit twice.
  for (const tw_demod_bit_t& b : r.bits)
    if (b.start >= bits_from * rate && b.start < bits_to * rate)
      std::printf("  %10.5f s  %7.2f  %7.2f\n", b.start / rate, b.len, b.llr);
  // Written last, so the summary and listings are already out when writing fails.
  if (uef != nullptr) {
    size_t written = 0;
    std::string why;
    rc = tw_tape_write_uef(uef, r.stream, found, good_only, true, &written, &why);
    if (rc != TW_OK) {
      std::fprintf(stderr, "tw-demod: cannot write \"%s\": %s\n", uef, why.c_str());
      return rc;
    }
  }
  return TW_OK;
}
