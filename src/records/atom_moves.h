// What an atom insertion does to one position: the rounding and the two
// span guards, shared by the one-by-one and the batched insertion.
#pragma once
#include <cmath>
#include <cstdint>

// Halves away from zero; a position that is not a number stays put (0).
inline int64_t tw_round_pos(double x) {
  if (!std::isfinite(x)) return 0;
  return static_cast<int64_t>(std::round(x));
}

// The span-start guard of one moved atom: tw_round_pos(moved) < start. The
// comparison settles nearly every atom without rounding.
inline bool tw_leaves_start(double moved, int64_t start) {
  if (moved >= static_cast<double>(start) && moved < 9.0e15) return false;
  return tw_round_pos(moved) < start;
}

// The span-end guard: tw_round_pos(moved) >= end.
inline bool tw_leaves_end(double moved, int64_t end) {
  if (moved < static_cast<double>(end) - 1.0 && moved > -9.0e15) return false;
  return tw_round_pos(moved) >= end;
}

// `o = 0; m times: o += s` in doubles, the same bits, in time logarithmic
// in m: within one binade of o every addition adds the same multiple of
// o's ulp (once a tie has settled o's last bit), so such runs are summed
// at once.
double tw_run_sum(int64_t m, double s);

struct tw_span_t;
struct tw_atom_t;

// Where the room of a span's atoms ends: the next span's first atom, its
// start when it has none, or the recording's end after the last span.
int64_t tw_span_room_end(const tw_span_t* next, int64_t nsamples);

// Insertion places strictly ascending and inside the span's array; else
// says so (a bug message) and returns false.
bool tw_insert_places_ok(const tw_span_t* span, const int32_t* before, int32_t count);

// Fills out (n + count atoms) from the span's atoms with the new ones in
// their places at the positions pos, and gives it to the span.
void tw_span_place_inserted(tw_span_t* span, const int32_t* before, int32_t count,
                            const double* pos, char value, tw_atom_t* out);
