// Reading what other clients put on the server: window properties read with a length cap
// and checked for type and format, and the parsers of the texts and blobs they carry
// (RESOURCE_MANAGER, XSETTINGS, text/uri-list). Anything malformed is refused with a reason
// the caller logs once; nothing here trusts a length it read.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbgui::x11 {

// The most any property read fetches (in bytes); longer values are refused.
inline constexpr uint32_t kMaxPropertyBytes = 4u << 20;

struct Property {
  xcb_atom_t type = XCB_NONE;
  uint8_t format = 0;  // 8, 16 or 32
  std::vector<uint8_t> bytes;
};

// Reads `property` of `window`, at most `max_bytes` (rounded up to 4). None when the window
// lacks it; an error text when the read fails or the value is longer than the cap.
std::expected<std::optional<Property>, std::string> read_property(
    xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
    uint32_t max_bytes = kMaxPropertyBytes);

// The 32-bit items of a property of `type`, format 32, with at least `min_count` items;
// an error text naming what is wrong otherwise.
std::expected<std::vector<uint32_t>, std::string> property_u32s(const Property& p, xcb_atom_t type,
                                                                size_t min_count);

// `Xft.dpi` / 96 from the resource database text, clamped to 0.1..10; none when the entry
// is absent, an error text when its value is not a number.
std::expected<std::optional<double>, std::string> scale_from_resources(std::string_view db);

// The `Net/ThemeName` string of an XSETTINGS blob; none when it is absent; an error text
// when the blob is malformed (a length that runs past its end, an unknown setting type).
std::expected<std::optional<std::string>, std::string> xsettings_theme_name(
    std::span<const uint8_t> blob);

// The string setting named `setting` (such as `Net/IconThemeName`) of an XSETTINGS blob; none
// when it is absent; errors as for xsettings_theme_name, and when the value is not UTF-8.
std::expected<std::optional<std::string>, std::string> xsettings_string(
    std::span<const uint8_t> blob, std::string_view setting);

struct UriList {
  std::vector<std::string> paths;  // decoded paths of the file:// entries, in order
  size_t skipped = 0;              // entries refused (other schemes, bad escapes, not UTF-8)
};

// The local paths of a text/uri-list: `file://` URIs (empty or "localhost" host) with their
// percent escapes decoded. At most `max_entries` paths are kept; the rest count as skipped.
UriList parse_uri_list(std::string_view text, size_t max_entries = 4096);

// Refresh rate in millihertz from mode timings: dotclock * 1000 / (htotal * vtotal), halves
// away from zero; none when it comes out 0.
std::optional<uint32_t> refresh_millihertz(uint64_t dotclock, uint32_t htotal, uint32_t vtotal);

}  // namespace orbgui::x11
