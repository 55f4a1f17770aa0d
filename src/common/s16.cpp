#include "common/s16.h"

#include <cmath>

#include "common/console.h"

int16_t tw_float_to_s16(float x) {
  if (x > 1.0f) {
    tw_printf("W: %s: f > 1.0 (%lf), clamping.\n", "tw_float_to_s16", static_cast<double>(x));
    x = 1.0f;
  } else if (x < -1.0f) {
    tw_printf("W: %s: f < -1.0 (%lf), clamping.\n", "tw_float_to_s16", static_cast<double>(x));
    x = -1.0f;
  }
  const float p = x * 32767.0f;
  // Not a number (a silent recording after normalising) has no 16-bit
  // value; 0 is what the conversion gives on the hardware we run on.
  if (std::isnan(p)) return 0;
  return static_cast<int16_t>(std::round(static_cast<double>(p)));
}

int16_t tw_double_to_s16(double d) {
  if (d > 1.0) {
    tw_printf("W: %s: d > 1.0 (%lf), clamping.\n", "tw_double_to_s16", d);
    d = 1.0;
  } else if (d < -1.0) {
    tw_printf("W: %s: d < -1.0 (%lf), clamping.\n", "tw_double_to_s16", d);
    d = -1.0;
  }
  if (std::isnan(d)) return 0;
  return static_cast<int16_t>(std::round(d * 32767.0));
}
