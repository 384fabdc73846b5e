// Fuzz target: the echo self-test. Every reply is a JSON object: the echo with its two members,
// or the error object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "native/host_handles.h"
#include "native/orbhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orbhost::StringHandle reply(hostwin_bridge_echo_json(HostBytesRef{data, size}));
  const auto doc = nlohmann::json::parse(reply.view(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) std::abort();
  if (!doc.contains("error") && (doc.value("echo", false) != true || !doc.contains("timestamp"))) {
    std::abort();
  }
  return 0;
}
