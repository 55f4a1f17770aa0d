// The one console output module: every text the program prints goes
// through here, so tests can capture it.
#pragma once
#include <cstdarg>
#include <string>

void tw_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tw_vprintf(const char* fmt, va_list ap);
// Standard error; used by exactly one internal-failure line.
void tw_eprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tw_flush();

// Test support: while capturing, output is collected in memory instead
// of being written to the real streams (standard error goes to its own
// buffer).
void tw_console_capture_begin();
std::string tw_console_capture_end();      // returns captured stdout text
std::string tw_console_captured_stderr();  // stderr text of the last capture

// While set (non-null) on the calling thread, everything that thread
// prints is appended to *sink instead (standard error's text to
// *err_sink when given); null ends it.
void tw_console_thread_sink(std::string* sink, std::string* err_sink = nullptr);

// A thread sink for as long as the scope lives; the thread's sinks before
// it come back at its end (work run on a thread that already prints into
// a sink of its own leaves that sink in place).
class tw_console_sink_scope {
 public:
  explicit tw_console_sink_scope(std::string* sink, std::string* err_sink = nullptr);
  ~tw_console_sink_scope();
  tw_console_sink_scope(const tw_console_sink_scope&) = delete;
  tw_console_sink_scope& operator=(const tw_console_sink_scope&) = delete;

 private:
  std::string* saved_;
  std::string* saved_err_;
};
