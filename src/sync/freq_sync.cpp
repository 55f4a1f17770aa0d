// Frequency-domain sync: inside a data span, follow which tone dominates,
// cut the span into runs where dominance changes and fill each run with
// equally spaced atom slots, one per 2400 Hz period.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "common/tones.h"
#include "inspect/writers.h"
#include "sync/freq_sync.h"

namespace {

constexpr int16_t kFlipsLevelOne = 20000;
constexpr int16_t kFlipsLevelZero = 2000;

// Where one data span's walk leaves its results. Counting only (no atoms,
// no text) sizes the span's array; a span walked on a helper thread keeps
// its text for the calling thread to print in order.
struct span_sink {
  bool count_only = false;
  int64_t atoms = 0;            // counted atoms
  int64_t capacity = 0;         // of the span's array
  std::string* text = nullptr;  // null: print at once
};

void say(span_sink* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(span_sink* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (out->text == nullptr) {
    tw_vprintf(fmt, ap);
  } else {
    char buf[512];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n > 0)
      out->text->append(
          buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  }
  va_end(ap);
}

void release_all_atoms(tw_span_t* spans, int count) {
  for (int i = 0; i < count; i++) {
    tw_free(spans[i].atoms);
    spans[i].atoms = nullptr;
    spans[i].num_cycs = 0;
  }
}

// Turns one run [last_change, j) of a data span into atoms. Every bit is
// two slots, so unless told otherwise the slot count is kept even.
int run_to_atoms(tw_span_t* spans, int i, int64_t last_change, int64_t j, double period,
                 bool forced_even, bool squawk, bool verbose, span_sink* out) {
  tw_span_t* sp = &spans[i];
  const int64_t diff = j - last_change;
  const double u = static_cast<double>(diff) / period;
  const int v = static_cast<int>(std::round(u));
  int n = v;
  if (forced_even && !squawk) {
    n = 2 * static_cast<int>(std::round(u * 0.5));
    if (n != v && verbose && !out->count_only) {
      say(out, "    W: [%lld] -> [%lld]: (%s %s) forced-even run [%d -> %d]\n",
          (long long)last_change, (long long)j, "-s", "freq", v, n);
    }
  }
  if (n <= 0) return TW_OK;
  if (out->count_only) {
    out->atoms += n;
    return TW_OK;
  }

  const double w = static_cast<double>(diff) / static_cast<double>(n);
  double pos = static_cast<double>(last_change) + 0.5 * w;
  for (int k = 0; k < n; k++, pos += w) {
    const int64_t smp = static_cast<int64_t>(std::round(pos));
    if (i > 0) {
      const tw_span_t& before = spans[i - 1];
      const int64_t before_end = before.start + before.len;
      if (smp < before_end) {
        say(out,
            "B: %s: attempt to write data cycle prior to end of previous span\n"
            "B: (prev span #%d, ends @ %lld, cyc @ %lld, last_change_smps %lld)\n",
            "tw_sync_freq", i - 1, (long long)before_end, (long long)smp, (long long)last_change);
        return TW_E_BUG;
      }
    }
    if (sp->num_cycs > 0 && sp->atoms[sp->num_cycs - 1].smpnum == smp) {
      say(out, "B: %s: [%lld]: %s span %d: adjacent cycs w/same smpnum\n", "tw_sync_freq",
          (long long)smp, tw_span_type_name(sp->type), i);
      return TW_E_BUG;
    }
    tw_atom_t atom{};
    atom.smpnum = smp;
    atom.lock = 1.0f;
    const int rc = tw_append_atom(&sp->atoms, &sp->num_cycs, &out->capacity, &atom);
    if (rc != TW_OK) return rc;
  }
  return TW_OK;
}

// One data span: the dominance walk. `flips` (may be null) receives the
// followed state per sample for the inspection file.
int sync_data_span(tw_span_t* spans, int i, const tw_goertzel_t* g, float max_power, int rate,
                   bool forced_even, bool verbose, int16_t* flips, span_sink* out) {
  tw_span_t* sp = &spans[i];
  const int64_t min_run = static_cast<int64_t>(
      std::roundf(static_cast<float>(rate) / (sp->speed * TW_TONE1_HALF_CYCLES_HZ)));
  const double period = static_cast<double>(rate) / static_cast<double>(sp->speed * TW_TONE1_HZ);
  const bool squawk = tw_span_is_squawk(spans, i);

  bool one = true;
  int64_t last_change = sp->start;
  const int64_t end = sp->start + sp->len;
  for (int64_t j = sp->start; j < end; j++) {
    const float m = g->power0[j] / max_power;
    const float o = g->power1[j] / max_power;
    const bool flip = one ? (m > o) : (o > m);
    bool accepted = false;
    int64_t diff = 0;
    if (flip) {
      diff = j - last_change;
      if (diff < min_run) {
        // Too short to be a real change: split the difference.
        last_change += diff / 2;
        if (flips != nullptr) {
          const int16_t other = one ? kFlipsLevelZero : kFlipsLevelOne;
          for (int64_t t = 0; t < diff / 2; t++) flips[last_change - 1 - sp->start + t] = other;
        }
      } else {
        accepted = true;
        one = o > m;
      }
    }
    if (flips != nullptr) flips[j - sp->start] = one ? kFlipsLevelOne : kFlipsLevelZero;
    if (accepted) {
      const int rc =
          run_to_atoms(spans, i, last_change, j, period, forced_even, squawk, verbose, out);
      if (rc != TW_OK) return rc;
      last_change = j;
    }
  }
  // The stretch after the last accepted change yields no atoms.
  return TW_OK;
}

// The data spans one after the other on the calling thread.
int sync_one_by_one(int rate, tw_span_t* spans, int count, const tw_goertzel_t* g, float max_power,
                    bool forced_even, bool verbose) {
  for (int i = 0; i < count; i++) {
    if (spans[i].type != TW_SPAN_DATA) continue;
    span_sink out;
    const int rc =
        sync_data_span(spans, i, g, max_power, rate, forced_even, verbose, nullptr, &out);
    if (rc != TW_OK) {
      release_all_atoms(spans, count);
      return rc;
    }
  }
  return TW_OK;
}

// The data spans on the run's threads: a first walk counts each span's
// atoms, the arrays are made on the calling thread, a second walk fills
// them; each span's text and result are taken in span order, and the first
// failure ends the run as it would have one span at a time.
int sync_side_by_side(int rate, tw_span_t* spans, int count, const tw_goertzel_t* g,
                      float max_power, bool forced_even, bool verbose) {
  std::unique_ptr<span_sink[]> sinks(new (std::nothrow)
                                         span_sink[static_cast<size_t>(count > 0 ? count : 1)]);
  std::unique_ptr<std::string[]> texts(new (std::nothrow)
                                           std::string[static_cast<size_t>(count > 0 ? count : 1)]);
  if (!sinks || !texts) {
    tw_printf("\nE: Out of memory appending new atom.\n");
    return TW_E_OOM;
  }
  tw_parallel_for(count, [&](int64_t i) {
    if (spans[i].type != TW_SPAN_DATA) return;
    sinks[i].count_only = true;
    sync_data_span(spans, static_cast<int>(i), g, max_power, rate, forced_even, verbose, nullptr,
                   &sinks[i]);
  });
  // A span beyond the atom limit fails inside the walk, with its message:
  // that walk runs on the calling thread.
  for (int i = 0; i < count; i++)
    if (sinks[i].atoms + 1 >= TW_ATOMS_MAX)
      return sync_one_by_one(rate, spans, count, g, max_power, forced_even, verbose);
  for (int i = 0; i < count; i++) {
    span_sink& out = sinks[i];
    out.count_only = false;
    out.text = &texts[i];
    if (spans[i].type != TW_SPAN_DATA || out.atoms == 0) continue;
    // Room for every atom and the one tw_append_atom keeps free, so that
    // the walk on a helper thread never allocates.
    out.capacity = out.atoms + 1;
    spans[i].atoms = tw_alloc_array<tw_atom_t>(static_cast<size_t>(out.capacity));
    if (!spans[i].atoms) {
      tw_printf("\nE: Out of memory appending new atom.\n");
      release_all_atoms(spans, count);
      return TW_E_OOM;
    }
  }
  int failed = TW_OK;
  std::unique_ptr<int[]> codes(
      new (std::nothrow) int[static_cast<size_t>(count > 0 ? count : 1)]());
  if (!codes) {
    release_all_atoms(spans, count);
    tw_printf("\nE: Out of memory appending new atom.\n");
    return TW_E_OOM;
  }
  tw_parallel_for(
      count,
      [&](int64_t i) {
        if (spans[i].type != TW_SPAN_DATA) return;
        codes[i] = sync_data_span(spans, static_cast<int>(i), g, max_power, rate, forced_even,
                                  verbose, nullptr, &sinks[i]);
      },
      [&](int64_t i) {
        if (failed != TW_OK) return;
        tw_printf("%s", texts[i].c_str());
        failed = codes[i];
      });
  if (failed != TW_OK) release_all_atoms(spans, count);
  return failed;
}

}  // namespace

int tw_sync_freq(int rate, tw_span_t* spans, int count, const tw_goertzel_t* g, float max_power,
                 tw_inspect_block_t* insp, bool forced_even, bool verbose) {
  const bool inspecting = insp != nullptr && insp->inspect_enabled;
  // One thread gains nothing from walking every span twice.
  if (!inspecting && tw_thread_count() > 1)
    return sync_side_by_side(rate, spans, count, g, max_power, forced_even, verbose);
  if (!inspecting) return sync_one_by_one(rate, spans, count, g, max_power, forced_even, verbose);
  tw_inspect_t* slot = &insp->inspect_files[TW_INSPECT_FREQ_POWER_FLIPS];

  for (int i = 0; i < count; i++) {
    tw_span_t* sp = &spans[i];
    tw_block<int16_t> flips(
        static_cast<int16_t*>(tw_calloc(static_cast<size_t>(sp->len) * sizeof(int16_t))));
    if (!flips) {
      tw_printf("E: Out of memory allocating frequency sync power flips buffer.\n");
      release_all_atoms(spans, count);
      return TW_E_OOM;
    }
    if (sp->type == TW_SPAN_DATA) {
      span_sink out;
      const int rc =
          sync_data_span(spans, i, g, max_power, rate, forced_even, verbose, flips.get(), &out);
      if (rc != TW_OK) {
        release_all_atoms(spans, count);
        return rc;
      }
    }
    int rc = tw_inspect_file_init(slot);
    if (rc == TW_OK) rc = tw_inspect_append_s16(slot, flips.get(), sp->len);
    if (rc != TW_OK) {
      release_all_atoms(spans, count);
      return rc;
    }
  }
  return TW_OK;
}
