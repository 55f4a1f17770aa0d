// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <string>

class tw_test_tmpdir {
 public:
  tw_test_tmpdir();
  ~tw_test_tmpdir();
  tw_test_tmpdir(const tw_test_tmpdir&) = delete;
  tw_test_tmpdir& operator=(const tw_test_tmpdir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};
