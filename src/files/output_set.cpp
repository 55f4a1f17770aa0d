// Checking and replacing a run's outputs together.
#include "files/output_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/codes.h"
#include "files/safe_write.h"

namespace {

// The folder of a name made absolute, links resolved, and the leaf: two
// names of a file not made yet are one when these agree.
bool place_of(const char* path, std::string* out) {
  std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return false;
  *out = std::string(real) + "/" + leaf;
  std::free(real);
  return true;
}

}  // namespace

bool tw_same_file(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa {
  }, sb{};
  const bool ea = stat(a, &sa) == 0, eb = stat(b, &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea || eb) return false;
  std::string pa, pb;
  return place_of(a, &pa) && place_of(b, &pb) && pa == pb;
}

tw_output_check_t tw_check_output_set(const std::vector<const char*>& outputs,
                                      const std::vector<const char*>& inputs,
                                      bool allow_overwrite) {
  tw_output_check_t c;
  auto used = [](const char* p) { return p != nullptr && *p != '\0'; };
  for (size_t i = 0; i < outputs.size(); ++i) {
    const char* p = outputs[i];
    if (!used(p)) continue;
    c.out = i;
    for (size_t k = 0; k < inputs.size(); ++k)
      if (used(inputs[k]) && tw_same_file(p, inputs[k])) {
        c.problem = tw_output_problem::is_input;
        c.other = k;
        return c;
      }
    // One file for two outputs would lose the first written.
    for (size_t k = i + 1; k < outputs.size(); ++k)
      if (used(outputs[k]) && tw_same_file(p, outputs[k])) {
        c.problem = tw_output_problem::two_outputs;
        c.other = k;
        return c;
      }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const char* p = outputs[i];
    if (!used(p)) continue;
    c.out = i;
    struct stat st {};
    if (stat(p, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        c.problem = tw_output_problem::is_dir;
        return c;
      }
      if (!allow_overwrite) {
        c.problem = tw_output_problem::exists;
        return c;
      }
    } else {
      struct stat lst {};
      if (lstat(p, &lst) == 0 && !allow_overwrite) {  // a dangling link
        c.problem = tw_output_problem::exists;
        return c;
      }
    }
    errno = 0;
    if (tw_safe_check_writable(p) != TW_OK) {
      c.problem = tw_output_problem::cannot_write;
      c.err = errno ? errno : EACCES;
      return c;
    }
  }
  return c;
}

int tw_write_output_set(const std::vector<tw_output_file_t>& files, bool allow_overwrite,
                        size_t* failed) {
  std::vector<tw_safe_file_t> open(files.size(), tw_safe_file_t{});
  auto give_up = [&](size_t i, int rc, int err) {
    for (tw_safe_file_t& sf : open) tw_safe_discard(&sf);
    if (failed) *failed = i;
    errno = err;
    return rc;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const tw_output_file_t& f = files[i];
    int rc = tw_safe_open(f.path.c_str(), allow_overwrite, &open[i]);
    if (rc != TW_OK) return give_up(i, rc, errno ? errno : EIO);
    bool ok = !tw_write_should_fail();
    errno = ENOSPC;  // what a failing write step stands for
    if (ok) ok = f.len == 0 || std::fwrite(f.data, 1, f.len, open[i].f) == f.len;
    if (!ok) return give_up(i, TW_E_WRITE, errno ? errno : EIO);
    errno = 0;
    if (tw_safe_finish(&open[i]) != TW_OK) return give_up(i, TW_E_WRITE, errno ? errno : EIO);
  }
  // Never replace a file that appeared meanwhile.
  if (!allow_overwrite)
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat st {};
      if (lstat(files[i].path.c_str(), &st) == 0) return give_up(i, TW_E_WRITE, EEXIST);
    }
  // Without overwriting, each name was free at the check above, and the
  // renames take it only while it still is. One taken in between stops
  // the set: the files this call already put in place are its own new
  // ones, and they go again, so that the run leaves no part of its set.
  std::vector<std::pair<dev_t, ino_t>> placed;
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat own {};
    const bool known = !allow_overwrite && open[i].temp != nullptr && stat(open[i].temp, &own) == 0;
    errno = 0;
    if (tw_safe_commit(&open[i]) != TW_OK) {
      const int err = errno ? errno : EIO;
      for (size_t k = 0; k < placed.size(); ++k) {
        struct stat now {};
        const char* p = files[k].path.c_str();
        if (stat(p, &now) == 0 && now.st_dev == placed[k].first && now.st_ino == placed[k].second)
          unlink(p);
      }
      return give_up(i, TW_E_WRITE, err);
    }
    placed.emplace_back(known ? own.st_dev : 0, known ? own.st_ino : 0);
  }
  return TW_OK;
}

int tw_write_whole_file(const char* path, const void* data, size_t len, bool allow_overwrite,
                        const char* force_option, std::string* why) {
  const tw_output_check_t c = tw_check_output_set({path}, {}, allow_overwrite);
  switch (c.problem) {
    case tw_output_problem::none: break;
    case tw_output_problem::is_dir: *why = "is a directory"; return TW_E_IS_DIR;
    case tw_output_problem::exists:
      *why = std::string("exists (use ") + force_option + " to overwrite)";
      return TW_E_EXISTS;
    default: *why = std::string("cannot be created: ") + std::strerror(c.err); return TW_E_CREATE;
  }
  tw_output_file_t f;
  f.path = path;
  f.data = static_cast<const uint8_t*>(data);
  f.len = len;
  const int rc = tw_write_output_set({f}, allow_overwrite, nullptr);
  if (rc == TW_E_WRITE && errno == EEXIST) {
    // Made by someone else since the check: theirs stays.
    *why = std::string("exists (use ") + force_option + " to overwrite)";
    return TW_E_EXISTS;
  }
  if (rc == TW_E_OOM)
    *why = "out of memory";
  else if (rc == TW_E_CREATE)
    *why = std::string("cannot be created: ") + std::strerror(errno);
  else if (rc != TW_OK)
    *why = "write error";
  return rc;
}
