// orb-icon-raster FILE.svg PX OUT.png
//   Rasterises an icon as the icon widget does at a mask edge of PX pixels; prints
//   "edge P scale S" (S = P / view-box width) or the error, and writes the mask.
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orbgui/ui/icon/icon_svg.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: orb-icon-raster FILE.svg PX OUT.png\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orb-icon-raster: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> svg((std::istreambuf_iterator<char>(in)), {});
  char* end = nullptr;
  const unsigned long px = std::strtoul(argv[2], &end, 10);
  if (*end != '\0' || px == 0 || px > 0xFFFFFFFFul) {
    std::fprintf(stderr, "orb-icon-raster: PX must be a positive integer\n");
    return 2;
  }
  const auto edge = static_cast<uint32_t>(px);
  std::vector<uint8_t> mask;
  if (auto r = orbgui::ui::IconSvg::parse_attrs(svg, edge, mask); !r) {
    std::printf("error: %s\n", r.error().message().c_str());
    return 1;
  }
  auto w = orbgui::ui::IconSvg::view_box_width(svg);
  std::printf("edge %u scale %g\n", edge, w ? edge / *w : 0.0);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = edge;
  image.height = edge;
  image.format = PNG_FORMAT_GRAY;
  if (!png_image_write_to_file(&image, argv[3], 0, mask.data(), 0, nullptr)) {
    std::fprintf(stderr, "orb-icon-raster: %s: %s\n", argv[3], image.message);
    return 1;
  }
  return 0;
}
