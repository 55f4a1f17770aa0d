// Pre-run checks: every file the run will touch, made absolute and
// compared, so that no output can replace the input or another output,
// and no existing output is replaced without "-!".
#include "apps/tarnwick/paths.h"

#include "apps/tarnwick/inspect_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "files/output_set.h"
#include "output/outputs.h"
#include "records/settings.h"

namespace {

// 1 input + 3 outputs + the inspection files, with room to spare.
constexpr int kMaxPaths = 37;

struct path_list {
  char* entry[kMaxPaths] = {};
  int count = 0;
  path_list() = default;
  path_list(const path_list&) = delete;
  path_list& operator=(const path_list&) = delete;
  ~path_list() {
    for (int i = 0; i < count; ++i) tw_free(entry[i]);
  }
  // Takes ownership of p (which may be null: then nothing is added).
  bool add(char* p) {
    if (p == nullptr) return false;
    entry[count++] = p;
    return true;
  }
};

int add_copy(path_list* list, const char* name, const char* oom_msg) {
  if (!list->add(tw_strdup(name))) {
    tw_printf("%s", oom_msg);
    return TW_E_OOM;
  }
  return TW_OK;
}

// The current directory in a new block, or a code.
int current_dir(const char* path, char** out) {
  size_t cap = 4096;
  for (;;) {
    char* buf = static_cast<char*>(tw_alloc(cap));
    if (buf == nullptr) {
      tw_printf("E: Out of memory allocating win_fullpath_buf (wide) for file: %s\n", path);
      return TW_E_OOM;
    }
    if (getcwd(buf, cap) != nullptr) {
      *out = buf;
      return TW_OK;
    }
    int err = errno;
    tw_free(buf);
    if (err != ERANGE) {
      tw_printf("E: Could not get Windows full path name for file: %s", path);
      return TW_E_FULLPATH;
    }
    cap *= 2;
  }
}

}  // namespace

int tw_make_fully_qualified_path(const char* path, char** out) {
  if (path == nullptr || out == nullptr) {
    tw_printf("B: %s: filename is NULL!\n", "tw_make_fully_qualified_path");
    return TW_E_BUG;
  }
  if (!tw_utf8_valid(path)) return TW_E_UTF8;
  if (path[0] == '\0') {
    // An empty name has no full path.
    tw_printf("E: Could not get Windows full path name for file: %s", path);
    return TW_E_FULLPATH;
  }

  char* cwd = nullptr;
  if (path[0] != '/') {
    int rc = current_dir(path, &cwd);
    if (rc != TW_OK) return rc;
    if (cwd[0] != '/') {
      tw_printf("B: %s: path from GetFullPathNameW() does not start with drive letter.\n",
                "tw_make_fully_qualified_path");
      tw_free(cwd);
      return TW_E_BUG;
    }
  }
  tw_block<char> base(cwd);
  const size_t base_len = cwd ? std::strlen(cwd) : 0;
  const size_t path_len = std::strlen(path);

  // The result is never longer than base + '/' + path, or than "/".
  char* res = static_cast<char*>(tw_alloc(base_len + path_len + 3));
  if (res == nullptr) {
    tw_printf("E: Out of memory allocating Windows UTF-8 full path for file: %s\n", path);
    return TW_E_OOM;
  }
  size_t n = 0;
  auto take_segments = [&](const char* s, size_t len) {
    size_t i = 0;
    while (i < len) {
      while (i < len && s[i] == '/') ++i;
      size_t start = i;
      while (i < len && s[i] != '/') ++i;
      size_t seg = i - start;
      if (seg == 0 || (seg == 1 && s[start] == '.')) continue;
      if (seg == 2 && s[start] == '.' && s[start + 1] == '.') {
        while (n > 0 && res[n - 1] != '/') --n;  // drop the last segment
        if (n > 0) --n;                          // and its separator
        continue;
      }
      res[n++] = '/';
      std::memcpy(res + n, s + start, seg);
      n += seg;
    }
  };
  if (cwd) take_segments(cwd, base_len);
  take_segments(path, path_len);
  if (n == 0) res[n++] = '/';
  res[n] = '\0';
  *out = res;
  return TW_OK;
}

int tw_check_output_paths(const tw_cli_t* s) {
  path_list list;
  int rc = add_copy(&list, s->input_filename ? s->input_filename : "",
                    "E: Out of memory allocating temporary input filename copy.\n");
  if (rc != TW_OK) return rc;
  for (int pos = 0; pos < TW_OUTPUT_COUNT; ++pos) {
    for (const tw_output_t& o : tw_outputs) {
      const char* name = s->*o.field;
      if (o.check_pos != pos || name == nullptr) continue;
      if (!list.add(tw_strdup(name))) {
        tw_printf("E: Out of memory allocating temporary output %s filename copy.\n", o.label);
        return TW_E_OOM;
      }
    }
  }

  rc = tw_for_each_inspect_path(s, [&list](char* p) {
    list.add(p);
    return TW_OK;
  });
  if (rc != TW_OK) return rc;

  for (int i = 0; i < list.count; ++i) {
    char* full = nullptr;
    rc = tw_make_fully_qualified_path(list.entry[i], &full);
    if (rc != TW_OK) return rc;
    tw_free(list.entry[i]);
    list.entry[i] = full;
  }

  // Equal paths, or two names of one existing file (a symbolic or hard
  // link), would make one write destroy another file of the run.
  for (int i = 0; i < list.count; ++i) {
    for (int j = i + 1; j < list.count; ++j) {
      if (tw_same_file(list.entry[i], list.entry[j])) {
        tw_printf("E: Filename collision: %s\n", list.entry[j]);
        return TW_E_COLLISION;
      }
    }
  }

  for (int i = 1; i < list.count; ++i) {
    rc = tw_check_can_write_file(list.entry[i], s->allow_overwrite != 0, TW_OPT_OVERWRITE);
    if (rc != TW_OK) return rc;
  }
  return TW_OK;
}
