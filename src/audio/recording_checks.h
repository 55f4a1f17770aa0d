// Checks of the recording that end in hints, not in failures: a file
// shorter than its header declares, a stereo file whose tape is on the
// channel not read, a recording of noise.
#pragma once
#include <cstdint>

struct tw_recording_notes_t {
  int64_t frames_present;   // what the decoder got
  int64_t frames_declared;  // by a WAV header; 0 when none was read
  int32_t channels;
  int32_t selected;       // channel index read: 0 left, 1 right
  double tape_power[2];   // power near 1200 and 2400 Hz, per channel (sampled)
  double total_power[2];  // all power, per channel (sampled)
};

// Fills the notes from the loaded file, after a successful decode of
// `frames` frames from channel `channel_ix`. Prints nothing; never fails
// (what cannot be measured is left at 0).
void tw_check_recording(const uint8_t* data, int64_t len, int channel_ix, int64_t frames,
                        int32_t rate, tw_recording_notes_t* out);

// True when the channel read holds a signal, but one whose power lies
// mostly away from the two tones: noise rather than a tape.
bool tw_recording_sounds_like_noise(const tw_recording_notes_t* notes);

// One "W:" line per finding: a short file, the tape on the other channel.
void tw_print_recording_hints(const tw_recording_notes_t* notes);

// After a refused sample rate: the accepted rates and a sox command that
// converts `input` (the name as given).
void tw_print_rate_hint(const char* input);
