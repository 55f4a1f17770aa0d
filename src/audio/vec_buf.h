// Eight-lane swizzled sample buffers.
#pragma once
#include <cstdint>

inline constexpr int64_t TW_VEC_ROWS_MAX = 345599999;

struct tw_vec_buf_t {
  uint8_t type;      // 1: swizzled float rows; 0: not set up (no data)
  int64_t rows;      // pre + lane_len + post
  int64_t offset;    // row of each lane's first own sample (+ filter delays)
  int64_t lane_len;  // ceil(count / 8)
  int64_t count;     // samples of the recording
  float* data;       // rows x 8 floats, 512-byte aligned; (r, l) at data[r*8+l]
};

int tw_vec_buf_init(tw_vec_buf_t* vb, const float* src, int64_t count, int64_t pre, int64_t post,
                    bool progress, const char* prefix);
int tw_vec_buf_unswizzle(const tw_vec_buf_t* vb, float** out, bool progress, const char* prefix,
                         const char* suffix);
// Prints what tw_vec_buf_unswizzle prints for a buffer of `total` samples
// (lane_len * 8), for a stage that produced the track by other means.
void tw_vec_buf_show_unswizzle(int64_t total, bool progress, const char* prefix,
                               const char* suffix);
// Frees the data (when type is 1) and clears the record.
void tw_vec_buf_free(tw_vec_buf_t* vb);
