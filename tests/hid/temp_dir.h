// A fresh folder under /tmp holding one settings file; both go at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace hidtest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qkhid-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~TempDir() {
    unlink(conf().c_str());
    rmdir(dir_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string &path() const { return dir_; }
  std::string conf() const { return dir_ + "/qktoken.conf"; }

 private:
  std::string dir_;
};

}  // namespace hidtest
