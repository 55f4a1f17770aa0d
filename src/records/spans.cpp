#include "records/spans.h"

#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/tones.h"
#include "records/atom_moves.h"

tw_span_t tw_span_new(int64_t start, int64_t len, uint8_t type) {
  tw_span_t s;
  std::memset(&s, 0, sizeof s);
  s.start = start;
  s.len = len;
  s.type = type;
  s.atoms = nullptr;
  s.num_cycs = 0;
  s.phase_ix = -1;
  return s;
}

const char* tw_span_type_name(uint8_t type) {
  switch (type) {
    case TW_SPAN_SILENT: return "silent";
    case TW_SPAN_LEADER: return "leader";
    case TW_SPAN_DATA: return "data";
    default: return "???";
  }
}

bool tw_span_is_squawk(const tw_span_t* spans, int i) {
  if (i <= 0) return false;
  return spans[i].type == TW_SPAN_DATA && spans[i - 1].type == TW_SPAN_SILENT &&
         spans[i].len <= TW_SQUAWK_MAX_LEN;
}

int64_t tw_span_time(const tw_span_t* s) {
  if (s->atoms != nullptr && s->num_cycs > 0) return s->atoms[0].smpnum;
  return s->start;
}

void tw_spans_free(tw_span_t** spans, int* count) {
  if (*spans != nullptr) {
    for (int i = 0; i < *count; i++) {
      tw_free((*spans)[i].atoms);
      (*spans)[i].atoms = nullptr;
      (*spans)[i].num_cycs = -1;
    }
    tw_free(*spans);
  }
  *spans = nullptr;
  *count = 0;
}

int tw_append_atom(tw_atom_t** atoms, int32_t* fill, int64_t* capacity, const tw_atom_t* atom) {
  // Checked before anything is touched, so a full array stays as it is.
  if (*fill >= TW_ATOMS_MAX) {
    tw_printf("\nE: Maximum number of atoms exceeded (%d).\n", TW_ATOMS_MAX);
    return TW_E_TOO_MANY_ATOMS;
  }
  if (*fill < 0) {
    tw_printf("\nB: %s: fill < 0 (%d)\n", "tw_append_atom", *fill);
    return TW_E_BUG;
  }
  if (*fill + 1 >= *capacity) {
    // By half the size once that is more than a step: the copying stays
    // linear in the length of a long span.
    int64_t cap = *capacity + (*capacity / 2 > TW_ATOMS_CHUNK ? *capacity / 2 : TW_ATOMS_CHUNK);
    // The capacity starts at 0 for each run of appends; an array that
    // already holds more atoms than that must not be cut short.
    while (*fill + 1 >= cap) cap += TW_ATOMS_CHUNK;
    void* p = tw_realloc(*atoms, static_cast<size_t>(*fill) * sizeof(tw_atom_t),
                         static_cast<size_t>(cap) * sizeof(tw_atom_t));
    if (p == nullptr) {
      tw_printf("\nE: Out of memory appending new atom.\n");
      return TW_E_OOM;
    }
    *atoms = static_cast<tw_atom_t*>(p);
    *capacity = cap;
  }
  (*atoms)[*fill] = *atom;
  (*fill)++;
  return TW_OK;
}

int sanity_check_spans(const tw_span_t* spans, int count, uint8_t caller_id) {
  static const char* const fn = "sanity_check_spans";
  if (count <= 0) return TW_OK;
  if (spans[0].start != 0) {
    tw_printf("B: %s: span 0 doesn't start at 0 smps! (%lld smps)\n", fn,
              static_cast<long long>(spans[0].start));
    return TW_E_BUG;
  }
  for (int i = 0; i < count; i++) {
    const tw_span_t* s = &spans[i];
    if (s->num_cycs < 0) {
      tw_printf("B: %s <%d>: num_cycs < 0 (%d)\n", fn, static_cast<int>(caller_id), s->num_cycs);
      return TW_E_BUG;
    }
    if (i > 0 && s->type == spans[i - 1].type) {
      tw_printf("W: %s (caller id %u); spans %d and %d have same type\n", fn,
                static_cast<unsigned>(caller_id), i, i - 1);
    }
    if (i < count - 1) {
      const tw_span_t* n = &spans[i + 1];
      if (s->atoms != nullptr && s->num_cycs > 0 && n->atoms != nullptr && n->num_cycs > 0) {
        int64_t first = n->atoms[0].smpnum;
        int64_t last = s->atoms[s->num_cycs - 1].smpnum;
        if (first < last) {
          tw_printf(
              "B: %s: <%d>: span %d first cycle (%lld) occurs prior to span %d final cycle "
              "(%lld)\n",
              fn, static_cast<int>(caller_id), i + 1, static_cast<long long>(first), i,
              static_cast<long long>(last));
          return TW_E_BUG;
        }
      }
    }
  }
  return TW_OK;
}

int tw_spans_coagulate(tw_span_t* spans, int* count) {
  // One pass: spans[w] absorbs every following span of its type, the rest
  // move down once each (not the whole tail for every absorbed span).
  if (*count <= 1) return TW_OK;
  int w = 0;
  for (int r = 1; r < *count; r++) {
    tw_span_t* a = &spans[w];
    tw_span_t* b = &spans[r];
    if (a->type != b->type) {
      w++;
      if (w != r) spans[w] = *b;
      continue;
    }
    a->len += b->len;
    if (a->phase_ix != b->phase_ix) {
      tw_printf("W: coagulating spans (%s, %s) with different phases (%d, %d)\n",
                tw_span_type_name(a->type), tw_span_type_name(b->type),
                static_cast<int>(a->phase_ix), static_cast<int>(b->phase_ix));
    }
    if (a->type != TW_SPAN_SILENT && b->num_cycs > 0 && a->atoms != nullptr &&
        b->atoms != nullptr) {
      size_t na = static_cast<size_t>(a->num_cycs);
      size_t nb = static_cast<size_t>(b->num_cycs);
      void* p = tw_realloc(a->atoms, na * sizeof(tw_atom_t), (na + nb) * sizeof(tw_atom_t));
      if (p == nullptr) {
        tw_printf("E: Out of memory amalgamating spans.\n");
        // The spans not yet read close up behind the grown one.
        const int left = *count - r;
        std::memmove(&spans[w + 1], &spans[r], static_cast<size_t>(left) * sizeof(tw_span_t));
        *count = w + 1 + left;
        return TW_E_OOM;
      }
      a->atoms = static_cast<tw_atom_t*>(p);
      std::memcpy(a->atoms + na, b->atoms, nb * sizeof(tw_atom_t));
      a->num_cycs += b->num_cycs;
    }
    // The absorbed span's atoms are either copied above or dropped.
    tw_free(b->atoms);
    b->atoms = nullptr;
  }
  *count = w + 1;
  return TW_OK;
}

int tw_spans_synth_leader_atoms(tw_span_t* spans, int count, int rate, int64_t nsamples) {
  for (int i = 0; i < count; i++) {
    tw_span_t* s = &spans[i];
    if (s->type != TW_SPAN_LEADER) continue;

    int64_t c;
    if (i == 0) {
      c = 0;
    } else {
      const tw_span_t* p = &spans[i - 1];
      if (p->type == TW_SPAN_DATA && p->num_cycs > 0 && p->atoms != nullptr) {
        float cyc = roundf(static_cast<float>(rate) / (p->speed * TW_TONE1_HZ));
        c = p->atoms[p->num_cycs - 1].smpnum + static_cast<int64_t>(cyc);
      } else {
        c = s->start;
      }
    }

    int64_t d;
    if (i == count - 1) {
      d = nsamples;
    } else {
      const tw_span_t* n = &spans[i + 1];
      if (n->type == TW_SPAN_DATA && n->num_cycs > 0 && n->atoms != nullptr) {
        d = n->atoms[0].smpnum;
        if (d < s->start + s->len) {
          tw_printf(
              "W: [%lld] Data cycle protrudes into previous leader span (#%d) by %lld smps.\n",
              static_cast<long long>(d), i, static_cast<long long>(s->start + s->len - d));
        }
      } else {
        d = s->start + s->len;
      }
    }

    double e = static_cast<double>(rate) / static_cast<double>(s->speed * TW_TONE1_HZ);
    double nd = round(static_cast<double>(d - c) / e);
    if (!(nd > 0.0)) continue;  // also catches NaN from a zero speed
    int64_t n = static_cast<int64_t>(nd);
    double step = static_cast<double>(d - c) / static_cast<double>(n);
    int64_t nominal = static_cast<int64_t>(round(e));

    int64_t cap = 0;
    double off = 0.0;
    int64_t prev = 0;
    for (int64_t j = 0; j < n; j++) {
      int64_t pos = static_cast<int64_t>(round(static_cast<double>(c) + off));
      off += step;
      if (j > 0) {
        int64_t ssl = pos - prev;
        if (ssl > nominal + 1 || ssl < nominal - 1) {
          tw_printf(
              "W: leader span %d (%lld smps): floating-point accuracy lost? SSL = %lld, nominal = "
              "%lld\n",
              i, static_cast<long long>(c), static_cast<long long>(ssl),
              static_cast<long long>(nominal));
        }
      }
      prev = pos;
      tw_atom_t a;
      std::memset(&a, 0, sizeof a);
      a.smpnum = pos;
      a.smpnum_dbl = 0.0;
      a.lock = 1.0f;
      a.power0 = 0.0f;
      a.power1 = 10.0f;
      a.confidence = 10.0f;
      a.value = 'L';
      int e2 = tw_append_atom(&s->atoms, &s->num_cycs, &cap, &a);
      if (e2 != TW_OK) return e2;
    }
  }
  return TW_OK;
}

int tw_spans_silence_atomless(tw_span_t* spans, int count, bool verbose) {
  for (int i = 0; i < count; i++) {
    tw_span_t* s = &spans[i];
    if (s->atoms == nullptr && s->num_cycs != 0) {
      tw_printf("W: what?! span %d type %s (start %lld) has %d atoms but a NULL atoms field\n", i,
                tw_span_type_name(s->type), static_cast<long long>(s->start), s->num_cycs);
      // Nothing to keep: appending behind a count with no array would
      // leave undefined atoms in front of the two silent ones.
      if (s->num_cycs > 0) s->num_cycs = 0;
    }
    if (s->type != TW_SPAN_SILENT && s->atoms != nullptr) continue;
    if (verbose && s->type != TW_SPAN_SILENT) {
      tw_printf("  W: span %d: converting %s to silent\n", i, tw_span_type_name(s->type));
    }
    s->type = TW_SPAN_SILENT;
    tw_atom_t a;
    std::memset(&a, 0, sizeof a);
    a.smpnum_dbl = 0.0;
    a.lock = 1.0f;
    a.value = '0';
    int64_t cap = 0;
    a.smpnum = s->start + 1;
    int e = tw_append_atom(&s->atoms, &s->num_cycs, &cap, &a);
    if (e != TW_OK) return e;
    a.smpnum = s->start + s->len / 2;
    e = tw_append_atom(&s->atoms, &s->num_cycs, &cap, &a);
    if (e != TW_OK) return e;
  }
  return TW_OK;
}

int tw_span_insert_atom(tw_span_t* span, tw_span_t* next, int64_t nsamples, int32_t h, int64_t room,
                        char value, bool verbose) {
  return tw_span_insert_atoms(span, next, nsamples, &h, 1, room, value, verbose);
}

int tw_span_insert_atoms(tw_span_t* span, const tw_span_t* next, int64_t nsamples,
                         const int32_t* before, int32_t count, int64_t room, char value,
                         bool verbose) {
  const int32_t n = span->num_cycs;
  if (count <= 0) return TW_OK;
  if (!tw_insert_places_ok(span, before, count)) return TW_E_BUG;
  const tw_atom_t* at = span->atoms;
  const int32_t total = n + count;

  // The positions in their final places: insertion j's atom goes to
  // before[j] + j. Later insertions lie behind earlier ones, so when
  // insertion j comes, every slot below its own is a present atom and the
  // slots above it that are still empty belong to later insertions.
  auto* pos = static_cast<double*>(tw_alloc(static_cast<size_t>(total) * sizeof(double)));
  auto* out = static_cast<tw_atom_t*>(tw_alloc(static_cast<size_t>(total) * sizeof(tw_atom_t)));
  if (pos == nullptr || out == nullptr) {
    tw_free(pos);
    tw_free(out);
    tw_printf("  E: Out of memory extending span atoms buffer.\n");
    return TW_E_OOM;
  }
  for (int32_t k = 0, j = 0, f = 0; k < n; k++) {
    if (j < count && before[j] == k) {
      pos[f++] = 0.0;  // filled when its insertion comes
      j++;
    }
    pos[f++] = at[k].smpnum_dbl;
  }

  const int64_t end = tw_span_room_end(next, nsamples);
  const int64_t span_end = span->start + span->len;

  // Each insertion spreads every atom of the span, in the order of a one
  // by one insertion: the sums of the offsets must round the same way.
  for (int32_t j = 0; j < count; j++) {
    const int32_t h = before[j] + j;  // the new slot; the atom it goes before is at h + 1
    const int32_t cur = n + j;        // atoms present now
    const int64_t ph = tw_round_pos(pos[h + 1]);
    const int64_t p0 = tw_round_pos(h > 0 ? pos[0] : pos[1]);
    const double d = static_cast<double>(end - p0);
    const double lf = static_cast<double>(room);
    // With no distance to share out there is nothing to spread.
    const int64_t a = d != 0.0 ? tw_round_pos(static_cast<double>(ph - p0) / d * lf) : 0;
    const int64_t b = d != 0.0 ? tw_round_pos(static_cast<double>(end - ph) / d * lf) : 0;

    // Atoms before the insertion point move earlier, the nearest by a.
    const double step_a = h > 0 ? static_cast<double>(a) / static_cast<double>(h) : 0.0;
    double offset = 0.0;
    for (int32_t k = 0; k < h; k++) {
      offset += step_a;
      const double moved = pos[k] - offset;
      if (tw_leaves_start(moved, span->start)) {
        if (verbose) {
          tw_printf("  W: insertion would move atom off span start [%lld < %lld]; ignoring\n",
                    (long long)tw_round_pos(moved), (long long)span->start);
        }
      } else {
        pos[k] = moved;
      }
    }
    // Atoms from the insertion point on move later, the nearest by b; the
    // empty slots of later insertions are passed over.
    const double step_b = static_cast<double>(b) / static_cast<double>(cur - h);
    offset = 0.0;
    int32_t later = count - 1;
    for (int32_t f = total - 1; f > h; f--) {
      if (later > j && f == before[later] + later) {
        later--;
        continue;
      }
      offset += step_b;
      const double moved = pos[f] + offset;
      if (tw_leaves_end(moved, span_end)) {
        if (verbose) {
          tw_printf("  W: insertion would move atom off span end [%lld >= %lld]; ignoring\n",
                    (long long)tw_round_pos(moved), (long long)span_end);
        }
      } else {
        pos[f] = moved;
      }
    }
    pos[h] = (h > 0) ? (pos[h - 1] + pos[h + 1]) * 0.5 : static_cast<double>(ph);
  }

  tw_span_place_inserted(span, before, count, pos, value, out);
  tw_free(pos);
  return TW_OK;
}

bool tw_insert_places_ok(const tw_span_t* span, const int32_t* before, int32_t count) {
  const int32_t n = span->num_cycs;
  for (int32_t j = 0; j < count; j++) {
    const int32_t h = before[j];
    if (span->atoms == nullptr || n <= 0 || h < 0 || h >= n || (j > 0 && h <= before[j - 1])) {
      tw_printf("B: %s: insertion index %d outside span of %d atoms\n", "tw_span_insert_atom",
                h + j, n + j);
      return false;
    }
  }
  return true;
}

void tw_span_place_inserted(tw_span_t* span, const int32_t* before, int32_t count,
                            const double* pos, char value, tw_atom_t* out) {
  const int32_t n = span->num_cycs;
  const tw_atom_t* at = span->atoms;
  // Each new atom is a copy of the one it goes before.
  for (int32_t k = 0, j = 0, f = 0; k < n; k++) {
    if (j < count && before[j] == k) {
      out[f] = at[k];
      out[f].smpnum_dbl = pos[f];
      out[f].value = value;
      out[f].inserted = 1;
      f++;
      j++;
    }
    out[f] = at[k];
    out[f].smpnum_dbl = pos[f];
    f++;
  }
  tw_free(span->atoms);
  span->atoms = out;
  span->num_cycs = n + count;
}

int64_t tw_span_room_end(const tw_span_t* next, int64_t nsamples) {
  if (next == nullptr) return nsamples;
  if (next->atoms != nullptr && next->num_cycs > 0) return next->atoms[0].smpnum;
  return next->start;
}
