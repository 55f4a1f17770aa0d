// Spans (silent / leader / data stretches) and atoms (half-bits).
#pragma once
#include <cstdint>

enum tw_span_type : uint8_t {
  TW_SPAN_UNDETERMINED = 0,
  TW_SPAN_SILENT = 1,
  TW_SPAN_LEADER = 2,
  TW_SPAN_DATA = 3,
};

inline constexpr int32_t TW_ATOMS_MAX = 800000000;
inline constexpr int32_t TW_ATOMS_CHUNK = 100001;
inline constexpr int64_t TW_SQUAWK_MAX_LEN = 1100;

struct tw_atom_t {
  int64_t smpnum;
  double smpnum_dbl;
  float lock;
  float power0;
  float power1;
  float confidence;
  char value;  // 0 undecided, '0', '1', 'L' (synthetic leader)
  uint8_t interpolated;
  uint8_t inserted;
};

struct tw_span_t {
  int64_t start;
  int64_t len;
  uint8_t type;
  float speed;
  tw_atom_t* atoms;  // owned; may be null
  int32_t num_cycs;  // -1 once the array has been released
  int8_t phase_ix;   // 0..3, -1 none
  uint8_t flips_polarity;
  uint8_t need_to_invert;
  double lock_quality;
  uint8_t lock_dropout;
  int64_t first_feature;
};

// A fresh span: no atoms, phase -1, the rest zero.
tw_span_t tw_span_new(int64_t start, int64_t len, uint8_t type);
const char* tw_span_type_name(uint8_t type);
// A data span of at most 1100 samples whose predecessor is silent.
bool tw_span_is_squawk(const tw_span_t* spans, int i);
// "[%lld]" position of a span: its first atom if it has an array, else start.
int64_t tw_span_time(const tw_span_t* s);
// Releases every atom array (num_cycs -> -1) and the span array.
void tw_spans_free(tw_span_t** spans, int* count);

int tw_append_atom(tw_atom_t** atoms, int32_t* fill, int64_t* capacity, const tw_atom_t* atom);
int sanity_check_spans(const tw_span_t* spans, int count, uint8_t caller_id);
int tw_spans_coagulate(tw_span_t* spans, int* count);
int tw_spans_synth_leader_atoms(tw_span_t* spans, int count, int rate, int64_t nsamples);
int tw_spans_silence_atomless(tw_span_t* spans, int count, bool verbose);
// Inserts an atom of the given value at index h of a span's array: the
// atoms before h move earlier and those from h on later, sharing out room
// samples in proportion to their distance to the span's end (the next
// span's first atom, or nsamples when next is null).
int tw_span_insert_atom(tw_span_t* span, tw_span_t* next, int64_t nsamples, int32_t h, int64_t room,
                        char value, bool verbose);
// Several insertions at once, each before the atom before[j] of the array
// as given (strictly ascending): the same atoms, positions and warnings as
// inserting them one by one, first to last, but the array is built once.
int tw_span_insert_atoms(tw_span_t* span, const tw_span_t* next, int64_t nsamples,
                         const int32_t* before, int32_t count, int64_t room, char value,
                         bool verbose);
// The same insertions where only the rounded positions count (the caller
// rounds smpnum_dbl next): every position rounds as after
// tw_span_insert_atoms, every copied field and warning is the same, and
// smpnum_dbl holds the rounded value. Linear in the span's atoms but for
// the few whose rounding or guard is too close to call, which are followed
// through every insertion.
int tw_span_insert_atoms_rounded(tw_span_t* span, const tw_span_t* next, int64_t nsamples,
                                 const int32_t* before, int32_t count, int64_t room, char value,
                                 bool verbose);
