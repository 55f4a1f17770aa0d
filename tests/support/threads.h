// Sets TW_THREADS for one scope (the built program inherits it), and the
// thread counts every threaded behaviour is checked at.
#pragma once

#include <cstdlib>
#include <string>

inline constexpr const char* TW_TEST_THREAD_COUNTS[] = {"1", "2", "8"};

class tw_thread_env {
 public:
  explicit tw_thread_env(const char* value) {
    const char* old = std::getenv("TW_THREADS");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv("TW_THREADS", value, 1);
    else
      unsetenv("TW_THREADS");
  }
  ~tw_thread_env() {
    if (had_)
      setenv("TW_THREADS", old_.c_str(), 1);
    else
      unsetenv("TW_THREADS");
  }
  tw_thread_env(const tw_thread_env&) = delete;
  tw_thread_env& operator=(const tw_thread_env&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};
