#include "analysis/mark_spans.h"

#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"

namespace {

// Neighbours of a widened data span keep at least this many samples;
// anything shorter is taken into the data span whole.
constexpr int64_t kMinNeighbourLen = 10;

struct durations_t {
  int64_t decide;   // W: samples without evidence before a state is decided
  int64_t gap_min;  // G: shorter gaps are absorbed, not made into data
  int64_t lead_in;  // t
  int64_t run_out;  // r
};

durations_t durations_for(int rate) {
  durations_t d;
  d.decide = static_cast<int64_t>(round(rate * 0.05000000074505806));
  d.gap_min = static_cast<int64_t>(round(rate * 0.00582411170464246));
  d.lead_in = static_cast<int64_t>(trunc(rate * 0.00045800398945151645));
  d.run_out = static_cast<int64_t>(round(rate * 0.008320159578060657));
  return d;
}

void remove_span(tw_span_t* spans, int* count, int i) {
  tw_free(spans[i].atoms);
  std::memmove(&spans[i], &spans[i + 1], static_cast<size_t>(*count - i - 1) * sizeof(tw_span_t));
  (*count)--;
}

// Pass 1: the three-state classifier. Silent and leader stretches become
// spans; undecided stretches stay as gaps between them.
int classify(const tw_goertzel_t* g, float max_power, int64_t n, double low_factor,
             double high_factor, int64_t decide, tw_span_t** out, int* count, int* cap) {
  const double thr_high = static_cast<double>(max_power) * high_factor;
  const double thr_low = static_cast<double>(max_power) * low_factor;
  uint8_t state = TW_SPAN_UNDETERMINED;
  int64_t last_loud = -1;
  int64_t last_loud_0 = -1;
  for (int64_t i = 0; i < n; i++) {
    const float p0 = g->power0[i];
    const float p1 = g->power1[i];
    const double thr = state == TW_SPAN_LEADER ? thr_low : thr_high;
    const bool loud = static_cast<double>(p0) > thr || static_cast<double>(p1) > thr;
    const bool hf = p1 > p0;
    bool close = false;
    if (state == TW_SPAN_SILENT) {
      close = loud;
    } else if (state == TW_SPAN_LEADER) {
      close = loud && !hf;
    } else if (i - last_loud >= decide) {
      state = TW_SPAN_SILENT;
    } else if (i - last_loud_0 >= decide) {
      state = TW_SPAN_LEADER;
    }
    if (i == n - 1) close = true;
    if (close) {
      int64_t start = (state == TW_SPAN_SILENT ? last_loud : last_loud_0) + 1;
      tw_span_t s = tw_span_new(start, i - start, state);
      int e = append_span(out, count, cap, &s);
      if (e != TW_OK) return e;
      state = TW_SPAN_UNDETERMINED;
      last_loud = i;
      last_loud_0 = i;
    }
    if (loud) {
      last_loud = i;
      if (!hf) last_loud_0 = i;
    }
  }
  return TW_OK;
}

// Pass 2: every gap of at least gap_min samples becomes data; shorter
// ones are given to the span before them.
int fill_gaps(const tw_span_t* cls, int ncls, int64_t n, int64_t gap_min, tw_span_t** out,
              int* count, int* cap) {
  int e;
  if (ncls == 0 || cls[0].start != 0) {
    tw_span_t d = tw_span_new(0, ncls == 0 ? n : cls[0].start, TW_SPAN_DATA);
    if ((e = append_span(out, count, cap, &d)) != TW_OK) return e;
  }
  for (int k = 0; k < ncls; k++) {
    if ((e = append_span(out, count, cap, &cls[k])) != TW_OK) return e;
    if (k + 1 < ncls) {
      int64_t end = cls[k].start + cls[k].len;
      int64_t gap = cls[k + 1].start - end;
      if (gap >= gap_min) {
        tw_span_t d = tw_span_new(end, gap, TW_SPAN_DATA);
        if ((e = append_span(out, count, cap, &d)) != TW_OK) return e;
      } else if (gap != 0) {
        (*out)[*count - 1].len += gap;
      }
    }
  }
  if (*count > 0) {
    const tw_span_t* last = &(*out)[*count - 1];
    int64_t end = last->start + last->len;
    if (end < n) {
      tw_span_t s = tw_span_new(end, n - end, TW_SPAN_SILENT);
      if ((e = append_span(out, count, cap, &s)) != TW_OK) return e;
    }
  }
  return TW_OK;
}

void hush(tw_span_t* spans, int count, const tw_goertzel_t* g, float max_power,
          double hush_factor) {
  if (hush_factor == 0.0) return;  // 0 switches hushing off
  const double thr = static_cast<double>(max_power) * hush_factor;
  for (int i = 0; i < count; i++) {
    tw_span_t* s = &spans[i];
    if (s->type != TW_SPAN_DATA) continue;
    float sum0 = 0.0f, sum1 = 0.0f;
    for (int64_t k = s->start; k < s->start + s->len; k++) {
      sum0 += g->power0[k];
      sum1 += g->power1[k];
    }
    const float mean0 = sum0 / static_cast<float>(s->len);
    const float mean1 = sum1 / static_cast<float>(s->len);
    if (static_cast<double>(mean0) < thr && static_cast<double>(mean1) < thr) {
      tw_free(s->atoms);
      s->atoms = nullptr;
      s->num_cycs = 0;
      s->type = TW_SPAN_SILENT;
    }
  }
}

// Interior data spans reach back lead_in samples into the span before
// them and run_out samples into the one after.
void widen(tw_span_t* spans, int* count, int64_t lead_in, int64_t run_out) {
  for (int i = 1; i < *count - 1; i++) {
    if (spans[i].type != TW_SPAN_DATA) continue;
    // A recording cut off inside a data block ends with an undetermined
    // span that can be shorter than the run-out; shrinking it would give
    // a negative length, and a sliver of a few samples would later hold
    // its two silent atoms out of order or on adjacent samples. Such a
    // neighbour (or any other that would drop below the minimum) is taken
    // over whole instead.
    tw_span_t* prev = &spans[i - 1];
    if (prev->len - lead_in < kMinNeighbourLen) {
      spans[i].start = prev->start;
      spans[i].len += prev->len;
      remove_span(spans, count, i - 1);
      i--;
    } else {
      prev->len -= lead_in;
      spans[i].start -= lead_in;
      spans[i].len += lead_in;
    }
    tw_span_t* next = &spans[i + 1];
    if (next->len - run_out < kMinNeighbourLen) {
      spans[i].len += next->len;
      remove_span(spans, count, i + 1);
    } else {
      spans[i].len += run_out;
      next->start += run_out;
      next->len -= run_out;
    }
  }
}

// The same sliver after a span that widening does not reach (a recording
// cut within a few bits of the end of a leader, or after a first data
// span) goes to that span: its atoms would come out of order. After a
// silent span the sliver stands as its own span, which is sound.
void absorb_short_undetermined(tw_span_t* spans, int* count) {
  for (int i = 1; i < *count; i++) {
    const uint8_t before = spans[i - 1].type;
    const bool unreached = before == TW_SPAN_LEADER || (before == TW_SPAN_DATA && i == 1);
    if (spans[i].type == TW_SPAN_UNDETERMINED && spans[i].len < kMinNeighbourLen && unreached) {
      spans[i - 1].len += spans[i].len;
      remove_span(spans, count, i);
      i--;
    }
  }
}

}  // namespace

int append_span(tw_span_t** spans, int* count, int* capacity, const tw_span_t* span) {
  if (span->num_cycs > 100000000) {
    tw_printf("B: %s: span has insane num_cycs %d\n", "append_span", span->num_cycs);
    return TW_E_BUG;
  }
  if (*count >= *capacity) {
    // By half once past the first steps: a noisy tape of many spans is
    // not copied over for every fifty.
    int cap = *count + (*count / 2 > 50 ? *count / 2 : 50);
    void* p = tw_realloc(*spans, static_cast<size_t>(*count) * sizeof(tw_span_t),
                         static_cast<size_t>(cap) * sizeof(tw_span_t));
    if (p == nullptr) {
      tw_printf("E: out of memory allocating spans.\n");
      return TW_E_OOM;
    }
    *spans = static_cast<tw_span_t*>(p);
    *capacity = cap;
  }
  (*spans)[*count] = *span;
  (*count)++;
  return TW_OK;
}

int tw_mark_spans(const tw_goertzel_t* g, float max_power, int64_t n, int rate, double low_factor,
                  double high_factor, double hush_factor, tw_span_t** spans_out, int* count_out) {
  *spans_out = nullptr;
  *count_out = 0;
  const durations_t d = durations_for(rate);

  tw_span_t* cls = nullptr;
  int ncls = 0, cls_cap = 0;
  int e = classify(g, max_power, n, low_factor, high_factor, d.decide, &cls, &ncls, &cls_cap);
  tw_span_t* spans = nullptr;
  int count = 0, cap = 0;
  if (e == TW_OK) e = fill_gaps(cls, ncls, n, d.gap_min, &spans, &count, &cap);
  tw_free(cls);
  if (e != TW_OK) {
    tw_spans_free(&spans, &count);
    return e;
  }

  hush(spans, count, g, max_power, hush_factor);
  e = tw_spans_coagulate(spans, &count);
  if (e != TW_OK) {
    tw_spans_free(&spans, &count);
    return e;
  }
  const int before_widening = count;
  widen(spans, &count, d.lead_in, d.run_out);
  absorb_short_undetermined(spans, &count);
  if (count != before_widening) {
    // A span taken over whole may have left two equal neighbours.
    e = tw_spans_coagulate(spans, &count);
    if (e != TW_OK) {
      tw_spans_free(&spans, &count);
      return e;
    }
  }

  if (count > 0 && spans[count - 1].type == TW_SPAN_SILENT && spans[count - 1].len == 1) {
    tw_printf("    M: [%lld] Final span is one sample of silence; deleting.\n",
              static_cast<long long>(spans[count - 1].start));
    remove_span(spans, &count, count - 1);
  }
  // A recording that starts in tone can leave a sliver of a first span
  // (one sample, before the tone's power has risen): too short for any
  // atom of its own, it would end up silent with two atoms that cannot
  // lie apart and ahead of the next span's first. It goes to that span.
  if (count > 1 && spans[0].len < 4) {
    spans[1].start = spans[0].start;
    spans[1].len += spans[0].len;
    remove_span(spans, &count, 0);
  }

  for (int i = 0; i + 1 < count; i++) {
    int64_t end = spans[i].start + spans[i].len;
    if (end != spans[i + 1].start) {
      tw_printf(
          "B: %s: discontinuity between adjacent spans (%d and %d):\nB: %s: span %d ends at %lld, "
          "span %d starts at %lld\n",
          "tw_mark_spans", i, i + 1, "tw_mark_spans", i, static_cast<long long>(end), i + 1,
          static_cast<long long>(spans[i + 1].start));
      tw_spans_free(&spans, &count);
      return TW_E_BUG;
    }
  }

  *spans_out = spans;
  *count_out = count;
  return TW_OK;
}
