#include "orbdb/test_support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>

#include "orblib/common/fatal.h"

namespace orbdb::test_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orbdb-test-XXXXXX";
  ORB_ASSERT(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed for {}", tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orbdb::test_support
