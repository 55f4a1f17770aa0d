/*
 * Reports the blocks, files and protected stretches found on a tape image, either as a text table
 * with a summary or as one JSON document. Both forms take the same structures and change nothing
 * in them. They share the conversion from sample positions to seconds and the rule that a header
 * cut short makes the data bad. An empty damage string means that no damage is reported.
 */
#include "apps/tarnwick-blocks/block_report.h"

#include "app/json.h"

#include <cstdio>

#include "common/console.h"
#include "tape/files.h"
#include "tape/framing.h"

namespace {

// Joins the set flags with commas, as in "last,locked"; with none set the result is empty.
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

// Without a data CRC result, a complete header means there was nothing to check, shown as "-",
// while an incomplete one means the block broke off and counts as bad.
const char* data_text(const tw_tape_block_t& b) {
  if (b.data_crc == tw_tape_crc::none) return b.header_complete ? "-" : "BAD";
  return b.data_crc == tw_tape_crc::ok ? "ok" : "BAD";
}

// The same cases as data_text in the words of the JSON. The two must be kept in step or the
// reports disagree about a block.
const char* data_json(const tw_tape_block_t& b) {
  if (b.data_crc == tw_tape_crc::none) return b.header_complete ? "none" : "bad";
  return b.data_crc == tw_tape_crc::ok ? "ok" : "bad";
}

// Both ends of a range belong to it: the pairs 3,3 and 5,7 give "3, 5-7".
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

// An image with no positive rate gets time 0 instead of a division by zero.
double seconds(const tw_tape_image_t& image, double samples) {
  return image.rate > 0 ? samples / image.rate : 0.0;
}

}  // namespace

void tw_blocks_report_text(const char* input, const tw_tape_image_t& image,
                           const tw_tape_blocks_t& d, const std::string& damage) {
  tw_printf("Input: %s (%s, %d Hz, %.2f s)\n", input, tw_tape_format_name(image.format), image.rate,
            seconds(image, image.duration));
  if (d.blocks.empty()) {
    tw_printf("\nNo blocks found (%lld bytes framed).\n", static_cast<long long>(d.bytes));
  } else {
    tw_printf(
        "\n    time  file        block  length  load      exec      flags            header  "
        "data\n");
    for (const tw_tape_block_t& b : d.blocks) {
      char flags[32];
      std::string words = flag_words(b);
      // All three words together take 17 characters, which leaves room in the buffer for the
      // number and the space.
      std::snprintf(flags, sizeof flags, "%02X %s", b.flags, words.c_str());
      // A damaged header shows the number its file counts it as, marked.
      char number[16];
      // Four digits and the question mark fill the same five columns as an undamaged number.
      if (b.header_ok)
        std::snprintf(number, sizeof number, "%5u", b.number);
      else
        std::snprintf(number, sizeof number, "%4u?", b.slot);
      // A block that broke off says how much of it arrived.
      char note[64] = "";
      // The cut header is tested first, since a block without a whole header has no dependable
      // length to compare with. For the others the two CRC bytes count on both sides: 100 data
      // bytes and no CRC out of a length of 256 reads "100 of 258".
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
      // Several reasons can hold at once and are joined, for example "missing 2-3; bad 5; last
      // block not found".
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
  // The image's duration serves as the position of the damage, here and in the JSON.
  if (!damage.empty())
    tw_printf("W: The image is damaged at %.3f s (%s); the blocks after that point are not read.\n",
              seconds(image, image.duration), damage.c_str());
  // Printed even when no block was found, so the text report always ends with this line.
  tw_printf("Summary: %zu block%s, %d good, %d bad, %lld missing; %zu file%s, %d complete.\n",
            d.blocks.size(), d.blocks.size() == 1 ? "" : "s", d.good_blocks, d.bad_blocks,
            static_cast<long long>(d.missing_blocks), d.files.size(),
            d.files.size() == 1 ? "" : "s", d.complete_files);
}

void tw_blocks_report_json(const char* input, const tw_tape_image_t& image,
                           const tw_tape_blocks_t& d, const std::string& damage) {
  tw_app_json j;
  // Stored as the bytes it was given; whatever is not UTF-8 in it is replaced when the text is
  // made. Tape names are converted beforehand instead.
  j["input"] = input;
  j["format"] = tw_tape_format_name(image.format);
  j["rate"] = image.rate;
  j["duration"] = seconds(image, image.duration);
  j["bytes"] = d.bytes;
  tw_app_json blocks = tw_app_json::array();
  for (const tw_tape_block_t& b : d.blocks) {
    tw_app_block_fields f;
    f.name = b.name;
    f.number = b.number;
    f.length = b.length;
    f.load = b.load;
    f.exec = b.exec;
    f.flags = b.flags;
    f.next_file = b.next_file;
    // The header fields above are passed on even when this says "bad", so a reader must check it
    // before relying on them.
    f.header_crc = b.header_ok ? "ok" : "bad";
    f.data_crc = data_json(b);
    f.time = seconds(image, b.start);
    tw_app_json jb = tw_app_json_block(f);
    // The text table shows either the header's number or the slot; here both are given, so a
    // script can compare them.
    jb["slot"] = b.slot;
    jb["last"] = b.last();
    jb["empty"] = b.empty_flag();
    jb["locked"] = b.locked();
    jb["truncated"] = b.truncated();
    jb["received"] = b.data.size();
    jb["file_index"] = b.file;
    blocks.push_back(std::move(jb));
  }
  j["blocks"] = std::move(blocks);
  tw_app_json files = tw_app_json::array();
  for (const tw_tape_file_t& f : d.files) {
    tw_app_json missing = tw_app_json::array();
    // Ranges are written out in full, so 2 to 4 becomes 2, 3, 4. The counter is wider than the
    // 16-bit ends because a range may end at 65535, where a 16-bit counter would wrap to 0 and the
    // loop would not end.
    for (const auto& r : f.missing)
      for (uint32_t n = r.first; n <= r.second; ++n) missing.push_back(n);
    files.push_back({{"name", tw_app_json_tape_name(f.name)},
                     {"load", f.load},
                     {"exec", f.exec},
                     {"bytes", f.bytes},
                     {"complete", f.complete},
                     {"last_block_found", f.last_found},
                     {"blocks", f.blocks},
                     {"missing", std::move(missing)},
                     {"bad", f.bad}});
  }
  j["files"] = std::move(files);
  tw_app_json stretches = tw_app_json::array();
  for (const tw_tape_stretch_t& st : d.stretches)
    stretches.push_back({{"framing", tw_tape_frame_text(st.frame)},
                         {"bytes", st.bytes},
                         {"time", seconds(image, st.start)},
                         {"end", seconds(image, st.end)}});
  j["stretches"] = std::move(stretches);
  j["notes"] = image.notes;
  // The key is absent when there is no damage, so a script can test for its presence.
  if (!damage.empty()) j["damage"] = {{"time", seconds(image, image.duration)}, {"reason", damage}};
  // Damage forces status 1 whatever the blocks say; otherwise tw_tape_blocks_status decides.
  j["summary"] = {{"blocks", d.blocks.size()},
                  {"good", d.good_blocks},
                  {"bad", d.bad_blocks},
                  {"missing", d.missing_blocks},
                  {"files", d.files.size()},
                  {"complete", d.complete_files},
                  {"status", damage.empty() ? tw_tape_blocks_status(d) : 1}};
  // Passed as an argument, not as the format, because names in the text may contain percent signs.
  tw_printf("%s", tw_app_json_text(j).c_str());
}
