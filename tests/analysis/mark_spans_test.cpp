#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/mark_spans.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "records/spans.h"

namespace {

const double kLow = static_cast<double>(1.5e-4f);
const double kHigh = 0.02;
const double kHush = 2e-5;

// Synthetic power tracks built from stretches of the three kinds of tape.
struct tracks {
  std::vector<float> p0, p1;
  void silence(int64_t n) { add(n, 0.0f, 0.0f); }
  void leader(int64_t n) { add(n, 0.01f, 1.0f); }
  // Data: 20 samples of 1200 Hz dominance, then 20 of 2400 Hz, ending with
  // 1200 Hz so that the first and last samples are loud 0-tone samples.
  void data(int64_t n) {
    for (int64_t k = 0; k < n; k++) {
      bool zero = (k / 20) % 2 == 0 || k >= n - 20;
      p0.push_back(zero ? 1.0f : 0.1f);
      p1.push_back(zero ? 0.1f : 1.0f);
    }
  }
  void zero_tone(int64_t n) { add(n, 1.0f, 0.05f); }
  void add(int64_t n, float a, float b) {
    p0.insert(p0.end(), n, a);
    p1.insert(p1.end(), n, b);
  }
  int64_t n() const { return static_cast<int64_t>(p0.size()); }
};

struct span_desc {
  uint8_t type;
  int64_t start, len;
  bool operator==(const span_desc& o) const {
    return type == o.type && start == o.start && len == o.len;
  }
};
std::ostream& operator<<(std::ostream& os, const span_desc& s) {
  return os << "{" << int(s.type) << "," << s.start << "," << s.len << "}";
}

struct marked {
  int code;
  std::string text;
  std::vector<span_desc> spans;
};

marked mark(tracks& t, int rate = 44100, double hush = kHush, float max_power = 1.0f) {
  tw_goertzel_t g{t.p0.data(), t.p1.data()};
  tw_span_t* spans = reinterpret_cast<tw_span_t*>(uintptr_t{8});
  int count = -1;
  marked m;
  tw_console_capture_begin();
  m.code = tw_mark_spans(&g, max_power, t.n(), rate, kLow, kHigh, hush, &spans, &count);
  m.text = tw_console_capture_end();
  for (int i = 0; i < count; i++) {
    m.spans.push_back({spans[i].type, spans[i].start, spans[i].len});
    EXPECT_EQ(spans[i].atoms, nullptr);
    EXPECT_EQ(spans[i].phase_ix, -1);
    EXPECT_EQ(spans[i].num_cycs, 0);
  }
  if (m.code != 0) {
    EXPECT_EQ(spans, nullptr);
    EXPECT_EQ(count, 0);
  }
  tw_spans_free(&spans, &count);
  return m;
}

constexpr uint8_t U = TW_SPAN_UNDETERMINED, S = TW_SPAN_SILENT, L = TW_SPAN_LEADER,
                  D = TW_SPAN_DATA;

}  // namespace

TEST(MarkSpans, LeaderDataSilenceWidenedByRate) {
  struct {
    int rate;
    int64_t t, r;
  } cases[] = {{22050, 10, 183}, {44100, 20, 367}, {48000, 21, 399}};
  for (const auto& c : cases) {
    tracks t;
    t.silence(5000);
    t.leader(10000);
    t.data(8000);
    t.silence(6000);
    marked m = mark(t, c.rate);
    ASSERT_EQ(m.code, 0);
    // The classifier's closing sample at 5000 is absorbed by the silence;
    // the silent tail merges without a note.
    std::vector<span_desc> want = {{S, 0, 5001},
                                   {L, 5001, 9999 - c.t},
                                   {D, 15000 - c.t, 8000 + c.t + c.r},
                                   {S, 23000 + c.r, 6000 - c.r}};
    EXPECT_EQ(m.spans, want) << c.rate;
    EXPECT_EQ(m.text, "") << c.rate;
  }
}

TEST(MarkSpans, EdgesOfTheRecording) {
  struct {
    const char* what;
    void (*build)(tracks&);
    std::vector<span_desc> want;
    const char* note;
  } cases[] = {
      {"all leader",
       [](tracks& t) { t.leader(10000); },
       {{L, 0, 9999}},
       "    M: [9999] Final span is one sample of silence; deleting.\n"},
      {"starts with data",
       [](tracks& t) {
         t.data(6000);
         t.silence(5000);
       },
       {{D, 0, 6000}, {S, 6000, 5000}},
       ""},
      // Cut in the middle of data: the undetermined last span is empty
      // and the data span takes it over instead of running past it.
      {"ends in data",
       [](tracks& t) {
         t.silence(5000);
         t.leader(10000);
         t.data(3000);
       },
       {{S, 0, 5001}, {L, 5001, 9979}, {D, 14980, 3019}},
       "    M: [17999] Final span is one sample of silence; deleting.\n"},
      // Leader tone after the last data, too short to be decided: an
      // undetermined span of 376 samples would keep 9 after the run-out.
      {"short tail taken whole",
       [](tracks& t) {
         t.silence(5000);
         t.leader(10000);
         t.data(3000);
         t.leader(377);
       },
       {{S, 0, 5001}, {L, 5001, 9979}, {D, 14980, 3020 + 376}},
       "    M: [18376] Final span is one sample of silence; deleting.\n"},
      {"tail just long enough to keep",
       [](tracks& t) {
         t.silence(5000);
         t.leader(10000);
         t.data(3000);
         t.leader(378);
       },
       {{S, 0, 5001}, {L, 5001, 9979}, {D, 14980, 3020 + 367}, {U, 18367, 10}},
       "    M: [18377] Final span is one sample of silence; deleting.\n"},
      // Cut a few samples into the first bit after a leader: the empty
      // undetermined span goes to the leader (with the 4-sample gap).
      {"cut just after leader",
       [](tracks& t) {
         t.silence(5000);
         t.leader(10000);
         t.zero_tone(5);
       },
       {{S, 0, 5001}, {L, 5001, 10003}},
       "    M: [15004] Final span is one sample of silence; deleting.\n"},
      // A recording ending in DC or hum: a few loud samples at the very end
      // of a silence leave a sliver that stays undetermined on its own.
      {"sliver after silence",
       [](tracks& t) {
         t.silence(5000);
         t.leader(10000);
         t.data(3000);
         t.silence(6000);
         t.zero_tone(3);
         t.silence(5);
       },
       {{S, 0, 5001}, {L, 5001, 9979}, {D, 14980, 3020 + 367}, {S, 18367, 5636}, {U, 24003, 4}},
       "    M: [24007] Final span is one sample of silence; deleting.\n"},
  };
  for (const auto& c : cases) {
    tracks t;
    c.build(t);
    marked m = mark(t);
    ASSERT_EQ(m.code, 0) << c.what;
    EXPECT_EQ(m.spans, c.want) << c.what;
    EXPECT_EQ(m.text, c.note) << c.what;
    int64_t end = 0;
    for (size_t i = 0; i < m.spans.size(); i++) {
      const span_desc& s = m.spans[i];
      EXPECT_EQ(s.start, end) << c.what;
      if (i == 0 || m.spans[i - 1].type != S) {
        EXPECT_GE(s.len, 10) << c.what;
      }
      end = s.start + s.len;
    }
  }
}

TEST(MarkSpans, ShortGapsJoinTheSpanBefore) {
  // A 0-tone stretch between silence and leader: G = 257 at 44100.
  for (int64_t g : {256, 257}) {
    tracks t;
    t.silence(5000);
    t.zero_tone(g);
    t.leader(10000);
    t.data(4000);
    t.silence(5000);
    marked m = mark(t);
    ASSERT_EQ(m.code, 0);
    ASSERT_GE(m.spans.size(), 3u);
    if (g == 256) {
      // 1 closing sample + 255 samples before the leader's start.
      EXPECT_EQ(m.spans[0], (span_desc{S, 0, 5000 + g}));
      EXPECT_EQ(m.spans[1].type, L);
      EXPECT_EQ(m.spans[1].start, 5000 + g);
    } else {
      EXPECT_EQ(m.spans[0], (span_desc{S, 0, 5000 - 20}));
      EXPECT_EQ(m.spans[1], (span_desc{D, 4980, g + 20 + 367}));
      EXPECT_EQ(m.spans[2].type, L);
      EXPECT_EQ(m.spans[2].start, 5000 + g + 367);
    }
  }
}

TEST(MarkSpans, WeakDataIsHushedIntoSilence) {
  // Two faint 0-tone clicks 2200 samples apart in silence make a data span
  // of 2201 samples with mean powers of about 1.9e-5.
  auto build = [](tracks& t) {
    t.silence(5000);
    t.add(1, 0.021f, 0.0f);
    t.silence(2199);
    t.add(1, 0.021f, 0.0f);
    t.silence(5000);
    t.leader(10000);
  };
  tracks a;
  build(a);
  marked hushed = mark(a, 44100, kHush);
  ASSERT_EQ(hushed.code, 0);
  ASSERT_EQ(hushed.spans.size(), 2u);
  EXPECT_EQ(hushed.spans[0].type, S);
  EXPECT_EQ(hushed.spans[1].type, L);

  tracks b;
  build(b);
  marked kept = mark(b, 44100, 0.0);
  ASSERT_EQ(kept.code, 0);
  ASSERT_EQ(kept.spans.size(), 4u);
  EXPECT_EQ(kept.spans[1], (span_desc{D, 5000 - 20, 2201 + 20 + 367}));
}

TEST(MarkSpans, AppendSpanGrowthAndRefusal) {
  tw_span_t* spans = nullptr;
  int count = 0, cap = 0;
  tw_span_t s = tw_span_new(0, 1, S);
  for (int i = 0; i < 51; i++) {
    s.start = i;
    ASSERT_EQ(append_span(&spans, &count, &cap, &s), 0);
    if (i == 0) {
      EXPECT_EQ(cap, 50);
    }
  }
  EXPECT_EQ(cap, 100);
  EXPECT_EQ(spans[50].start, 50);
  s.num_cycs = 100000001;
  tw_console_capture_begin();
  EXPECT_EQ(append_span(&spans, &count, &cap, &s), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(), "B: append_span: span has insane num_cycs 100000001\n");
  EXPECT_EQ(count, 51);
  tw_free(spans);
}

TEST(MarkSpans, OutOfMemoryHandsNothingOver) {
  for (int fail_at : {1, 2}) {  // classifier array, then the final array
    tracks t;
    t.silence(5000);
    t.leader(10000);
    tw_alloc_fail_at(fail_at);
    marked m = mark(t);
    tw_alloc_fail_at(0);
    EXPECT_EQ(m.code, TW_E_OOM);
    EXPECT_EQ(m.text, "E: out of memory allocating spans.\n");
  }
}
