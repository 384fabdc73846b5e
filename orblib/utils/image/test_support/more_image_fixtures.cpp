#include "orblib/utils/image/test_support/more_image_fixtures.h"

#include <ImfRgbaFile.h>
#include <qoi.h>
#include <tiffio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "orblib/common/fatal.h"

namespace orblib::image_utils::test {

namespace {

std::filesystem::path fixture_temp_path(const char* ext) {
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() /
         ("orb_fixture_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ext);
}

std::vector<uint8_t> read_and_remove(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(p);
  return bytes;
}

void put16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

}  // namespace

std::vector<uint8_t> encode_tiff(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  const auto path = fixture_temp_path(".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ORB_ASSERT(t, "cannot write the TIFF fixture");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<uint8_t> row(rgba.begin() + y * w * 4, rgba.begin() + (y + 1) * w * 4);
    ORB_ASSERT(TIFFWriteScanline(t, row.data(), y, 0) == 1, "TIFF fixture row");
  }
  TIFFClose(t);
  return read_and_remove(path);
}

std::vector<uint8_t> encode_qoi(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  const qoi_desc desc{w, h, 4, QOI_SRGB};
  int len = 0;
  void* data = qoi_encode(rgba.data(), &desc, &len);
  ORB_ASSERT(data, "QOI fixture");
  const auto* p = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> out(p, p + len);
  std::free(data);
  return out;
}

std::vector<uint8_t> encode_exr(uint32_t w, uint32_t h, const std::vector<float>& rgba, int x0,
                                int y0) {
  const auto path = fixture_temp_path(".exr");
  {
    const Imath::Box2i win(Imath::V2i(x0, y0),
                           Imath::V2i(x0 + static_cast<int>(w) - 1, y0 + static_cast<int>(h) - 1));
    Imf::RgbaOutputFile file(path.c_str(), Imf::Header(win, win), Imf::WRITE_RGBA);
    std::vector<Imf::Rgba> px(size_t{w} * h);
    for (size_t i = 0; i < px.size(); ++i)
      px[i] = Imf::Rgba(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]);
    file.setFrameBuffer(px.data() - x0 - size_t(y0) * w, 1, w);
    file.writePixels(static_cast<int>(h));
  }
  return read_and_remove(path);
}

std::vector<uint8_t> ico_bmp_entry(uint32_t w, uint32_t h, int bpp,
                                   const std::vector<uint8_t>& rgba, bool zero_alpha) {
  std::vector<uint8_t> o;
  std::map<uint32_t, uint32_t> palette;  // RGB -> index
  if (bpp <= 8) {
    for (size_t i = 0; i < rgba.size(); i += 4) {
      const uint32_t key = rgba[i] | (rgba[i + 1] << 8) | (rgba[i + 2] << 16);
      palette.emplace(key, static_cast<uint32_t>(palette.size()));
    }
    ORB_ASSERT(palette.size() <= (1u << bpp), "ICO fixture: too many colours for the depth");
  }
  put32(o, 40);
  put32(o, w);
  put32(o, h * 2);
  put16(o, 1);
  put16(o, static_cast<uint32_t>(bpp));
  for (int i = 0; i < 4; ++i) put32(o, 0);  // compression, image size, resolution
  put32(o, static_cast<uint32_t>(palette.size()));
  put32(o, 0);
  std::vector<uint32_t> by_index(palette.size());
  for (auto [rgb, index] : palette) by_index[index] = rgb;
  for (uint32_t rgb : by_index)
    put32(o, ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
  const size_t stride = (size_t{w} * static_cast<size_t>(bpp) + 31) / 32 * 4;
  for (uint32_t yy = 0; yy < h; ++yy) {
    const uint32_t y = h - 1 - yy;
    std::vector<uint8_t> row(stride);
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &rgba[(size_t{y} * w + x) * 4];
      if (bpp <= 8) {
        const uint32_t index = palette.at(p[0] | (p[1] << 8) | (p[2] << 16));
        const uint32_t bit = x * static_cast<uint32_t>(bpp);
        row[bit / 8] |= static_cast<uint8_t>(index << (8 - bpp - static_cast<int>(bit % 8)));
      } else {
        uint8_t* q = &row[x * static_cast<uint32_t>(bpp) / 8];
        q[0] = p[2], q[1] = p[1], q[2] = p[0];
        if (bpp == 32) q[3] = zero_alpha ? 0 : p[3];
      }
    }
    o.insert(o.end(), row.begin(), row.end());
  }
  const size_t mask_stride = (size_t{w} + 31) / 32 * 4;
  for (uint32_t yy = 0; yy < h; ++yy) {
    const uint32_t y = h - 1 - yy;
    std::vector<uint8_t> row(mask_stride);
    for (uint32_t x = 0; x < w; ++x) {
      if (rgba[(size_t{y} * w + x) * 4 + 3] < 128)
        row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    o.insert(o.end(), row.begin(), row.end());
  }
  return o;
}

std::vector<uint8_t> encode_ico(const std::vector<IcoEntrySpec>& entries, uint16_t type) {
  std::vector<uint8_t> o;
  put16(o, 0);
  put16(o, type);
  put16(o, static_cast<uint32_t>(entries.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (const auto& e : entries) {
    o.push_back(static_cast<uint8_t>(e.width == 256 ? 0 : e.width));
    o.push_back(static_cast<uint8_t>(e.height == 256 ? 0 : e.height));
    o.push_back(0);
    o.push_back(0);
    put16(o, 1);
    put16(o, static_cast<uint32_t>(e.bpp));
    put32(o, static_cast<uint32_t>(e.data.size()));
    put32(o, offset);
    offset += static_cast<uint32_t>(e.data.size());
  }
  for (const auto& e : entries) o.insert(o.end(), e.data.begin(), e.data.end());
  return o;
}

std::vector<uint8_t> ico_masked(std::vector<uint8_t> rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = rgba[i] < 128 ? 0 : 255;
  return rgba;
}

std::vector<uint8_t> encode_xpm(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  std::map<uint32_t, std::string> keys;  // RGBA -> two characters
  auto key_of = [&](const uint8_t* p) {
    return p[3] == 0 ? 0u : (p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24));
  };
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const uint32_t k = key_of(&rgba[i]);
    if (!keys.contains(k)) {
      const auto n = keys.size();
      keys[k] = {static_cast<char>('a' + n % 26), static_cast<char>('A' + n / 26)};
    }
  }
  std::string s =
      "/* XPM */\nstatic char *fixture[] = {\n/* columns rows colors chars-per-pixel */\n";
  s += "\"" + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(keys.size()) +
       " 2 \",\n";
  for (const auto& [k, chars] : keys) {
    char colour[16];
    if (k == 0) {
      std::snprintf(colour, sizeof colour, "None");
    } else {
      std::snprintf(colour, sizeof colour, "#%02X%02X%02X", k & 0xFF, (k >> 8) & 0xFF,
                    (k >> 16) & 0xFF);
    }
    s += "\"" + chars + " c " + colour + "\",\n";
  }
  s += "/* pixels */\n";
  for (uint32_t y = 0; y < h; ++y) {
    s += "\"";
    for (uint32_t x = 0; x < w; ++x) s += keys[key_of(&rgba[(size_t{y} * w + x) * 4])];
    s += y + 1 < h ? "\",\n" : "\"\n";
  }
  s += "};\n";
  return {s.begin(), s.end()};
}

}  // namespace orblib::image_utils::test
