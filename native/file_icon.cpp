// hostwin_file_icon_rgba: a bundle's icon from its .icns, as the 8-byte header and the pixels.
#include <cstring>
#include <string>

#include "native/host_text.h"
#include "native/icns.h"
#include "native/orbhost.h"

extern "C" HostBytesHandle hostwin_file_icon_rgba(HostStrRef path, uint32_t size) {
  const std::string_view p = orbhost::arg_string(path.ptr, path.len);
  if (p.empty() || size == 0 || size > orbhost::kIconMaxSize) return HostBytesHandle{nullptr, 0};
  try {
    const auto icns = orbhost::read_bundle_icns(std::string(p));
    if (!icns) return HostBytesHandle{nullptr, 0};
    const auto pixels = orbhost::icns_to_rgba(*icns, size);
    if (!pixels) return HostBytesHandle{nullptr, 0};
    std::vector<uint8_t> out(8 + pixels->size());
    for (int i = 0; i < 4; ++i) {
      out[i] = uint8_t(size >> (8 * i));
      out[4 + i] = uint8_t(size >> (8 * i));
    }
    std::memcpy(out.data() + 8, pixels->data(), pixels->size());
    return orbhost::make_bytes(out);
  } catch (...) {
    return HostBytesHandle{nullptr, 0};
  }
}
