// The report page as written, read without a browser: one self-contained,
// well-formed file whose embedded record and tables say what the record
// says, whatever bytes the names hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/codes.h"
#include "page_check.h"
#include "tapemap/html.h"
#include "tapemap_fixtures.h"

namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal checks return without a value and so need a
// void function. After a failure the test goes on with whatever html holds.
std::string page_of(const tw_tapemap_t& m) {
  std::string html;
  EXPECT_EQ(tw_tapemap_html(m, &html), TW_OK);
  return html;
}

// Indexed by a block's numeric state, so the order must match the values of the state constants.
const char* const STATE_WORDS[] = {"good", "repaired", "bad", "missing"};

// Compares the page with the record it was made from in both of its forms: the embedded JSON
// first, then the tables in the markup.
TEST(TapemapPage, GeneratedTapeGivesASelfContainedPageOfItsRecord) {
  tw_tapemap_t m = fixture_map();
  std::string html = page_of(m);
  // Searching backwards from position 0 can only match at the very start, so nothing may come
  // before the doctype.
  ASSERT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  // Both checkers return the first problem as text, so comparing with an empty string prints that
  // problem on failure.
  EXPECT_EQ(page_tag_fault(html), "");
  EXPECT_EQ(page_external_reference(html), "");
  EXPECT_EQ(html, page_of(m)) << "the same record must give the same bytes";

  nlohmann::json d = page_data(html);
  ASSERT_TRUE(d.is_object());
  ASSERT_EQ(d["blocks"].size(), m.blocks.size());
  for (size_t i = 0; i < m.blocks.size(); ++i) {
    const nlohmann::json& b = d["blocks"][i];
    EXPECT_EQ(b["state"], STATE_WORDS[m.blocks[i].state]) << i;
    EXPECT_EQ(b["name"], m.blocks[i].name) << i;
    EXPECT_EQ(b["number"], m.blocks[i].number) << i;
    // Allows only a few units in the last place, so the page has to write times at nearly full
    // double precision; rounding to milliseconds could fail here.
    EXPECT_DOUBLE_EQ(b["time"].get<double>(), m.blocks[i].time) << i;
    EXPECT_EQ(b["sources"].size(), m.blocks[i].sources.size()) << i;
  }
  EXPECT_EQ(d["level"]["min"].size(), m.level_min.size());
  EXPECT_EQ(d["spans"].size(), m.spans.size());
  EXPECT_EQ(d["speed"].size(), m.speed.size());
  EXPECT_EQ(d["rate"], 44100);

  // The tables read without the script: a row per file and per block.
  EXPECT_EQ(count_of(html, "<tr data-file="), m.files.size());
  EXPECT_EQ(count_of(html, "<tr data-block="), m.blocks.size());
  // The states must add up to the total: 4 + 1 + 1 + 1 = 7.
  EXPECT_NE(html.find("7 blocks: 4 good, 1 repaired, 1 bad, 1 missing; 3 files, 2 complete"),
            std::string::npos);
  EXPECT_NE(html.find("<td>TABLE</td>"), std::string::npos);
  EXPECT_NE(html.find("incomplete</td><td>1</td><td>0</td>"), std::string::npos)
      << "TABLE lacks block 1 and has block 0 bad";
  EXPECT_NE(html.find("<td>1 in 12000</td>"), std::string::npos);
  EXPECT_NE(html.find("<dt>Time taken</dt><dd>1.2 s</dd>"), std::string::npos);
}

// Puts markup, quotes and invalid bytes into each kind of text the record carries, then checks
// that the markup shows them escaped and that the JSON gives them back.
TEST(TapemapPage, HostileTextStaysText) {
  tw_tapemap_t m = fixture_map("a</script><script>alert(1)</script>&\"'<!--\xFF.wav");
  // The explicit length covers exactly the five bytes: three of markup, 0x80 and one backslash.
  m.blocks[0].name = std::string("<b>\x80\\", 5);
  m.blocks[1].note = "</style><img src=x onerror=alert(1)>";
  m.blocks[2].sources[0].pass = "</SCRIPT >";
  m.files[0].name = "\"><svg onload=alert(1)>";
  m.summary.push_back({"<i>label</i>", "value & </dd>"});
  std::string html = page_of(m);
  EXPECT_EQ(page_tag_fault(html), "");
  // HTML tag names ignore case, so the counts run on a lowercased copy; otherwise the "</SCRIPT >"
  // planted above would slip past them.
  std::string low;
  for (char c : html) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(count_of(low, "</script"), 2u) << "only the page's own two scripts end";
  EXPECT_EQ(count_of(low, "<script"), 2u);
  EXPECT_EQ(count_of(low, "<img"), 0u);
  EXPECT_EQ(count_of(low, "<svg onload"), 0u);
  EXPECT_EQ(count_of(low, "<i>"), 0u);
  EXPECT_NE(html.find("&lt;/script&gt;&lt;script&gt;alert(1)"), std::string::npos);
  EXPECT_NE(html.find("&quot;&gt;&lt;svg onload=alert(1)&gt;"), std::string::npos);

  // page_data cuts at the first "</script>". A raw one inside a name would end the record early,
  // the rest would not parse, and is_object() would be false.
  nlohmann::json d = page_data(html);
  ASSERT_TRUE(d.is_object()) << "the escaped record must still be JSON";
  // Paths that are not UTF-8 keep their valid part; tape names show their
  // bytes the way the text reports do.
  EXPECT_EQ(d["recordings"][0], "a</script><script>alert(1)</script>&\"'<!--\xEF\xBF\xBD.wav");
  // The backslash itself is written as \x5C, so a name holding a real backslash cannot be mistaken
  // for an escaped byte.
  EXPECT_EQ(d["blocks"][0]["name"], "<b>\\x80\\x5C");
  EXPECT_EQ(d["blocks"][1]["note"], "</style><img src=x onerror=alert(1)>");
  // A source is stored as an array, with its pass first.
  EXPECT_EQ(d["blocks"][2]["sources"][0][0], "</SCRIPT >");
}

// Covers a default-constructed record first, then a normal one with single fields spoiled, so that
// each replacement value can be checked on its own.
TEST(TapemapPage, EmptyAndOddRecordsStillGiveAWholePage) {
  tw_tapemap_t empty;
  std::string html = page_of(empty);
  EXPECT_EQ(page_tag_fault(html), "");
  EXPECT_NE(html.find("No files found."), std::string::npos);
  nlohmann::json d = page_data(html);
  ASSERT_TRUE(d.is_object());
  EXPECT_TRUE(d["level"].is_null());
  EXPECT_EQ(d["blocks"].size(), 0u);

  // Values no program should give are drawn as something sane, never as
  // text that breaks the record.
  tw_tapemap_t odd = fixture_map();
  // JSON has no notation for NaN or infinity, so written out raw they would make the whole record
  // unreadable.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  odd.blocks[0].time = nan;
  // Outside the four states, so STATE_WORDS must not be indexed with it; the page is expected to
  // say "bad".
  odd.blocks[0].state = 9;
  odd.blocks[0].header_crc = 7;
  odd.duration = std::numeric_limits<double>::infinity();
  odd.spans[0].kind = 5;
  // A speed point without a time is expected to be dropped, not set to 0, hence the size less one
  // below.
  odd.speed.push_back({nan, 1.0});
  odd.level_max.pop_back();  // min and max disagree: no envelope rather than a wrong one
  html = page_of(odd);
  d = page_data(html);
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["blocks"][0]["time"], 0.0);
  EXPECT_EQ(d["blocks"][0]["state"], "bad");
  EXPECT_EQ(d["blocks"][0]["header_crc"], "none");
  EXPECT_EQ(d["duration"], 0.0);
  // A span is an array too, with its kind at index 2; the unknown kind 5 is expected to turn into
  // data.
  EXPECT_EQ(d["spans"][0][2], TW_TAPEMAP_DATA);
  EXPECT_EQ(d["speed"].size(), odd.speed.size() - 1);
  EXPECT_TRUE(d["level"].is_null());
}

}  // namespace
