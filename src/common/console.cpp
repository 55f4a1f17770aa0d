/*
 * Formatted text goes to the first of three places that applies: the calling thread's sink, the
 * capture buffers, the real streams. Sinks belong to one thread, while the capture flag and its
 * buffers are shared by the process.
 */
#include "common/console.h"

#include <cstdio>

namespace {
bool g_capturing = false;
std::string g_out;
std::string g_err;
// Set on a thread that runs a decoding pass beside others: its text is
// kept apart instead of mixing into the real streams.
thread_local std::string* t_sink = nullptr;
thread_local std::string* t_sink_err = nullptr;

void append_v(std::string& dst, const char* fmt, va_list ap) {
  va_list ap2;
  // The first formatting pass uses up its argument list, so it gets a copy and ap stays fresh for
  // a second pass.
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  if (n < 0) return;
  // The returned length leaves out the NUL: 511 characters fit the stack buffer, 512 take the heap
  // path.
  if (static_cast<size_t>(n) < sizeof small) {
    dst.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  dst.append(big.data(), static_cast<size_t>(n));
}
}  // namespace

void tw_vprintf(const char* fmt, va_list ap) {
  if (t_sink) {
    append_v(*t_sink, fmt, ap);
  } else if (g_capturing) {
    append_v(g_out, fmt, ap);
  } else {
    std::vfprintf(stdout, fmt, ap);
  }
}

void tw_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tw_vprintf(fmt, ap);
  va_end(ap);
}

void tw_eprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (t_sink) {
    // Without an error sink the text joins the ordinary one, in printing order.
    append_v(t_sink_err ? *t_sink_err : *t_sink, fmt, ap);
  } else if (g_capturing) {
    append_v(g_err, fmt, ap);
  } else {
    std::vfprintf(stderr, fmt, ap);
  }
  va_end(ap);
}

void tw_flush() {
  if (!t_sink && !g_capturing) std::fflush(stdout);
}

void tw_console_capture_begin() {
  g_capturing = true;
  g_out.clear();
  g_err.clear();
}

std::string tw_console_capture_end() {
  g_capturing = false;
  std::string out;
  // Empties g_out; g_err stays readable until the next capture begins.
  out.swap(g_out);
  return out;
}

std::string tw_console_captured_stderr() { return g_err; }

tw_console_sink_scope::tw_console_sink_scope(std::string* sink, std::string* err_sink)
    : saved_(t_sink), saved_err_(t_sink_err) {
  tw_console_thread_sink(sink, err_sink);
}
tw_console_sink_scope::~tw_console_sink_scope() {
  t_sink = saved_;
  t_sink_err = saved_err_;
}

void tw_console_thread_sink(std::string* sink, std::string* err_sink) {
  t_sink = sink;
  // A null sink drops the error sink too, so ending redirection leaves no stale pointer.
  t_sink_err = sink ? err_sink : nullptr;
}
