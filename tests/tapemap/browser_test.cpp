// The report page in a real browser (headless Chromium): the picture it
// draws, and the tiles its script leaves in the document. Each start of
// the browser costs about a second, so there are three.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "browser.h"
#include "common/codes.h"
#include "support/tmpdir.h"
#include "tapemap/html.h"
#include "tapemap_fixtures.h"

namespace {

const char* const STATE_WORDS[] = {"good", "repaired", "bad", "missing"};

#define NEED_BROWSER()                                                                     \
  do {                                                                                     \
    if (browser_path().empty())                                                            \
      GTEST_SKIP()                                                                         \
          << "no Chromium at /usr/bin/chromium (or $TW_CHROMIUM): the report page is not " \
             "checked in a browser";                                                       \
  } while (0)

std::string write_page(const tw_test_tmpdir& d, const tw_tapemap_t& m) {
  std::string path = d.file("map.html"), err;
  EXPECT_EQ(tw_tapemap_write(path.c_str(), m, true, "-!", nullptr, &err), TW_OK) << err;
  std::filesystem::create_directory(d.file("profile"));
  return path;
}

struct rgb {
  uint8_t r, g, b;
  bool operator<(const rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

TEST(TapemapBrowser, ScreenshotShowsTheMapWithEveryState) {
  NEED_BROWSER();
  tw_test_tmpdir d;
  std::string page = write_page(d, fixture_map());
  const std::string png = d.file("shot.png");
  tw_run_result r =
      browser_run(page, {"--screenshot=" + png, "--window-size=1200,800"}, d.file("profile"));
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  png_image img;
  std::string err;
  ASSERT_TRUE(png_read(png, &img, &err)) << err;
  EXPECT_EQ(img.width, 1200u);
  EXPECT_EQ(img.height, 800u);

  std::map<rgb, size_t> colours;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3)
    ++colours[{img.rgb[i], img.rgb[i + 1], img.rgb[i + 2]}];
  size_t most = 0;
  for (const auto& [c, n] : colours) most = std::max(most, n);
  const size_t pixels = size_t{img.width} * img.height;
  EXPECT_GE(colours.size(), 50u) << "a blank or nearly blank page";
  EXPECT_LT(most, pixels * 9 / 10) << "nine tenths of the page in one colour";
  // The fills of good, repaired and bad tiles, and of data spans, drawn
  // as given (the patterns keep their base colour between the stripes).
  for (rgb want :
       {rgb{0x00, 0x9E, 0x73}, rgb{0xE6, 0x9F, 0x00}, rgb{0xD5, 0x5E, 0x00}, rgb{0x00, 0x72, 0xB2}})
    EXPECT_GE(colours[want], 100u) << int(want.r) << "," << int(want.g) << "," << int(want.b);
}

// Opened at a part of the tape (a link with #t=from,to): the strip above
// holds a tile for every block, the view below just the blocks in that
// part, each with its state.
TEST(TapemapBrowser, ScriptLeavesATileForEveryBlock) {
  NEED_BROWSER();
  tw_test_tmpdir d;
  tw_tapemap_t m = fixture_map();
  std::string page = write_page(d, m);
  const double t0 = m.blocks[2].time - 0.1, t1 = m.blocks[3].end + 0.1;
  char frag[64];
  std::snprintf(frag, sizeof frag, "#t=%.3f,%.3f", t0, t1);
  tw_run_result r = browser_run(page + frag, {"--dump-dom"}, d.file("profile"));
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  const std::string& dom = r.out;
  ASSERT_NE(dom.find("data-render-ms="), std::string::npos) << "the script did not finish";

  std::map<int, std::string> strip, view;
  std::regex tile(
      " class=\"(o?tile) ([a-z]+)[^\"]*\" data-block=\"([0-9]+)\" data-state=\"([a-z]+)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tile); it != std::sregex_iterator();
       ++it) {
    const std::smatch& s = *it;
    EXPECT_EQ(s[2].str(), s[4].str()) << "class and state disagree";
    auto& into = s[1].str() == "otile" ? strip : view;
    EXPECT_TRUE(into.emplace(std::stoi(s[3].str()), s[4].str()).second)
        << "two tiles for block " << s[3];
  }
  ASSERT_EQ(strip.size(), m.blocks.size());
  std::set<int> want_view;
  for (size_t i = 0; i < m.blocks.size(); ++i) {
    EXPECT_EQ(strip[static_cast<int>(i)], STATE_WORDS[m.blocks[i].state]) << i;
    if (m.blocks[i].end >= t0 && m.blocks[i].time <= t1) want_view.insert(static_cast<int>(i));
  }
  ASSERT_EQ(want_view, (std::set<int>{2, 3}));
  ASSERT_EQ(view.size(), want_view.size());
  for (int i : want_view)
    EXPECT_EQ(view[i], STATE_WORDS[m.blocks[static_cast<size_t>(i)].state]) << i;
  EXPECT_NE(dom.find("Point at a block"), std::string::npos);
}

// A two-hour tape of 3000 blocks opened at one minute: the strip above
// shows the whole tape as bars per state (a tile each would make the page
// slow), the view below a tile for each block of that minute.
TEST(TapemapBrowser, ALongTapeKeepsItsDrawingSmall) {
  NEED_BROWSER();
  tw_test_tmpdir d;
  tw_tapemap_t m;
  m.recordings = {"long.wav"};
  m.rate = 44100;
  m.duration = 7200;
  m.files.resize(1);
  m.files[0].name = "LONG";
  for (uint32_t n = 0; n < 3000; ++n) {
    tw_tapemap_block_t b;
    b.name = "LONG";
    b.number = n;
    b.time = 1.0 + n * 2.39;
    b.end = b.time + 2.2;
    b.state = n % 10 == 3 ? TW_TAPEMAP_BAD : n % 10 == 7 ? TW_TAPEMAP_REPAIRED : TW_TAPEMAP_GOOD;
    b.file = 0;
    m.blocks.push_back(b);
  }
  std::string page = write_page(d, m);
  tw_run_result r = browser_run(page + "#t=3600,3660", {"--dump-dom"}, d.file("profile"));
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  const std::string& dom = r.out;
  ASSERT_NE(dom.find("data-render-ms="), std::string::npos) << "the script did not finish";
  EXPECT_EQ(dom.find("class=\"otile"), std::string::npos);
  for (const char* state : {"good", "repaired", "bad"})
    EXPECT_NE(dom.find(std::string("class=\"obin ") + state + "\""), std::string::npos) << state;
  std::set<int> view;
  std::regex tile(" class=\"tile ([a-z]+)[^\"]*\" data-block=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tile); it != std::sregex_iterator();
       ++it)
    view.insert(std::stoi((*it)[2].str()));
  std::set<int> want;
  for (size_t i = 0; i < m.blocks.size(); ++i)
    if (m.blocks[i].end >= 3600 && m.blocks[i].time <= 3660) want.insert(static_cast<int>(i));
  EXPECT_EQ(view, want);
  size_t rects = 0;
  for (size_t p = dom.find("<rect"); p != std::string::npos; p = dom.find("<rect", p + 1)) ++rects;
  EXPECT_LT(rects, 1000u) << "the drawing of a long tape must stay small";
}

}  // namespace
