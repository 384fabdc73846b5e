// orb-img-load FILE [--target WxH] [--hint H] [OUT.png]
//   Decodes FILE as the image widgets do (content first, then the hint: a file name or a MIME
//   type), shrunk for the target; prints "FORMAT WIDTHxHEIGHT scale S" or the error.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "orblib/utils/image/still_image.h"

namespace img = orblib::image_utils;

int main(int argc, char** argv) {
  std::optional<std::string> file, out, hint;
  std::optional<img::ImageSize> target;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--target" && i + 1 < argc) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2) {
        std::fprintf(stderr, "orb-img-load: --target takes WxH\n");
        return 2;
      }
      target = img::ImageSize{w, h};
    } else if (a == "--hint" && i + 1 < argc) {
      hint = argv[++i];
    } else if (!file) {
      file = a;
    } else if (!out) {
      out = a;
    } else {
      file.reset();
      break;
    }
  }
  if (!file) {
    std::fprintf(stderr, "usage: orb-img-load FILE [--target WxH] [--hint H] [OUT.png]\n");
    return 2;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orb-img-load: cannot read %s\n", file->c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::optional<img::FormatHint> format_hint;
  if (hint) {
    if (hint->find('/') != std::string::npos && hint->find('.') == std::string::npos) {
      format_hint = img::FormatHint{img::MimeType{*hint}};
    } else {
      format_hint = img::FormatHint{std::filesystem::path(*hint)};
    }
  }
  auto loaded = img::load_image_scaled(bytes, format_hint, target);
  if (!loaded) {
    std::printf("error: %s\n", loaded.error().message().c_str());
    return 1;
  }
  // The format the loader chose, told the same way.
  auto format =
      img::guess_format_from_magic(std::span(bytes).first(std::min<size_t>(8, bytes.size())));
  if (!format && format_hint)
    format = std::visit([](const auto& h) { return img::guess_format(h); }, *format_hint);
  if (!format)
    format =
        img::guess_format_from_magic(std::span(bytes).first(std::min<size_t>(8192, bytes.size())));
  std::printf("%s %ux%u scale %g\n", format ? std::string(img::format_name(*format)).c_str() : "?",
              loaded->width, loaded->height, static_cast<double>(loaded->scale));
  if (out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = loaded->width;
    image.height = loaded->height;
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, out->c_str(), 0, loaded->pixels.data(), 0, nullptr)) {
      std::fprintf(stderr, "orb-img-load: %s: %s\n", out->c_str(), image.message);
      return 1;
    }
  }
  return 0;
}
