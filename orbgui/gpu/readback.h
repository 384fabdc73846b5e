// Reading frames back: a texture's texels as tight RGBA rows (row 0 the top), and PNG
// files of them, for tools, benchmarks and the pixel tests' diff images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"
#include "orblib/common/error.h"

namespace orbgui::gpu {

// width × height × 4 bytes of one layer of a single-sample colour texture; waits for the
// work that draws it. Single-channel textures come back as RGBA (the value in red).
std::vector<uint8_t> read_texture_rgba(const std::shared_ptr<Device>& device,
                                       const Texture& texture, uint32_t layer = 0);

// Writes RGBA rows as an 8-bit PNG file.
orblib::Result<void> write_png(const std::string& path, uint32_t width, uint32_t height,
                               const std::vector<uint8_t>& rgba);

}  // namespace orbgui::gpu
