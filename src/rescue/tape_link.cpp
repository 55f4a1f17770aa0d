#include "rescue/tape_link.h"

#include "blocks/csw_writer.h"
#include "blocks/decoder.h"
#include "blocks/image_file.h"
#include "blocks/reader.h"
#include "blocks/uef_writer.h"

namespace {

void stream_of(const tb_decoded& d, tw_tape_stream_t* out) {
  out->rate = d.rate;
  out->duration = d.duration;
  out->events.clear();
  out->events.reserve(d.events.size());
  for (const tb_event& e : d.events) {
    tw_tape_event_t t;
    t.start = e.start;
    t.end = e.end;
    t.cycles = e.cycles;
    t.block = e.block;
    t.value = e.value;
    switch (e.kind) {
      case TB_EV_CARRIER: t.kind = TW_TAPE_CARRIER; break;
      case TB_EV_GAP: t.kind = TW_TAPE_GAP; break;
      case TB_EV_JUNK: t.kind = TW_TAPE_JUNK; break;
      default: t.kind = TW_TAPE_BYTE; break;
    }
    if (t.kind == TW_TAPE_BYTE)
      for (int k = 0; k < 8; ++k) t.llr[k] = (e.value >> k & 1) ? TW_TAPE_HARD_LLR : -TW_TAPE_HARD_LLR;
    out->events.push_back(t);
  }
}

}  // namespace

uint16_t tr_crc16(const uint8_t* data, size_t len) { return tb_crc16(data, len); }

bool tr_stream_from_frexo(const char* text, size_t len, tw_tape_stream_t* out, std::string* err) {
  tb_tape tape;
  if (!tb_parse_frexo(text, len, &tape, err)) return false;
  tb_decoded d;
  tb_decode(tape, &d);
  stream_of(d, out);
  return true;
}

bool tr_stream_from_image(const uint8_t* data, size_t len, tw_tape_stream_t* out,
                          std::string* err) {
  tb_tape tape;
  if (!tb_parse_image(data, len, &tape, err)) return false;
  tb_decoded d;
  tb_decode(tape, &d);
  stream_of(d, out);
  return true;
}

bool tr_build_uef(const tr_tape_out& t, std::vector<uint8_t>* out, std::string* err) {
  tb_decoded d;
  d.rate = t.rate;
  d.events.reserve(t.events.size());
  for (const tw_tape_event_t& e : t.events) {
    uint8_t kind = e.kind == TW_TAPE_CARRIER ? TB_EV_CARRIER
                   : e.kind == TW_TAPE_BYTE  ? TB_EV_BYTE
                                             : TB_EV_GAP;
    d.events.push_back(tb_event{e.start, e.end, e.cycles, -1, kind, e.value});
  }
  return tb_compress(tb_build_uef(d, false), true, out, err);
}

bool tr_build_csw(const tr_tape_out& t, std::vector<uint8_t>* out, std::string* err) {
  tb_tape tape;
  tape.format = tb_format::csw;
  tape.rate = t.rate;
  const double atom = t.rate / TB_F1;  // one '1' atom, half a '0' bit
  double pos = 0.0;
  auto atoms = [&](char kind, int64_t n) {
    tb_append_run(&tape, kind, n, pos, pos + atom * static_cast<double>(n));
    pos += atom * static_cast<double>(n);
  };
  for (const tw_tape_event_t& e : t.events) {
    if (e.kind == TW_TAPE_CARRIER) {
      if (e.cycles > 0) atoms(TB_RUN_ONE, e.cycles);
    } else if (e.kind == TW_TAPE_BYTE) {
      atoms(TB_RUN_ZERO, 2);
      for (int k = 0; k < 8; ++k) atoms((e.value >> k & 1) ? TB_RUN_ONE : TB_RUN_ZERO, 2);
      atoms(TB_RUN_ONE, 2);
    } else {
      double len = e.end - e.start;
      if (len < 1.0) continue;
      tb_append_run(&tape, TB_RUN_GAP, 0, pos, pos + len);
      pos += len;
    }
  }
  tape.duration = pos;
  return tb_build_retimed_csw(tape, out, err);
}
