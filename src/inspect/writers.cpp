// Writers that turn power tracks, atom instants and atom
// values into inspection-file samples lined up with the recording.
#include "inspect/writers.h"

#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/s16.h"

namespace {

constexpr int16_t kSpike = 20000;
constexpr int16_t kPlateau = 2000;
constexpr int16_t kBeforeAtom = -5000;
constexpr int64_t kMaxAtomGap = 14000000;
constexpr int64_t kMaxTimesCount = 4294967295LL;

bool has_atoms(const tw_span_t* s) { return s->atoms != nullptr && s->num_cycs > 0; }

int16_t value_level(char value) {
  switch (value) {
    case '0': return 0;
    case 'L': return 5000;
    case 'S': return -30000;
    default: return 30000;
  }
}

int open_and_append(tw_inspect_t* slot, const int16_t* v, int64_t n) {
  int e = tw_inspect_file_init(slot);
  if (e != TW_OK) return e;
  return tw_inspect_append_s16(slot, v, n);
}

}  // namespace

int tw_inspect_write_powers(const float* power0, const float* power1, int64_t nsamples,
                            float max_power, float max_confidence, tw_inspect_block_t* insp) {
  size_t n = nsamples > 0 ? static_cast<size_t>(nsamples) : 0;
  tw_block<int16_t> v0(tw_alloc_array<int16_t>(n));
  tw_block<int16_t> v1(tw_alloc_array<int16_t>(n));
  tw_block<int16_t> vc(tw_alloc_array<int16_t>(n));
  if (!v0 || !v1 || !vc) {
    tw_printf("E: Out of memory allocating power debug file buffers.\n");
    return TW_E_OOM;
  }
  for (size_t t = 0; t < n; ++t) {
    v0.get()[t] = tw_float_to_s16(power0[t] / max_power);
    v1.get()[t] = tw_float_to_s16(power1[t] / max_power);
    vc.get()[t] = tw_float_to_s16(std::fabs(power0[t] - power1[t]) / max_confidence);
  }
  // All three files are attempted, whatever happens to the others.
  const int slots[3] = {TW_INSPECT_POWER0, TW_INSPECT_POWER1, TW_INSPECT_CONFIDENCE};
  const int16_t* arrays[3] = {v0.get(), v1.get(), vc.get()};
  int first = TW_OK;
  for (int k = 0; k < 3; ++k) {
    int e = open_and_append(&insp->inspect_files[slots[k]], arrays[k], nsamples);
    if (first == TW_OK) first = e;
  }
  return first;
}

int tw_inspect_append_bitsamples(const tw_span_t* span, const tw_span_t* next, int64_t* prev_pos,
                                 int span_ix, tw_inspect_t* slot) {
  const bool atoms = has_atoms(span);
  const int64_t end = (atoms && span->type != TW_SPAN_SILENT)
                          ? span->atoms[span->num_cycs - 1].smpnum
                          : span->start + span->len;
  const int64_t c = end - *prev_pos;
  if (c < 1 || c > kMaxTimesCount) {
    tw_printf("B: %s: stupid allocation (%lld x 2 bytes)\n", "tw_inspect_append_bitsamples",
              static_cast<long long>(c));
    return TW_E_BUG;
  }
  tw_block<int16_t> v(static_cast<int16_t*>(tw_calloc(static_cast<size_t>(c) * sizeof(int16_t))));
  if (!v) {
    tw_printf("E: Out of memory writing halfbit instants inspection file.\n");
    return TW_E_OOM;
  }
  // Index 0 stands for sample *prev_pos, the previous atom's instant: each
  // atom's spike is written while the atom after it is handled.
  if (atoms) {
    int64_t w = 0;
    for (int32_t j = 0; j < span->num_cycs && w < c; ++j) {
      const tw_atom_t* a = &span->atoms[j];
      int64_t n = a->smpnum - *prev_pos;
      if (n == 0) continue;
      if (n < 1 || n > kMaxAtomGap) {
        tw_printf(
            "B: %s: [%lld]: span %d/%d, type %s/%s, cyc %d, prev_smpnum %lld: smps_since_last is "
            "bad (%lld)\n",
            "tw_inspect_append_bitsamples", static_cast<long long>(a->smpnum), span_ix,
            next != nullptr ? span_ix + 1 : 0, tw_span_type_name(span->type),
            next != nullptr ? tw_span_type_name(next->type) : "null", j,
            static_cast<long long>(*prev_pos), static_cast<long long>(n));
        return TW_E_BUG;
      }
      const tw_atom_t* before = j > 0 ? &span->atoms[j - 1] : nullptr;
      v.get()[w++] =
          (before != nullptr && (before->inserted || before->interpolated)) ? -kSpike : kSpike;
      for (int64_t k = 1; k < n && w < c; ++k) v.get()[w++] = kPlateau;
      *prev_pos = a->smpnum;
    }
  }
  int e = open_and_append(slot, v.get(), c);
  *prev_pos = end;
  return e;
}

int tw_inspect_append_halfbit_values(const tw_span_t* span, const tw_span_t* next, int span_ix,
                                     tw_inspect_t* slot, int16_t* level, int64_t* prev_pos) {
  // Without a following atom the values run to the end of this span. That
  // stretch starts at the previous atom, not at the span's start: leader
  // atoms, for one, begin right after the last data atom, inside the data
  // span, so the span's own length would be too short for its atoms.
  const int64_t c = (next != nullptr && has_atoms(next)) ? next->atoms[0].smpnum - *prev_pos
                                                         : span->start + span->len - *prev_pos;
  const size_t cells = c > 0 ? static_cast<size_t>(c) : 0;
  tw_block<int16_t> v(static_cast<int16_t*>(tw_calloc(cells * sizeof(int16_t))));
  if (!v) {
    tw_printf("E: Out of memory writing halfbit instants inspection file.\n");
    return TW_E_OOM;
  }
  int64_t w = 0;
  int32_t j = 0;
  int32_t last_j = 0;
  if (has_atoms(span)) {
    for (; j < span->num_cycs && w < c; ++j) {
      const tw_atom_t* a = &span->atoms[j];
      int64_t n = a->smpnum - *prev_pos;
      if (n > kMaxAtomGap) {
        tw_printf(
            "B: %s: [%lld]: span %d,%d, type %s,%s: cycs[%d].samples_since_last is bad (%lld)\n",
            "tw_inspect_append_halfbit_values", static_cast<long long>(a->smpnum), span_ix,
            next != nullptr ? span_ix + 1 : 0, tw_span_type_name(span->type),
            next != nullptr ? tw_span_type_name(next->type) : "null", j, static_cast<long long>(n));
        return TW_E_BUG;
      }
      // Writes stay inside the array even for an atom out of order; the
      // overrun check below reports a count that went past it.
      int64_t from = w > 0 ? w : 0;
      int64_t to = w + n < c ? w + n : c;
      for (int64_t k = from; k < to; ++k) v.get()[k] = *level;
      w += n;
      if (w > 0) v.get()[(w < c ? w : c) - 1] = kBeforeAtom;
      *level = value_level(a->value);
      *prev_pos = a->smpnum;
      last_j = j;
    }
  }
  if (w > c) {
    tw_printf(
        "E: [%lld] tw_inspect_append_halfbit_values: somehow span %d, cycle %d implies a smpnum >= "
        "orig. span len (%lld vs %lld)\n",
        static_cast<long long>(tw_span_time(span)), span_ix, last_j, static_cast<long long>(w),
        static_cast<long long>(c));
    return TW_E_BUG;
  }
  // With a next span only what precedes this span's last atom is final; the
  // stretch up to the next span's first atom follows in the next call.
  return open_and_append(slot, v.get(), next != nullptr ? w : c);
}
