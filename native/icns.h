// Icons of application bundles: the .icns container (PNG, RLE and ARGB elements) decoded and
// scaled to a square of premultiplied RGBA pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbhost {

// Larger icon sizes are refused; the core clamps its setting to this.
inline constexpr uint32_t kIconMaxSize = 1024;
// An .icns file (and so any element of it) is at most this long.
inline constexpr size_t kIcnsMaxBytes = size_t{16} << 20;

// size × size × 4 bytes of premultiplied RGBA, rows top to bottom, transparent where the icon
// does not cover; nullopt when no element decodes or size is 0 or above kIconMaxSize. Takes the
// element with the smallest side at least `size`, else the largest, and scales it with an area
// filter keeping its aspect, centred. JPEG 2000 elements and elements whose size does not fit
// their type are skipped.
std::optional<std::vector<uint8_t>> icns_to_rgba(std::span<const uint8_t> icns, uint32_t size);

// Straight-alpha RGBA of w × h to premultiplied, scaled into a size × size square (as above).
std::vector<uint8_t> fit_square_premultiplied(std::span<const uint8_t> rgba, uint32_t w, uint32_t h,
                                              uint32_t size);

// The icon file of a bundle: Contents/Resources/ with the name from Contents/Info.plist
// (CFBundleIconFile, else CFBundleIconName, ".icns" added when it has no extension). Names that
// are not a single path component count as absent; no file outside the bundle is opened, symbolic
// links included. nullopt when the path is no bundle or names no readable icon.
std::optional<std::vector<uint8_t>> read_bundle_icns(const std::string& bundle);

}  // namespace orbhost
