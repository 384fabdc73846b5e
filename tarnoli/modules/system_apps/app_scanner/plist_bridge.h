// The core side of the property-list bridge: plist bytes and key names go to the native
// helper module, which answers with JSON text. The native entries are reached through a
// table with their C signatures (records of pointer and length), set once at start-up by the
// code that links the native module, or by a test.
//
//   auto json = plist_bytes_to_json(bytes, kParsedPlistKeys, 1);   // Result<std::string>
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orblib/common/error.h"

namespace tarnoli::system_apps::app_scanner {

// The layouts of the native header's HostBytesRef, HostStrView, HostStringHandle and
// HostBytesHandle: (pointer, length) each.
struct NativeBytesRef {
  const uint8_t* ptr;
  size_t len;
};
struct NativeStrView {
  const char* ptr;
  size_t len;
};
struct NativeStringHandle {
  char* ptr;
  size_t len;
};
struct NativeBytesHandle {
  uint8_t* ptr;
  size_t len;
};

// hostwin_bytes_copy, hostwin_plist_to_json, hostwin_plist_to_json_mode2,
// hostwin_free_string, hostwin_free_bytes.
struct PlistNative {
  NativeBytesHandle (*bytes_copy)(NativeBytesRef bytes) = nullptr;
  NativeStringHandle (*plist_to_json)(NativeBytesRef data, const NativeStrView* keys,
                                      size_t key_count) = nullptr;
  NativeStringHandle (*plist_to_json_mode2)(NativeBytesRef data, const NativeStrView* keys,
                                            size_t key_count) = nullptr;
  void (*free_string)(char* ptr) = nullptr;
  void (*free_bytes)(uint8_t* ptr) = nullptr;
};

// The table in use; when none was set, the native module linked into the program (when the
// build has one). Set before the first scan.
void set_plist_native(const PlistNative& native);
const PlistNative* plist_native();
// The native module linked into this build, or null when the build has none.
const PlistNative* linked_plist_native();

// The reply text, or "Empty plist data" (no native call), "native error: {}" for an error
// reply, "native module not linked". The copy and the reply are given back in every case.
orblib::Result<std::string> plist_bytes_to_json(std::span<const uint8_t> bytes,
                                                std::span<const std::string_view> keys, int mode);

// An owning holder of a text the native module allocated: frees it once, then clears it.
class HostStringHandleDrop {
 public:
  explicit HostStringHandleDrop(NativeStringHandle h) : h_(h) {}
  HostStringHandleDrop(const HostStringHandleDrop&) = delete;
  HostStringHandleDrop& operator=(const HostStringHandleDrop&) = delete;
  ~HostStringHandleDrop() { release(); }
  std::string_view text() const {
    return h_.ptr == nullptr ? std::string_view() : std::string_view(h_.ptr, h_.len);
  }
  void release();

 private:
  NativeStringHandle h_;
};

}  // namespace tarnoli::system_apps::app_scanner
