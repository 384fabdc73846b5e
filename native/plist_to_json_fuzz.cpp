// Fuzz target: property lists to JSON, all three forms. Every reply must be a JSON object (the
// result or the error object), whatever the bytes; nothing may crash, hang or allocate without
// bound.
// fuzz-seed: native/testdata/plist_text_fuzz/strings_utf16
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "native/host_handles.h"
#include "native/orbhost.h"

namespace {
void plist_fuzz_check(HostStringHandle h) {
  orbhost::StringHandle reply(h);
  const auto doc = nlohmann::json::parse(reply.view(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const HostBytesRef bytes{data, size};
  const HostStrView keys[] = {orbhost::str_view("CFBundleName"), orbhost::str_view("a"),
                              orbhost::str_view("")};
  plist_fuzz_check(hostwin_plist_to_json_all(bytes));
  plist_fuzz_check(hostwin_plist_to_json(bytes, keys, 3));
  plist_fuzz_check(hostwin_plist_to_json_mode2(bytes, keys, 3));
  return 0;
}
