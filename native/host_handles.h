// Owning holders of the buffers the native helper module hands out (header-only, C++). Each
// frees its buffer once through the module's free function of its kind and clears the pointer,
// so a second release does nothing. The core reads the bytes in place before the holder goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "native/orbhost.h"

namespace orbhost {

// Holder of a HostStringHandle; the owner the core keeps for every JSON or text reply.
class StringHandle {
 public:
  StringHandle() = default;
  explicit StringHandle(HostStringHandle h) : h_(h) {}
  StringHandle(const StringHandle&) = delete;
  StringHandle& operator=(const StringHandle&) = delete;
  StringHandle(StringHandle&& o) noexcept : h_(std::exchange(o.h_, HostStringHandle{})) {}
  StringHandle& operator=(StringHandle&& o) noexcept {
    if (this != &o) {
      drop();
      h_ = std::exchange(o.h_, HostStringHandle{});
    }
    return *this;
  }
  ~StringHandle() { drop(); }

  // Gives the text back to the module once; afterwards the holder is empty.
  void drop() noexcept {
    hostwin_free_string(h_.ptr);
    h_ = HostStringHandle{};
  }
  // An empty reply from a JSON entry is a failure of that call.
  bool empty() const { return h_.ptr == nullptr || h_.len == 0; }
  std::string_view view() const { return h_.ptr ? std::string_view(h_.ptr, h_.len) : ""; }
  const HostStringHandle& raw() const { return h_; }

 private:
  HostStringHandle h_{};
};

// Holder of a HostBytesHandle (icon pixels, byte copies).
class BytesHandle {
 public:
  BytesHandle() = default;
  explicit BytesHandle(HostBytesHandle h) : h_(h) {}
  BytesHandle(const BytesHandle&) = delete;
  BytesHandle& operator=(const BytesHandle&) = delete;
  BytesHandle(BytesHandle&& o) noexcept : h_(std::exchange(o.h_, HostBytesHandle{})) {}
  BytesHandle& operator=(BytesHandle&& o) noexcept {
    if (this != &o) {
      drop();
      h_ = std::exchange(o.h_, HostBytesHandle{});
    }
    return *this;
  }
  ~BytesHandle() { drop(); }

  void drop() noexcept {
    hostwin_free_bytes(h_.ptr);
    h_ = HostBytesHandle{};
  }
  bool empty() const { return h_.ptr == nullptr || h_.len == 0; }
  std::span<const uint8_t> bytes() const {
    return h_.ptr ? std::span<const uint8_t>(h_.ptr, h_.len) : std::span<const uint8_t>();
  }
  // The argument record of the bytes, to pass a module copy back into another entry.
  HostBytesRef as_ref() const { return HostBytesRef{h_.ptr, h_.len}; }
  const HostBytesHandle& raw() const { return h_; }

 private:
  HostBytesHandle h_{};
};

// Argument records over borrowed C++ values.
inline HostStrRef str_ref(std::string_view s) {
  return HostStrRef{s.data(), s.size()};
}
inline HostStrView str_view(std::string_view s) {
  return HostStrView{s.data(), s.size()};
}
inline HostBytesRef bytes_ref(std::span<const uint8_t> b) {
  return HostBytesRef{b.data(), b.size()};
}

}  // namespace orbhost
