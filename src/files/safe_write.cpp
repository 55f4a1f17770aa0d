// Whole-or-nothing file writes through a temporary file and a rename, and
// the removal of temporaries that a killed run leaves behind.
#include "files/safe_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"

namespace {

std::atomic<long long> g_write_calls{0};
std::atomic<long long> g_write_fail_at{0};
tw_safe_seams_t g_seams{};

// Temporaries in use, so that an interrupt or termination signal removes
// them before the process ends.
constexpr int kMaxLive = 64;
std::atomic<const char*> g_live[kMaxLive];

extern "C" void remove_live_and_reraise(int sig) {
  for (std::atomic<const char*>& slot : g_live) {
    const char* p = slot.load();
    if (p != nullptr) unlink(p);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_signal_cleanup() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A host that handles the signal itself (a test runner, a fuzzer) keeps it.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = remove_live_and_reraise;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

void track(const char* temp) {
  install_signal_cleanup();
  for (std::atomic<const char*>& slot : g_live) {
    const char* none = nullptr;
    if (slot.compare_exchange_strong(none, temp)) return;
  }
}

void untrack(const char* temp) {
  for (std::atomic<const char*>& slot : g_live) {
    const char* mine = temp;
    if (slot.compare_exchange_strong(mine, nullptr)) return;
  }
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a name finally denotes, symbolic links followed.
enum class kind { missing, regular, other, unreachable };
struct resolved {
  kind k;
  std::string path;
  int err = 0;  // unreachable: why (not a folder on the way, no permission)
};

resolved resolve(const char* name) {
  std::string p = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return {kind::missing, p};
      return {kind::unreachable, p, errno};
    }
    if (S_ISREG(st.st_mode)) return {kind::regular, p};
    if (!S_ISLNK(st.st_mode)) return {kind::other, p};
    // A link to a pipe, socket or device is opened as it is: the links of
    // /proc (/dev/stdout into a pipe) name no path to follow.
    struct stat end {};
    if (stat(p.c_str(), &end) == 0 && !S_ISREG(end.st_mode) && !S_ISDIR(end.st_mode))
      return {kind::other, p};
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return {kind::other, p};
    link.resize(static_cast<size_t>(n));
    p = link[0] == '/' ? link : folder_of(p) + "/" + link;
  }
  return {kind::other, p};  // a loop of links: opening it fails as before
}

// "." + leaf + mark, or, where that and a process id could pass the
// longest name a folder takes, the leaf's hash in its place.
std::string temp_prefix(const std::string& leaf) {
  constexpr size_t kNameMax = 255, kPidDigits = 10;
  std::string p = "." + leaf + TW_SAFE_TEMP_MARK;
  if (p.size() + kPidDigits <= kNameMax) return p;
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(".") + hex + TW_SAFE_TEMP_MARK;
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Temporaries of this target left by runs that no longer exist.
void remove_stale_temps(const std::string& target) {
  const std::string dir = folder_of(target);
  const std::string prefix = temp_prefix(leaf_of(target));
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* pid_text = e->d_name + prefix.size();
    if (!all_digits(pid_text)) continue;
    const long pid = std::strtol(pid_text, nullptr, 10);
    if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

int open_direct(const char* name, tw_safe_file_t* out) {
  if (!tw_utf8_valid(name)) {
    errno = EINVAL;
    return TW_E_CREATE;
  }
  // A FIFO without a reader is waited for in the open, visibly.
  const int fd = tw_open_fd(name, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return TW_E_CREATE;
  out->f = fdopen(fd, "wb");
  if (out->f == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return TW_E_CREATE;
  }
  return TW_OK;
}

// The temporary takes the target's name; without `no_replace` a file
// there is replaced, with it the name must still be free (EEXIST
// otherwise). 0 or -1 with errno.
int place(const char* temp, const char* target, bool no_replace) {
  if (!no_replace) return std::rename(temp, target);
  if (!g_seams.no_rename_flag) {
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  }
  // A filesystem that refuses the flag: a new hard link fails where the
  // name is taken, and the temporary's own name then goes.
  if (link(temp, target) == 0) {
    unlink(temp);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return -1;
  // Neither: a check right before the rename is all such a filesystem
  // allows.
  struct stat st {};
  if (lstat(target, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(temp, target);
}

void print_open_failure(const char* name) {
  // The lines of a failed open by name, as before temporaries.
  if (tw_utf8_valid(name)) tw_printf("E: Could not open file \"%s\".\n", name);
  tw_printf("E: Could not open file for writing: \"%s\"\n", name);
}

struct bytes_job {
  const void* data;
  size_t len;
};

int write_bytes(FILE* f, const char* name, void* user) {
  const auto* job = static_cast<const bytes_job*>(user);
  return tw_fwrite_fully(f, job->data, job->len, name);
}

}  // namespace

int tw_safe_open(const char* name, bool allow_overwrite, tw_safe_file_t* out) {
  *out = tw_safe_file_t{};
  if (name == nullptr || !tw_utf8_valid(name)) {
    errno = EINVAL;
    return TW_E_CREATE;
  }
  const resolved r = resolve(name);
  if (r.k == kind::unreachable) {
    errno = r.err;
    return TW_E_CREATE;
  }
  if (r.k == kind::other) return open_direct(name, out);

  struct stat before {};
  if (r.k == kind::regular) {
    // Replacing a file must not get round its protection.
    if (access(r.path.c_str(), W_OK) != 0) return TW_E_CREATE;
    if (stat(r.path.c_str(), &before) != 0) return TW_E_CREATE;
  }
  const std::string temp = folder_of(r.path) + "/" + temp_prefix(leaf_of(r.path)) +
                           std::to_string(static_cast<long>(getpid()));
  char* temp_copy = tw_strdup(temp.c_str());
  char* target_copy = temp_copy ? tw_strdup(r.path.c_str()) : nullptr;
  if (target_copy == nullptr) {
    tw_free(temp_copy);
    tw_printf("E: Out of memory allocating temporary file name for: %s\n", name);
    return TW_E_OOM;
  }

  int fd = open(temp_copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Ours by name: left by a killed run that had this process id.
    unlink(temp_copy);
    fd = open(temp_copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    const int err = errno;
    tw_free(temp_copy);
    tw_free(target_copy);
    // Never in place: a write that failed part-way would destroy the
    // earlier file. A folder that takes no new files refuses the name.
    errno = err;
    return TW_E_CREATE;
  }
  track(temp_copy);
  if (r.k == kind::regular) {
    // The new file takes over the old one's permissions (and, where this
    // process may give them, its owner and group).
    fchmod(fd, before.st_mode & 07777);
    if (before.st_uid != geteuid() || before.st_gid != getegid()) {
      if (fchown(fd, before.st_uid, before.st_gid) != 0) {
        // Keeping our own ownership is the best that can be done.
      }
    }
  }
  out->f = fdopen(fd, "wb");
  out->temp = temp_copy;
  out->target = target_copy;
  out->no_replace = !allow_overwrite;
  if (out->f == nullptr) {
    const int err = errno;
    close(fd);
    tw_safe_close(out, false);
    errno = err;
    return TW_E_CREATE;
  }
  return TW_OK;
}

int tw_safe_finish(tw_safe_file_t* sf) {
  bool ok = sf->f != nullptr;
  if (sf->f != nullptr) {
    if (tw_write_should_fail()) {
      ok = false;
    } else if (sf->temp != nullptr) {
      ok = std::fflush(sf->f) == 0 && fsync(fileno(sf->f)) == 0;
    }
    const int err = errno;
    if (std::fclose(sf->f) != 0) ok = false;
    if (!ok && errno == 0) errno = err ? err : EIO;
    sf->f = nullptr;
  }
  return ok ? TW_OK : TW_E_WRITE;
}

int tw_safe_commit(tw_safe_file_t* sf) {
  bool ok = true;
  int err = 0;
  const bool no_replace = sf->no_replace;
  if (sf->temp != nullptr) {
    if (g_seams.before_rename != nullptr) g_seams.before_rename(sf->target, g_seams.user);
    ok = place(sf->temp, sf->target, sf->no_replace) == 0;
    err = errno;
    if (!ok) unlink(sf->temp);
    untrack(sf->temp);
    if (ok) remove_stale_temps(sf->target);
  }
  tw_free(sf->temp);
  tw_free(sf->target);
  *sf = tw_safe_file_t{};
  if (ok) return TW_OK;
  errno = err;
  return no_replace && err == EEXIST ? TW_E_EXISTS : TW_E_WRITE;
}

void tw_safe_discard(tw_safe_file_t* sf) {
  if (sf->f != nullptr) std::fclose(sf->f);
  if (sf->temp != nullptr) {
    unlink(sf->temp);
    untrack(sf->temp);
  }
  tw_free(sf->temp);
  tw_free(sf->target);
  *sf = tw_safe_file_t{};
}

int tw_safe_close(tw_safe_file_t* sf, bool keep) {
  if (!keep) {
    tw_safe_discard(sf);
    return TW_OK;
  }
  if (tw_safe_finish(sf) != TW_OK) {
    tw_safe_discard(sf);
    return TW_E_WRITE;
  }
  return tw_safe_commit(sf);
}

int tw_safe_write_with(const char* name, bool allow_overwrite, const char* overwrite_switch,
                       tw_safe_writer_fn write, void* user) {
  tw_safe_file_t sf{};
  int rc = tw_safe_open(name, allow_overwrite, &sf);
  if (rc == TW_E_CREATE) {
    print_open_failure(name);
    return TW_E_CREATE;
  }
  if (rc != TW_OK) return rc;
  rc = write(sf.f, name, user);
  // The tail of the data is still buffered: a failure to flush it is a
  // write error too, not a success.
  const int closed = tw_safe_close(&sf, rc == TW_OK);
  if (rc == TW_OK && closed == TW_E_EXISTS) {
    // Made by someone else while this run wrote: theirs stays.
    tw_printf("E: Refusing to overwrite file \"%s\" (try %s).\n", name, overwrite_switch);
    rc = closed;
  } else if (rc == TW_OK && closed != TW_OK) {
    tw_printf("E: Error writing file: %s\n", name);
    rc = closed;
  }
  return rc;
}

int tw_safe_write_bytes(const char* name, const void* data, size_t len, bool allow_overwrite,
                        const char* overwrite_switch) {
  bytes_job job{data, len};
  return tw_safe_write_with(name, allow_overwrite, overwrite_switch, write_bytes, &job);
}

int tw_safe_check_writable(const char* name) {
  if (name == nullptr) return TW_OK;
  const resolved r = resolve(name);
  if (r.k == kind::unreachable) {
    errno = r.err;
    return TW_E_CREATE;
  }
  if (r.k == kind::other) {
    // A device or FIFO must take writes; anything stranger is left to
    // the write itself.
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISDIR(st.st_mode) && access(name, W_OK) != 0) return TW_E_CREATE;
    return TW_OK;
  }
  // An existing file is replaced through a temporary in its folder: the
  // file must be writable and the folder must take new files.
  if (r.k == kind::regular && access(r.path.c_str(), W_OK) != 0) return TW_E_CREATE;
  return access(folder_of(r.path).c_str(), W_OK | X_OK) == 0 ? TW_OK : TW_E_CREATE;
}

void tw_write_fail_at(long long n) {
  g_write_calls = 0;
  g_write_fail_at = n;
}

long long tw_write_calls() { return g_write_calls.load(); }

void tw_safe_set_seams(const tw_safe_seams_t* seams) {
  g_seams = seams != nullptr ? *seams : tw_safe_seams_t{};
}

bool tw_write_should_fail() {
  const long long n = ++g_write_calls;
  const long long at = g_write_fail_at.load();
  return at > 0 && n == at;
}
