/*
 * Builds the whole report page in memory, as one string, from a filled tape map record. The entry
 * point at the end hands the record to build, which appends head, header, map frame, tables and
 * scripts in page order to the caller's string. The record's data leaves by two paths: as escaped
 * markup for the tables, and as JSON for the script that draws the map. Both follow the order of
 * m.blocks, so a table row and a JSON entry with the same index are the same block.
 */
#include "tapemap/html.h"

#include <cmath>
#include <cstdio>
#include <new>

#include <nlohmann/json.hpp>

#include "common/codes.h"
#include "tape/blocks.h"
#include "tapemap/page.h"

namespace {

// Indexed by the value of tw_tapemap_state, so the order must follow the enum. The words double as
// parts of class names ("swatch good", "st-good") and as the state values in the JSON.
const char* const STATE_NAMES[] = {"good", "repaired", "bad", "missing"};
const char* const CRC_NAMES[] = {"ok", "bad", "none"};

// A value out of range reads as the cautious one.
int state_of(uint8_t s) { return s <= TW_TAPEMAP_MISSING ? s : static_cast<int>(TW_TAPEMAP_BAD); }
const char* state_name(uint8_t s) { return STATE_NAMES[state_of(s)]; }
// A value past the enum reads as "none": 7 picks index 2, so a stray number neither runs off the
// table nor shows up as a passed check.
const char* crc_name(uint8_t c) {
  return CRC_NAMES[c <= TW_TAPEMAP_CRC_NONE ? c : static_cast<int>(TW_TAPEMAP_CRC_NONE)];
}

// Paths are meant to be UTF-8 but need not be: a byte that does not start
// a valid sequence becomes U+FFFD, so the page never carries broken text.
std::string valid_utf8(const std::string& s) {
  std::string out;
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone fixes the length. Length 0 covers stray continuation bytes (80 to BF),
    // C0 and C1, which could only start overlong forms, and F5 and up, which lie beyond U+10FFFF.
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    // The length is checked before any following byte is read, so a sequence cut off by the end of
    // the string fails here and the loop below does not run past it.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Overlong forms, surrogates, and code points above U+10FFFF.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 > 0x8F))
        ok = false;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // These three bytes are U+FFFD. Only one input byte is skipped, not the length the lead byte
      // promised, so good text right after a broken lead survives: E2 41 becomes U+FFFD and "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Text for HTML content and quoted attribute values alike.
std::string esc(const std::string& raw) {
  // Going byte by byte is enough once the text is valid UTF-8: the five special characters are
  // ASCII, and the bytes of longer sequences are all 80 or above. It must run exactly once per
  // text, since a second pass would turn "&lt;" into "&amp;lt;".
  std::string s = valid_utf8(raw), out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// NaN and infinities become 0, because JSON has no number for them and llround gives no defined
// result for them.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

std::string time_text(double t) {
  t = finite(t);
  // The sign is kept apart because whole minutes lose it: -0.5 s has 0 minutes and still has to
  // print as "-0:00.500".
  bool neg = t < 0;
  // Rounding to whole milliseconds comes before the split, so a carry reaches the minutes: 59.9996
  // s becomes 60000 ms and prints as "1:00.000", not "0:60.000".
  auto ms = static_cast<long long>(std::llround(std::fabs(t) * 1000.0));
  long long s = ms / 1000, h = s / 3600, m = (s / 60) % 60;
  char buf[48];
  // Hours appear only when there are some: 3725.5 s gives "1:02:05.500", while 125.5 s gives
  // "2:05.500".
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld.%03lld", neg ? "-" : "", h, m, s % 60,
                  ms % 1000);
  else
    std::snprintf(buf, sizeof buf, "%s%lld:%02lld.%03lld", neg ? "-" : "", m, s % 60, ms % 1000);
  return buf;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Ranges are inclusive, and one that starts and ends on the same number prints as that number:
// {3,3} and {7,9} give "3, 7-9".
std::string ranges_text(const std::vector<std::pair<uint32_t, uint32_t>>& r) {
  std::string s;
  for (const auto& p : r) {
    if (!s.empty()) s += ", ";
    s += std::to_string(p.first);
    if (p.second != p.first) s += "-" + std::to_string(p.second);
  }
  return s;
}

std::string numbers_text(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t n : v) s += (s.empty() ? "" : ", ") + std::to_string(n);
  return s;
}

std::string chance_text(double p) {
  // Written as a negation so that NaN ends here too; zero, negative and NaN chances give an empty
  // cell.
  if (!(p > 0.0)) return "";
  char buf[48];
  // Small chances read better as odds: 0.025 prints as "2.5 %" and 0.002 as "1 in 500".
  if (p >= 0.01)
    std::snprintf(buf, sizeof buf, "%.1f %%", 100.0 * p);
  else
    std::snprintf(buf, sizeof buf, "1 in %.0f", 1.0 / p);
  return buf;
}

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The record as the script reads it. Every string goes through the JSON
// library; the result is then made safe to sit inside a script element.
std::string data_json(const tw_tapemap_t& m) {
  using nlohmann::json;
  json j;
  j["program"] = valid_utf8(m.program);
  json recs = json::array();
  for (const std::string& r : m.recordings) recs.push_back(valid_utf8(r));
  j["recordings"] = recs;
  j["input_kind"] = valid_utf8(m.input_kind);
  j["rate"] = m.rate;
  j["duration"] = finite(m.duration);
  // The envelope goes out only when both arrays are filled, equally long and have a positive step;
  // otherwise the script gets null instead of half an envelope.
  if (!m.level_min.empty() && m.level_min.size() == m.level_max.size() && m.level_step > 0.0)
    j["level"] = {{"step", m.level_step}, {"min", m.level_min}, {"max", m.level_max}};
  else
    j["level"] = nullptr;
  // Spans, speed points and sources are written as bare arrays to keep the page small, so position
  // alone gives a value its meaning. Changing the order here means changing the reader in the page
  // script as well.
  json spans = json::array();
  for (const tw_tapemap_span_t& s : m.spans)
    spans.push_back({finite(s.start), finite(s.end),
                     s.kind <= TW_TAPEMAP_SILENCE ? s.kind : static_cast<int>(TW_TAPEMAP_DATA)});
  j["spans"] = std::move(spans);
  json speed = json::array();
  // A point with a NaN or infinite part is dropped rather than passed through finite, because a
  // speed of 0 would draw as a real dip in the line.
  for (const tw_tapemap_speed_t& p : m.speed)
    if (std::isfinite(p.time) && std::isfinite(p.speed)) speed.push_back({p.time, p.speed});
  j["speed"] = std::move(speed);
  json blocks = json::array();
  // No block is skipped, not even a missing one, because an entry's index here has to equal its
  // data-block number in the table. "file" is likewise the data-file number of a files table row,
  // or -1.
  for (const tw_tapemap_block_t& b : m.blocks) {
    json src = json::array();
    for (const tw_tapemap_source_t& s : b.sources)
      src.push_back({valid_utf8(s.pass), s.recording, finite(s.time)});
    blocks.push_back({{"time", finite(b.time)},
                      {"end", finite(b.end)},
                      {"name", tw_tape_name_text(b.name)},
                      {"number", b.number},
                      {"guessed", b.number_guessed},
                      {"length", b.length},
                      {"load", b.load},
                      {"exec", b.exec},
                      {"flags", b.flags},
                      {"header_crc", crc_name(b.header_crc)},
                      {"data_crc", crc_name(b.data_crc)},
                      {"state", state_name(b.state)},
                      {"wrong_chance", finite(b.wrong_chance)},
                      {"file", b.file},
                      {"note", valid_utf8(b.note)},
                      {"sources", std::move(src)}});
  }
  j["blocks"] = std::move(blocks);
  // Compact output with UTF-8 left as it is. Block names are the one record text that does not
  // pass through valid_utf8 here; the replace handler puts U+FFFD for bad bytes, where the default
  // handler would throw an exception that tw_tapemap_html does not catch.
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  // '<', '>' and '&' occur only inside JSON strings, where \u escapes mean
  // the same; with none left, nothing can end the script element early.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

void counts_line(const tw_tapemap_t& m, std::string* h) {
  // One counter per state, indexed through state_of, so an out-of-range state is counted as bad,
  // just as the table shows it.
  size_t n[4] = {0, 0, 0, 0}, complete = 0;
  for (const tw_tapemap_block_t& b : m.blocks) ++n[state_of(b.state)];
  // Adds a bool, so each complete file counts 1.
  for (const tw_tapemap_file_t& f : m.files) complete += f.complete;
  *h += "<p class=\"counts\">" + plural(m.blocks.size(), "block") + ": " + std::to_string(n[0]) +
        " good, " + std::to_string(n[1]) + " repaired, " + std::to_string(n[2]) + " bad, " +
        std::to_string(n[3]) + " missing; " + plural(m.files.size(), "file") + ", " +
        std::to_string(complete) + " complete</p>\n";
}

void legend(std::string* h) {
  // Both arrays run parallel to STATE_NAMES and are indexed by the state value in the loop below;
  // a new state needs an entry in all three and a higher loop limit.
  static const char* const glyphs[] = {"\xE2\x9C\x93", "\xE2\x89\x88", "\xE2\x9C\x97", "?"};
  static const char* const words[] = {"good: both CRCs pass", "repaired: CRCs pass after repair",
                                      "bad: a CRC fails or bytes are missing",
                                      "missing: never found, place estimated"};
  *h += "<div class=\"legend\">";
  for (int s = 0; s < 4; ++s) {
    *h += std::string(
              "<span><svg width=\"30\" height=\"16\" aria-hidden=\"true\"><rect class=\"swatch ") +
          STATE_NAMES[s] + "\" x=\"1\" y=\"1\" width=\"28\" height=\"14\"" +
          (s == TW_TAPEMAP_REPAIRED ? " rx=\"4\"" : "") + "/></svg>" + glyphs[s] + " " + words[s] +
          "</span>";
  }
  *h +=
      "<span><svg width=\"30\" height=\"16\" aria-hidden=\"true\"><rect class=\"span-leader\" "
      "width=\"10\" height=\"16\"/>"
      "<rect class=\"span-data\" x=\"10\" width=\"10\" height=\"16\"/><rect class=\"span-silence\" "
      "x=\"20\" width=\"10\" height=\"16\"/>"
      "</svg>spans: leader, data, silence</span>";
  *h +=
      "<span><svg width=\"30\" height=\"16\" aria-hidden=\"true\"><path class=\"speed\" d=\"M1 "
      "12L10 5L20 9L29 4\"/></svg>"
      "tape speed (dashed: nominal)</span></div>\n";
}

// Writes only the empty frame: two SVG elements without content, the buttons and the details box.
// Nothing of the record is needed here, which is why it takes no map; the script fills the frame
// from the JSON and can find the parts by their ids.
void map_section(std::string* h) {
  *h += "<section id=\"tape\"><h2>Tape map</h2>\n";
  legend(h);
  *h +=
      "<div class=\"toolbar\"><button type=\"button\" id=\"zoom-in\">Zoom in</button>"
      "<button type=\"button\" id=\"zoom-out\">Zoom out</button>"
      "<button type=\"button\" id=\"zoom-all\">Whole tape</button>"
      "<button type=\"button\" id=\"prev-problem\">\xE2\x97\x80 Previous problem</button>"
      "<button type=\"button\" id=\"next-problem\">Next problem \xE2\x96\xB6</button>"
      "<span class=\"view\" id=\"view-text\"></span></div>\n";
  *h +=
      "<div id=\"map\" tabindex=\"0\" aria-label=\"Tape map\">"
      "<svg id=\"overview\" height=\"62\" role=\"img\" aria-label=\"The whole tape\"></svg>"
      "<svg id=\"detail\" height=\"296\" role=\"img\" aria-label=\"The part of the tape "
      "shown\"></svg></div>\n";
  *h +=
      "<p class=\"help map-help\">Wheel: zoom; drag or Shift+wheel: scroll; click the strip above "
      "to jump there. "
      "Keys on the map: + and - zoom, arrows scroll, 0 whole tape, n and p the next and previous "
      "problem block.</p>\n";
  *h +=
      "<noscript><p>The map is drawn by the page's script, which is switched off; the tables below "
      "hold "
      "everything it shows.</p></noscript>\n";
  *h += "<div id=\"details\" aria-live=\"polite\"></div></section>\n";
}

void files_section(const tw_tapemap_t& m, std::string* h) {
  *h += "<section id=\"files\"><h2>Files</h2>\n";
  // This early return has to close the section itself, since the closing tag at the end is not
  // reached.
  if (m.files.empty()) {
    *h += "<p>No files found.</p></section>\n";
    return;
  }
  *h +=
      "<table><thead><tr><th>File</th><th>Blocks</th><th>Bytes</th><th>Load</th><th>Exec</th>"
      "<th>State</th><th>Missing blocks</th><th>Bad blocks</th><th>Note</th></tr></thead><tbody>\n";
  for (size_t i = 0; i < m.files.size(); ++i) {
    const tw_tapemap_file_t& f = m.files[i];
    // One word serves as both the class suffix and the visible text, so the two cannot disagree.
    const char* st = f.complete ? "complete" : "incomplete";
    *h += "<tr data-file=\"" + std::to_string(i) + "\"><td>" + esc(tw_tape_name_text(f.name)) +
          "</td><td class=\"num\">" + std::to_string(f.blocks) + "</td><td class=\"num\">" +
          std::to_string(f.bytes) + "</td><td>" + hex8(f.load) + "</td><td>" + hex8(f.exec) +
          "</td><td class=\"st-" + st + "\">" + (f.complete ? "\xE2\x9C\x93 " : "\xE2\x9C\x97 ") +
          st + "</td><td>" + esc(ranges_text(f.missing)) + "</td><td>" + esc(numbers_text(f.bad)) +
          "</td><td>" + esc(f.note) + "</td></tr>\n";
  }
  *h += "</tbody></table></section>\n";
}

// Rows keep the order of the record. Labels are escaped like values, since both come from the
// calling program.
void summary_section(const tw_tapemap_t& m, std::string* h) {
  *h += "<section id=\"summary\"><h2>Summary of the run</h2>\n<dl class=\"summary\">";
  for (const auto& [label, value] : m.summary)
    *h += "<dt>" + esc(label) + "</dt><dd>" + esc(value) + "</dd>";
  *h += "</dl></section>\n";
}

void blocks_section(const tw_tapemap_t& m, std::string* h) {
  // Inside noscript: a reader without the script gets the table as it is;
  // with it, the parser keeps the table as one piece of text, which the
  // script turns into rows only when the list is opened. A long tape's
  // thousands of rows would otherwise cost more than the whole map.
  *h +=
      "<section id=\"blocks\"><details id=\"block-list\"><summary>Every block (" +
      std::to_string(m.blocks.size()) +
      ")</summary><noscript>\n<table><thead><tr><th>Time</th><th>Sample</th><th>File</"
      "th><th>Block</th>"
      "<th>Length</th><th>Load</th><th>Exec</th><th>Flags</th><th>Header CRC</th><th>Data CRC</th>"
      "<th>State</th><th>Chance wrong</th><th>Found by</th></tr></thead><tbody>\n";
  for (size_t i = 0; i < m.blocks.size(); ++i) {
    const tw_tapemap_block_t& b = m.blocks[i];
    const char* st = state_name(b.state);
    char flags[8];
    // Two hex digits hold any 8-bit value: a last block that is also locked has bits 7 and 0 set
    // and prints as "81".
    std::snprintf(flags, sizeof flags, "%02X", b.flags);
    std::string found;
    for (const tw_tapemap_source_t& s : b.sources) {
      // An index outside the list gets a number counted from one instead of a path: index 2 with
      // two recordings reads "recording 3". The negative test has to come before the cast to
      // size_t, which would turn -1 into a huge index.
      std::string rec = s.recording >= 0 && static_cast<size_t>(s.recording) < m.recordings.size()
                            ? m.recordings[static_cast<size_t>(s.recording)]
                            : "recording " + std::to_string(s.recording + 1);
      found += (found.empty() ? "" : "; ") + s.pass + " in " + rec + " at " + time_text(s.time);
    }
    bool missing = b.state == TW_TAPEMAP_MISSING;
    // The sample position is the time on the drawn recording's axis: 1.5 s at 44100 Hz is sample
    // 66150. Without a rate there is no such position, and the cell stays empty.
    long long sample = m.rate > 0 ? std::llround(finite(b.time) * m.rate) : 0;
    *h += "<tr data-block=\"" + std::to_string(i) + "\"><td>" + (missing ? "~" : "") +
          time_text(b.time) + "</td><td class=\"num\">" +
          (m.rate > 0 ? std::to_string(sample) : "") + "</td><td>" +
          esc(tw_tape_name_text(b.name)) + "</td><td class=\"num\">" + std::to_string(b.number) +
          (b.number_guessed ? "?" : "") + "</td>";
    // Both branches must write six cells, Length to Data CRC, or the columns after them shift. A
    // missing block leaves them empty because its fields were not read from tape.
    if (missing)
      *h += "<td></td><td></td><td></td><td></td><td></td><td></td>";
    else
      *h += "<td class=\"num\">" + std::to_string(b.length) + "</td><td>" + hex8(b.load) +
            "</td><td>" + hex8(b.exec) + "</td><td>" + flags + "</td><td>" +
            crc_name(b.header_crc) + "</td><td>" + crc_name(b.data_crc) + "</td>";
    *h += std::string("<td class=\"st-") + st + "\">" + st + "</td><td>" +
          (b.state == TW_TAPEMAP_REPAIRED ? esc(chance_text(b.wrong_chance)) : "") + "</td><td>" +
          esc(found) + (b.note.empty() ? "" : (found.empty() ? "" : "; ") + esc(b.note)) +
          "</td></tr>\n";
  }
  *h += "</tbody></table></noscript></details></section>\n";
}

// The order of the parts matters at the end: an inline script runs as soon as the parser reaches
// it, so the sections it works on and the JSON element must already stand before it.
void build(const tw_tapemap_t& m, std::string* h) {
  std::string first = m.recordings.empty() ? std::string("recording") : m.recordings[0];
  // The sections only append, so whatever the caller's string held has to go first.
  h->clear();
  *h +=
      "<!DOCTYPE html>\n<html lang=\"en\" class=\"no-script\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  *h += "<meta name=\"generator\" content=\"" + esc(m.program) + "\">\n";
  *h += "<title>Tape map: " + esc(first) + "</title>\n<style>" + TW_TAPEMAP_CSS +
        "</style>\n</head>\n<body>\n";
  *h += TW_TAPEMAP_PATTERNS;
  *h += "\n<header><h1>Tape map: " + esc(first) + "</h1>\n<p class=\"facts\">";
  // The line is gathered as raw text and escaped once as a whole when it is written. It may read
  // "WAV audio, 44100 Hz, 3:20.000; also merged: b.wav".
  std::string facts;
  if (!m.input_kind.empty()) facts += m.input_kind + ", ";
  if (m.rate > 0) facts += std::to_string(m.rate) + " Hz, ";
  facts += time_text(m.duration);
  if (m.recordings.size() > 1) {
    facts += "; also merged: ";
    // Starts at 1 because the first recording is already in the heading.
    for (size_t i = 1; i < m.recordings.size(); ++i) facts += (i > 1 ? ", " : "") + m.recordings[i];
  }
  if (!m.program.empty()) facts += "; report by " + m.program;
  *h += esc(facts) + "</p>\n";
  counts_line(m, h);
  *h += "</header>\n";
  map_section(h);
  files_section(m, h);
  summary_section(m, h);
  blocks_section(m, h);
  *h += "<script type=\"application/json\" id=\"tape-data\">" + data_json(m) + "</script>\n";
  *h += std::string("<script>") + TW_TAPEMAP_SCRIPT + "</script>\n</body>\n</html>\n";
}

}  // namespace

// `out` must point to a string; its old content is replaced. Only a failed allocation turns into a
// return code, and other exceptions pass through to the caller.
int tw_tapemap_html(const tw_tapemap_t& map, std::string* out) {
  try {
    build(map, out);
  } catch (const std::bad_alloc&) {
    // Drops the half-built page, so no caller can take it for a whole one. clear() does not
    // allocate and cannot fail in turn.
    out->clear();
    return TW_E_OOM;
  }
  return TW_OK;
}
