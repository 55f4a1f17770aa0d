// Hints about the recording itself: its declared length against what is
// there, and which channel of a stereo file carries the tape.
#include "audio/recording_checks.h"

#include <sndfile.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/vio_mem.h"
#include "common/console.h"
#include "common/little_endian.h"

namespace {

// One stretch of frames in this many is measured.
constexpr int k_stride = 16;

// Frames the data chunk of a PCM or float RIFF WAVE header declares; 0
// when there is no such header or it leaves the length open (0 or
// 0xFFFFFFFF, as recorders write while still recording).
int64_t wav_declared_frames(const uint8_t* data, int64_t len) {
  if (data == nullptr || len < 12 || std::memcmp(data, "RIFF", 4) != 0 ||
      std::memcmp(data + 8, "WAVE", 4) != 0)
    return 0;
  uint32_t block_align = 0;
  for (int64_t at = 12; at + 8 <= len;) {
    const uint8_t* c = data + at;
    const uint32_t size = tw_le32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0 && at + 8 + 14 <= len) {
      const uint16_t tag = tw_le16(c + 8);
      if (tag != 1 && tag != 3 && tag != 0xFFFE) return 0;  // compressed: no fixed frame size
      block_align = tw_le16(c + 8 + 12);
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (block_align == 0 || size == 0 || size == 0xFFFFFFFFu) return 0;
      return static_cast<int64_t>(size / block_align);
    }
    at += 8 + static_cast<int64_t>(size) + (size & 1);
  }
  return 0;
}

// Goertzel power of one block at `freq`, scaled so that a steady tone at
// that frequency gives the block's own energy.
double tone_power(const float* x, int stride, int n, double freq, int rate) {
  const double coeff = 2.0 * std::cos(2.0 * M_PI * freq / rate);
  double s1 = 0.0, s2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double s0 = x[i * stride] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2.0 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / n;
}

// The strongest of the tone and its neighbours 8 % off, so that a tape
// running fast or slow still counts in full.
double near_tone_power(const float* x, int stride, int n, double freq, int rate) {
  double best = 0.0;
  for (double speed : {0.92, 1.0, 1.08}) {
    const double p = tone_power(x, stride, n, freq * speed, rate);
    if (p > best) best = p;
  }
  return best;
}

// Both channels of a stereo recording, in blocks of 2.5 ms (three cycles
// of the 0-tone, six of the 1-tone, so the two do not leak into each
// other); one stretch of 4096 frames in sixteen (one every 1.5 s at 44100
// Hz) is enough to judge a whole recording.
void measure_channels(const uint8_t* data, int64_t len, int32_t rate, tw_recording_notes_t* out) {
  tw_vio_mem_t mem = {data, len, 0, 0};
  SF_VIRTUAL_IO vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &mem);
  if (sf == nullptr) return;
  if (info.channels != 1 && info.channels != 2) {
    sf_close(sf);
    return;
  }
  const int ch = info.channels;
  out->channels = ch;
  constexpr int k_chunk = 4096;
  const int n = rate / 400 > 8 ? rate / 400 : 8;
  float buf[k_chunk * 2];
  for (int64_t chunk = 0;; ++chunk) {
    if (chunk % k_stride != 0) {
      if (sf_seek(sf, k_chunk, SEEK_CUR) < 0) break;
      continue;
    }
    const sf_count_t got = sf_readf_float(sf, buf, k_chunk);
    if (got <= 0) break;
    for (sf_count_t b = 0; b + n <= got; b += n) {
      for (int c = 0; c < ch; ++c) {
        const float* x = buf + b * ch + c;
        double e = 0.0;
        for (int i = 0; i < n; ++i) e += static_cast<double>(x[i * ch]) * x[i * ch];
        out->total_power[c] += e;
        out->tape_power[c] +=
            near_tone_power(x, ch, n, 1200.0, rate) + near_tone_power(x, ch, n, 2400.0, rate);
      }
    }
    if (got < k_chunk) break;
  }
  sf_close(sf);
}

// A name as one shell word.
std::string shell_word(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./-+,:@%", c));
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

void tw_check_recording(const uint8_t* data, int64_t len, int channel_ix, int64_t frames,
                        int32_t rate, tw_recording_notes_t* out) {
  *out = tw_recording_notes_t{};
  out->frames_present = frames;
  out->selected = channel_ix;
  out->channels = 1;
  out->frames_declared = wav_declared_frames(data, len);
  measure_channels(data, len, rate, out);
}

namespace {

// A channel sounds like a tape when a fifth of its power or more sits near
// the two tones: white noise puts about a tenth there at 22050 Hz (less at
// higher rates), a tape, even a noisy one running 12 % slow, a third or more.
constexpr double k_tape_share = 0.2;

// Average power per sample that counts as a signal at all (-60 dBFS).
constexpr double k_signal_floor = 1e-6;

double measured_frames(const tw_recording_notes_t* n) {
  return static_cast<double>(n->frames_present) / k_stride;
}

bool sounds_like_tape(const tw_recording_notes_t* n, int c) {
  return n->tape_power[c] >= k_tape_share * n->total_power[c] &&
         n->tape_power[c] > k_signal_floor * measured_frames(n);
}

}  // namespace

void tw_print_recording_hints(const tw_recording_notes_t* n) {
  if (n->frames_declared > n->frames_present) {
    tw_printf("W: The file is shorter than its header declares: %lld of %lld frames are present.\n",
              static_cast<long long>(n->frames_present),
              static_cast<long long>(n->frames_declared));
  }
  if (n->channels == 2) {
    const int other = 1 - n->selected;
    // Much stronger: ten times the power near the tones.
    if (sounds_like_tape(n, other) && n->tape_power[other] > 10.0 * n->tape_power[n->selected]) {
      tw_printf(
          "W: The %s channel carries a much stronger tape signal than the %s one: try %s %s.\n",
          other == 1 ? "right" : "left", other == 1 ? "left" : "right", "-c",
          other == 1 ? "R" : "L");
    }
  }
}

bool tw_recording_sounds_like_noise(const tw_recording_notes_t* n) {
  const int c = n->selected;
  return n->channels >= 1 && n->total_power[c] > k_signal_floor * measured_frames(n) &&
         n->tape_power[c] < k_tape_share * n->total_power[c];
}

void tw_print_rate_hint(const char* input) {
  std::string in = input != nullptr ? input : "IN.wav";
  std::string out = in;
  const size_t slash = out.rfind('/');
  const size_t dot = out.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) out.resize(dot);
  out += "_44100.wav";
  tw_printf(
      "W: The accepted sample rates are 22050, 44100 and 48000 Hz; convert the recording first, "
      "e.g.: "
      "sox %s -r 44100 %s\n",
      shell_word(in).c_str(), shell_word(out).c_str());
  // The rescue reads any rate from 4800 Hz (a tape image played out by an
  // emulator tool) as it is.
  tw_printf(
      "W: tarnwick-rescue reads a recording of 4800 Hz or more as it is: tarnwick-rescue %s\n",
      shell_word(in).c_str());
}
