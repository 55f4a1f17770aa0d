// The rescue's one door to the block layer's images: reading a pass's
// image into a stream, the rule for files, and building the output images
// from merged contents.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tape/files.h"
#include "tape/stream.h"

// Any tape image the block layer reads (FREXO, FREXOZ, CSW) to a stream.
bool tr_stream_from_image(const uint8_t* data, size_t len, tw_tape_stream_t* out, std::string* err);

// What the output images are made of: carrier, gaps and bytes in tape
// order, positions in samples at `rate`.
struct tr_tape_out {
  int rate = 44100;
  std::vector<tw_tape_event_t> events;  // CARRIER (cycles), GAP (start/end), BYTE (value)
};

// The gzip-compressed UEF image.
bool tr_build_uef(const tr_tape_out& t, std::vector<uint8_t>* out, std::string* err);
// A CSW file re-timed to nominal speed.
bool tr_build_csw(const tr_tape_out& t, std::vector<uint8_t>* out, std::string* err);
