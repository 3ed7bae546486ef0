// A fresh directory under /tmp for one test, removed with everything in it.
#ifndef ZEPHYL_TESTS_CACHE_TEMPDIR_H
#define ZEPHYL_TESTS_CACHE_TEMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

// mkdtemp fills in the X's of the template and creates the directory; the destructor deletes the
// whole tree. Copying is deleted because two owners would remove the same directory, the first
// while the other still used it.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#endif
