/*
 * Reads, writes and lists files for tests, and records a directory tree as a sorted map of
 * descriptions. A snapshot is taken by a recursive walk that describes each entry in one string,
 * so comparing two trees comes down to comparing strings by path.
 */
#include "support/tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

void walk(const std::string& root, const std::string& rel,
          std::map<std::string, std::string>* out) {
  const std::string here = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(here.c_str());
  // A directory that cannot be opened adds no entries below it, but its own entry is still
  // recorded by the calling level.
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + r;
    struct stat st;
    // With lstat a link is described as itself, and a link to a directory is never entered, so a
    // cycle of links cannot trap the recursion.
    if (lstat(full.c_str(), &st) != 0) continue;
    std::string desc = "mode " + std::to_string(st.st_mode) + " inode " +
                       std::to_string(st.st_ino) + " size " + std::to_string(st.st_size) +
                       " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) desc += " data " + tw_test_read(full);
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlink(full.c_str(), buf, sizeof buf);
      // readlink adds no terminating zero, so the length has to come from n.
      if (n > 0) desc += " -> " + std::string(buf, static_cast<size_t>(n));
    }
    (*out)[r] = desc;
    if (S_ISDIR(st.st_mode)) walk(root, r, out);
  }
  closedir(d);
}

}  // namespace

std::string tw_test_read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Stream buffer iterators keep whitespace, which formatted reading would skip.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool tw_test_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> tw_test_snapshot(const std::string& root) {
  std::map<std::string, std::string> m;
  walk(root, "", &m);
  return m;
}

std::string tw_test_snapshot_diff(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
  // A renamed entry shows as two lines, "removed: " with the old path and later "added: " with the
  // new one.
  std::string d;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) {
      d += "removed: " + k + "\n";
    } else if (it->second != v) {
      d += "changed: " + k + "\n";
    }
  }
  for (const auto& [k, v] : after) {
    if (!before.count(k)) d += "added: " + k + "\n";
  }
  return d;
}

void tw_test_write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::vector<std::string> tw_test_names(const std::string& dir) {
  std::vector<std::string> v;
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}
