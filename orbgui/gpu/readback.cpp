/*
 * Reads a texture back through the GPU and encodes RGBA bytes as PNG. The readback goes through a
 * temporary mappable buffer whose rows are padded, then packs them tightly on the CPU, which is
 * the layout the PNG writer expects.
 */
#include "orbgui/gpu/readback.h"

#include <png.h>

#include <cstdio>
#include <cstring>

#include "orbgui/gpu/encoder.h"

namespace orbgui::gpu {

std::vector<uint8_t> read_texture_rgba(const std::shared_ptr<Device>& device,
                                       const Texture& texture, uint32_t layer) {
  const uint32_t w = texture.width();
  const uint32_t h = texture.height();
  // WebGPU callers keep 256-byte row pitches; so does this one, to read like them.
  const uint32_t pitch = (w * 4 + 255) / 256 * 256;
  // A width of 100 needs 400 bytes a row and gets a pitch of 512; a width of 64 stays at 256.
  // Widening before the multiply keeps the size from wrapping at 32 bits.
  auto buffer = device->create_buffer({"readback buffer", static_cast<uint64_t>(pitch) * h,
                                       BufferUsage::MapRead | BufferUsage::CopyDst});
  CommandEncoder encoder = device->create_command_encoder("readback");
  encoder.copy_texture_to_buffer({&texture, 0, {0, 0, layer}}, {buffer.get(), {0, pitch, h}},
                                 {w, h, 1});
  const std::vector<uint8_t> padded = buffer->read_mapped();
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  // Drops the padding: at width 100, row 2 is read from byte 1024 and written to byte 800.
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(out.data() + static_cast<size_t>(y) * w * 4,
                padded.data() + static_cast<size_t>(y) * pitch, static_cast<size_t>(w) * 4);
  }
  return out;
}

orblib::Result<void> write_png(const std::string& path, uint32_t width, uint32_t height,
                               const std::vector<uint8_t>& rgba) {
  // libpng gets a bare pointer without a length, so a short vector is refused before the file is
  // opened and truncated. Surplus bytes are ignored.
  if (rgba.size() < static_cast<size_t>(width) * height * 4) {
    return orblib::make_error("{}: {} bytes for {}x{}", path, rgba.size(), width, height);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return orblib::make_error("{}: {}", path, std::strerror(errno));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 tells libpng that the rows are tightly packed.
  const int ok = png_image_write_to_stdio(&image, f, 0, rgba.data(), 0, nullptr);
  std::fclose(f);
  if (!ok) return orblib::make_error("{}: {}", path, image.message);
  return {};
}

}  // namespace orbgui::gpu
