// A fresh temporary directory per test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace orbdb::test_support {

class TempDir {
 public:
  TempDir();
  // A directory in memory (/dev/shm when present): for crash tests, which cut processes,
  // not power, so the page cache survives and syncs need not reach a disk.
  static TempDir in_memory();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempDir(const std::string& base);
  std::string path_;
};

}  // namespace orbdb::test_support
