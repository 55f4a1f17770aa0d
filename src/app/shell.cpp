#include "app/shell.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/console.h"
#include "common/version.h"

std::string tw_app_version_text(const char* program) {
  return std::string(TW_VERSION_TEXT) + " (" + program + ")";
}

void tw_app_print_version(const char* program) {
  tw_printf("%s\n", tw_app_version_text(program).c_str());
}

namespace {

// Length of the UTF-8 sequence at s (n bytes left), 0 when it is none.
size_t utf8_length(const unsigned char* s, size_t n) {
  const unsigned c = s[0];
  size_t len;
  unsigned min;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  unsigned cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (s[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string shown(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_length(p + i, s.size() - i);
    if (len) {
      out.append(s, i, len);
      i += len;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", p[i]);
      out += esc;
      ++i;
    }
  }
  return out;
}

}  // namespace

void tw_app_error(const char* program, const std::string& message) {
  tw_flush();  // the report so far first, when both go to one terminal
  tw_eprintf("%s: %s\n", program, shown(message).c_str());
}

int tw_app_main(const char* program, int (*run)(int, char**), int argc, char** argv) {
  int status;
  // Memory runs out only on absurd input; say so instead of aborting.
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    tw_app_error(program, "out of memory");
    status = TW_APP_STATUS_FAILED;
  }
  // A report lost on the way is no success.
  tw_flush();
  if (std::ferror(stdout)) {
    const int e = errno;
    tw_eprintf("%s: standard output: %s\n", program, e ? std::strerror(e) : "write error");
    status = TW_APP_STATUS_FAILED;
  }
  return status;
}
