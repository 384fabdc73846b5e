/*
 * Passes property-list bytes and key names to a native module through a table of C function
 * pointers and brings its JSON reply back as an owned string. The table is either one set at run
 * time or, failing that, the one linked into the build, which may be absent. A conversion copies
 * the input with the module's own allocator, calls one of two converters, and returns both buffers
 * to the module's free functions. Replies that carry an error object become error results.
 */
#include "tarnoli/modules/system_apps/app_scanner/plist_bridge.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <vector>

#if __has_include("native/orbhost.h") && defined(ORB_HAVE_ORBHOST)
#include "native/orbhost.h"
#define ORB_APP_SCANNER_ORBHOST 1
#endif

namespace tarnoli::system_apps::app_scanner {
namespace {

#ifdef ORB_APP_SCANNER_ORBHOST
// Only the sizes are compared here; the functions below copy pointer and length by name, so they
// do not depend on the order of the fields.
static_assert(sizeof(HostBytesRef) == sizeof(NativeBytesRef) &&
              sizeof(HostStrView) == sizeof(NativeStrView) &&
              sizeof(HostStringHandle) == sizeof(NativeStringHandle) &&
              sizeof(HostBytesHandle) == sizeof(NativeBytesHandle));
NativeBytesHandle orbhost_copy(NativeBytesRef b) {
  const HostBytesHandle h = hostwin_bytes_copy(HostBytesRef{b.ptr, b.len});
  return {h.ptr, h.len};
}
// The converter is a template argument because the table takes plain function pointers, which
// cannot carry state: each converter gets a wrapper of its own. The rebuilt views live until the
// call returns.
template <HostStringHandle (*F)(HostBytesRef, const HostStrView*, size_t)>
NativeStringHandle orbhost_convert(NativeBytesRef data, const NativeStrView* keys, size_t n) {
  std::vector<HostStrView> views;
  views.reserve(n);
  for (size_t i = 0; i < n; ++i) views.push_back(HostStrView{keys[i].ptr, keys[i].len});
  const HostStringHandle h = F(HostBytesRef{data.ptr, data.len}, views.data(), n);
  return {h.ptr, h.len};
}
const PlistNative kLinked{orbhost_copy, orbhost_convert<hostwin_plist_to_json>,
                          orbhost_convert<hostwin_plist_to_json_mode2>, hostwin_free_string,
                          hostwin_free_bytes};
const PlistNative* const kLinkedNative = &kLinked;
#else
const PlistNative* const kLinkedNative = nullptr;
#endif

// Null means that no table was set, and plist_native then falls back to the linked one.
std::atomic<const PlistNative*> g_native{nullptr};

}  // namespace

void set_plist_native(const PlistNative& native) {
  // One slot for the life of the process, like the module it stands for; set before scans.
  static PlistNative slot;
  slot = native;
  // The release store pairs with the acquire load in plist_native: a thread that sees the pointer
  // also sees the filled slot.
  g_native.store(&slot, std::memory_order_release);
}

const PlistNative* plist_native() {
  const PlistNative* n = g_native.load(std::memory_order_acquire);
  return n != nullptr ? n : kLinkedNative;
}

const PlistNative* linked_plist_native() {
  return kLinkedNative;
}

void HostStringHandleDrop::release() {
  // Clearing the handle below makes a second call, such as the destructor's after an explicit
  // release, do nothing.
  if (h_.ptr == nullptr) return;
  if (const PlistNative* n = plist_native(); n != nullptr && n->free_string != nullptr) {
    n->free_string(h_.ptr);
  }
  h_ = {nullptr, 0};
}

orblib::Result<std::string> plist_bytes_to_json(std::span<const uint8_t> bytes,
                                                std::span<const std::string_view> keys, int mode) {
  if (bytes.empty()) return orblib::make_error("Empty plist data");
  const PlistNative* n = plist_native();
  // The two free functions are not required here; each is tested for null where it is used.
  if (n == nullptr || n->bytes_copy == nullptr || n->plist_to_json == nullptr ||
      n->plist_to_json_mode2 == nullptr) {
    return orblib::make_error("native module not linked");
  }
  const NativeBytesHandle copy = n->bytes_copy({bytes.data(), bytes.size()});
  std::vector<NativeStrView> views;
  views.reserve(keys.size());
  for (std::string_view k : keys) views.push_back({k.data(), k.size()});
  // Mode 2 and above takes the second converter, any lower value the first.
  auto convert = mode >= 2 ? n->plist_to_json_mode2 : n->plist_to_json;
  HostStringHandleDrop reply(convert({copy.ptr, copy.len}, views.data(), views.size()));
  if (copy.ptr != nullptr && n->free_bytes != nullptr) n->free_bytes(copy.ptr);

  const std::string_view text = reply.text();
  // The prefix test spares ordinary replies a JSON parse. {"error":"bad"} gives "native error:
  // bad"; a reply with this prefix but no string under "error" is returned as plain text.
  if (text.starts_with("{\"error\"")) {
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      const auto it = j.find("error");
      if (it != j.end() && it->is_string()) {
        return orblib::make_error("native error: {}", it->get<std::string>());
      }
    }
  }
  // The text is a view into the module's buffer, which is freed when reply goes out of scope, so
  // the result must be a copy.
  return std::string(text);
}

}  // namespace tarnoli::system_apps::app_scanner
