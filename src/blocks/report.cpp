/*
 * Prints what was decoded from a tape to the console, either as an aligned table followed by plain
 * sentences or as one JSON object. Both reports take the image and the decoded blocks by const
 * reference, and share the helpers that judge a block's data CRC and turn sample positions into
 * seconds with the image's rate. A non-empty damage string means that reading stopped early; the
 * image's duration then stands for the time of the damage, and the JSON status is forced to 1.
 */
#include "blocks/report.h"

#include <cstdio>

#include "common/console.h"
#include "tape/files.h"
#include "tape/framing.h"

std::string tw_blocks_json_string(const std::string& s, bool utf8) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c == 127 || (c >= 128 && !utf8)) {
      // Six characters for the escape and the terminating NUL take 7 of the 8 bytes.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

// Joins the names of the set flags with commas, so a last and locked block gives "last,locked" and
// one with none of them gives an empty string.
std::string flag_words(const tw_tape_block_t& b) {
  std::string w;
  auto add = [&](const char* s) {
    if (!w.empty()) w += ',';
    w += s;
  };
  if (b.last()) add("last");
  if (b.empty_flag()) add("empty");
  if (b.locked()) add("locked");
  return w;
}

// No data CRC result is normal for a block whose header arrived whole, and shows as a dash. If the
// header itself was cut short, the data counts as BAD too.
const char* data_text(const tw_tape_block_t& b) {
  if (b.data_crc == tw_tape_crc::none) return b.header_complete ? "-" : "BAD";
  return b.data_crc == tw_tape_crc::ok ? "ok" : "BAD";
}

// Makes the same choice as data_text, but spells the dash as the word none for scripts.
const char* data_json(const tw_tape_block_t& b) {
  if (b.data_crc == tw_tape_crc::none) return b.header_complete ? "none" : "BAD";
  return b.data_crc == tw_tape_crc::ok ? "ok" : "BAD";
}

// Ranges are inclusive at both ends, and a range of one number is written singly: (3,3) and (5,7)
// give "3, 5-7".
std::string number_list(const std::vector<std::pair<uint16_t, uint16_t>>& ranges) {
  std::string s;
  for (const auto& r : ranges) {
    char buf[32];
    if (r.first == r.second)
      std::snprintf(buf, sizeof buf, "%u", r.first);
    else
      std::snprintf(buf, sizeof buf, "%u-%u", r.first, r.second);
    if (!s.empty()) s += ", ";
    s += buf;
  }
  return s;
}

std::string number_list(const std::vector<uint16_t>& numbers) {
  std::string s;
  for (uint16_t n : numbers) {
    if (!s.empty()) s += ", ";
    s += std::to_string(n);
  }
  return s;
}

// A rate of zero gives 0.0 instead of a division by zero, so the reports still print valid
// numbers.
double seconds(const tw_tape_image_t& image, double samples) {
  return image.rate > 0 ? samples / image.rate : 0.0;
}

}  // namespace

void tw_blocks_report_text(const char* input, const tw_tape_image_t& image,
                           const tw_tape_blocks_t& d, const std::string& damage) {
  tw_printf("Input: %s (%s, %d Hz, %.2f s)\n", input, tw_tape_format_name(image.format), image.rate,
            seconds(image, image.duration));
  // Without blocks the table and the file lines are left out, but stretches, notes, damage and the
  // summary below are still printed.
  if (d.blocks.empty()) {
    tw_printf("\nNo blocks found (%lld bytes framed).\n", static_cast<long long>(d.bytes));
  } else {
    tw_printf(
        "\n    time  file        block  length  load      exec      flags            header  "
        "data\n");
    for (const tw_tape_block_t& b : d.blocks) {
      char flags[32];
      std::string words = flag_words(b);
      // The longest list, "last,empty,locked", is 17 characters, so it fits behind the hex value
      // and the space.
      std::snprintf(flags, sizeof flags, "%02X %s", b.flags, words.c_str());
      // A damaged header shows the number its file counts it as, marked.
      char number[16];
      // Both forms fill five columns for numbers up to 9999, which keeps the table aligned: slot
      // 12 prints as two spaces and "12?".
      if (b.header_ok)
        std::snprintf(number, sizeof number, "%5u", b.number);
      else
        std::snprintf(number, sizeof number, "%4u?", b.slot);
      // A block that broke off says how much of it arrived.
      char note[64] = "";
      // A cut header is tested first, so a block that is also truncated gets just that note.
      // Otherwise the count takes in the two CRC bytes: 100 data bytes of a 256-byte block, with
      // no CRC byte, read "short: 100 of 258 bytes with CRC".
      if (!b.header_complete)
        std::snprintf(note, sizeof note, "  header cut short");
      else if (b.truncated())
        std::snprintf(note, sizeof note, "  short: %zu of %u bytes with CRC",
                      b.data.size() + b.data_crc_bytes, b.length + 2u);
      tw_printf("%8.3f  %-10s  %s  %6u  %08X  %08X  %-15s  %-6s  %s%s\n", seconds(image, b.start),
                tw_tape_name_text(b.name).c_str(), number, b.length, b.load, b.exec, flags,
                b.header_ok ? "ok" : "BAD", data_text(b), note);
    }
    tw_printf("\n");
    for (const tw_tape_file_t& f : d.files) {
      tw_printf("File \"%s\": %zu block%s, %llu bytes, load %08X, exec %08X: ",
                tw_tape_name_text(f.name).c_str(), f.blocks.size(), f.blocks.size() == 1 ? "" : "s",
                static_cast<unsigned long long>(f.bytes), f.load, f.exec);
      if (f.complete) {
        tw_printf("complete\n");
        continue;
      }
      // Several reasons can hold at once and are joined with semicolons, as in "missing 3, 5-7;
      // bad 9; last block not found".
      std::string why;
      auto add = [&](const std::string& s) {
        if (!why.empty()) why += "; ";
        why += s;
      };
      if (!f.missing.empty()) add("missing " + number_list(f.missing));
      if (!f.bad.empty()) add("bad " + number_list(f.bad));
      if (!f.last_found) add("last block not found");
      tw_printf("incomplete (%s)\n", why.c_str());
    }
  }
  if (!d.stretches.empty()) tw_printf("\n");
  for (const tw_tape_stretch_t& st : d.stretches)
    tw_printf("Protected data, %s, %lld byte%s at %.1f s\n", tw_tape_frame_text(st.frame).c_str(),
              static_cast<long long>(st.bytes), st.bytes == 1 ? "" : "s", seconds(image, st.start));
  for (const std::string& n : image.notes) tw_printf("Note: %s\n", n.c_str());
  if (!damage.empty())
    tw_printf("W: The image is damaged at %.3f s (%s); the blocks after that point are not read.\n",
              seconds(image, image.duration), damage.c_str());
  tw_printf("Summary: %zu block%s, %d good, %d bad, %lld missing; %zu file%s, %d complete.\n",
            d.blocks.size(), d.blocks.size() == 1 ? "" : "s", d.good_blocks, d.bad_blocks,
            static_cast<long long>(d.missing_blocks), d.files.size(),
            d.files.size() == 1 ? "" : "s", d.complete_files);
}

void tw_blocks_report_json(const char* input, const tw_tape_image_t& image,
                           const tw_tape_blocks_t& d, const std::string& damage) {
  // The path goes through with its high bytes kept, while tape names and notes further down have
  // theirs escaped byte by byte.
  tw_printf("{\n  \"input\": %s,\n  \"format\": \"%s\",\n  \"rate\": %d,\n  \"duration\": %.6f,\n",
            tw_blocks_json_string(input, true).c_str(), tw_tape_format_name(image.format),
            image.rate, seconds(image, image.duration));
  tw_printf("  \"bytes\": %lld,\n  \"blocks\": [", static_cast<long long>(d.bytes));
  for (size_t i = 0; i < d.blocks.size(); ++i) {
    const tw_tape_block_t& b = d.blocks[i];
    // The comma is written before each entry but the first, so no trailing comma follows the last
    // one, which JSON would reject.
    tw_printf(
        "%s\n    {\"file\": %s, \"number\": %u, \"slot\": %u, \"length\": %u, \"load\": %u, "
        "\"exec\": %u, "
        "\"flags\": %u, \"last\": %s, \"empty\": %s, \"locked\": %s, \"next_file\": %u, "
        "\"header_crc\": \"%s\", \"data_crc\": \"%s\", \"truncated\": %s, "
        "\"received\": %zu, \"time\": %.6f, \"file_index\": %d}",
        i ? "," : "", tw_blocks_json_string(b.name, false).c_str(), b.number, b.slot, b.length,
        b.load, b.exec, b.flags, b.last() ? "true" : "false", b.empty_flag() ? "true" : "false",
        b.locked() ? "true" : "false", b.next_file, b.header_ok ? "ok" : "BAD", data_json(b),
        b.truncated() ? "true" : "false", b.data.size(), seconds(image, b.start), b.file);
  }
  // An empty list closes on the same line as "[]"; otherwise the bracket goes on a line of its
  // own. The lists of files and stretches end the same way.
  tw_printf("%s],\n  \"files\": [", d.blocks.empty() ? "" : "\n  ");
  for (size_t i = 0; i < d.files.size(); ++i) {
    const tw_tape_file_t& f = d.files[i];
    std::string missing, bad, blocks;
    for (const auto& r : f.missing) {
      // Ranges are written out number by number here, so 5-7 becomes 5, 6, 7. The counter is wider
      // than the 16-bit bounds on purpose: a 16-bit one would wrap to 0 after 65535 and never pass
      // a range ending there.
      for (uint32_t n = r.first; n <= r.second; ++n) {
        if (!missing.empty()) missing += ", ";
        missing += std::to_string(n);
      }
    }
    for (uint16_t n : f.bad) bad += (bad.empty() ? "" : ", ") + std::to_string(n);
    for (int bi : f.blocks) blocks += (blocks.empty() ? "" : ", ") + std::to_string(bi);
    tw_printf(
        "%s\n    {\"name\": %s, \"load\": %u, \"exec\": %u, \"bytes\": %llu, "
        "\"complete\": %s, \"last_block_found\": %s, \"blocks\": [%s], "
        "\"missing\": [%s], \"bad\": [%s]}",
        i ? "," : "", tw_blocks_json_string(f.name, false).c_str(), f.load, f.exec,
        static_cast<unsigned long long>(f.bytes), f.complete ? "true" : "false",
        f.last_found ? "true" : "false", blocks.c_str(), missing.c_str(), bad.c_str());
  }
  tw_printf("%s],\n  \"stretches\": [", d.files.empty() ? "" : "\n  ");
  for (size_t i = 0; i < d.stretches.size(); ++i) {
    const tw_tape_stretch_t& st = d.stretches[i];
    tw_printf("%s\n    {\"framing\": \"%s\", \"bytes\": %lld, \"time\": %.6f, \"end\": %.6f}",
              i ? "," : "", tw_tape_frame_text(st.frame).c_str(), static_cast<long long>(st.bytes),
              seconds(image, st.start), seconds(image, st.end));
  }
  tw_printf("%s],\n  \"notes\": [", d.stretches.empty() ? "" : "\n  ");
  for (size_t i = 0; i < image.notes.size(); ++i)
    tw_printf("%s%s", i ? ", " : "", tw_blocks_json_string(image.notes[i], false).c_str());
  tw_printf("],\n");
  // The damage member is present just when there is damage, so scripts must treat it as optional.
  // It carries its own trailing comma because the summary follows.
  if (!damage.empty())
    tw_printf("  \"damage\": {\"time\": %.6f, \"reason\": %s},\n", seconds(image, image.duration),
              tw_blocks_json_string(damage, true).c_str());
  // Damage overrides the status worked out from the blocks, so an image that broke off reports 1
  // even if the blocks before that point are all good.
  tw_printf(
      "  \"summary\": {\"blocks\": %zu, \"good\": %d, \"bad\": %d, \"missing\": %lld, "
      "\"files\": %zu, \"complete\": %d, \"status\": %d}\n}\n",
      d.blocks.size(), d.good_blocks, d.bad_blocks, static_cast<long long>(d.missing_blocks),
      d.files.size(), d.complete_files, damage.empty() ? tw_tape_blocks_status(d) : 1);
}
