/*
 * Ties a unique mkdtemp directory to an object's lifetime, aborting the test program when none can
 * be made.
 */
#include "tmpdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

tw_test_tmpdir::tw_test_tmpdir() {
  char templ[] = "/tmp/tw_test_XXXXXX";
  if (!mkdtemp(templ)) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = templ;
}

tw_test_tmpdir::~tw_test_tmpdir() {
  // Taking ec keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tw_test_tmpdir::file(const std::string& name) const { return path_ + "/" + name; }
