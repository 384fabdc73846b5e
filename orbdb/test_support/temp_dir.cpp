#include "orbdb/test_support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>

#include "orblib/common/fatal.h"

namespace orbdb::test_support {

namespace {
std::string default_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(default_base()) {}

TempDir TempDir::in_memory() {
  std::error_code ec;
  return TempDir(std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : default_base());
}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/orbdb-test-XXXXXX";
  ORB_ASSERT(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed for {}", tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orbdb::test_support
