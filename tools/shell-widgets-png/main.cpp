// shell-widgets-png OUT.png [--icons DIR] [--size WxH]: draws the shell widgets' gallery on
// the headless GPU (EGL surfaceless, llvmpipe) with the test fonts and writes it as PNG;
// with --icons, the *.png files of DIR (sorted by name) are the app icons. Prints the path.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "tarnoli/gui/widgets/test_support/shell_gallery.h"
#include "tarnoli/gui/widgets/test_support/shell_view.h"

namespace {

namespace fs = std::filesystem;
using tarnoli::gui::widgets::AppIconBytes;

int usage() {
  fmt::print(stderr, "usage: shell-widgets-png OUT.png [--icons DIR] [--size WxH]\n");
  return 2;
}

// Files of at most 4 MiB: an icon directory is no place for anything larger.
constexpr uintmax_t kMaxIconFile = 4u << 20;

std::vector<AppIconBytes> read_icons(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) && e.path().extension() == ".png") files.push_back(e.path());
  }
  if (ec) fmt::print(stderr, "shell-widgets-png: {}: {}\n", dir.string(), ec.message());
  std::sort(files.begin(), files.end());
  std::vector<AppIconBytes> out;
  for (const fs::path& f : files) {
    if (fs::file_size(f, ec) > kMaxIconFile || ec) continue;
    std::ifstream in(f, std::ios::binary);
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
    if (!bytes->empty()) out.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::string icons_dir;
  uint32_t width = 640, height = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--icons" && i + 1 < argc) {
      icons_dir = argv[++i];
    } else if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%ux%u", &width, &height) != 2 || width == 0 || height == 0 ||
          width > 8192 || height > 8192) {
        return usage();
      }
    } else if (!a.empty() && a[0] != '-' && out.empty()) {
      out = a;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  orbgui::test_support::install_gpu_env();
  orbgui::test_support::install_font_fixture_env();
  orbgui::create_event_loop();
  std::vector<AppIconBytes> icons;
  if (!icons_dir.empty()) icons = read_icons(icons_dir);
  const auto& gpu = orbgui::test_support::headless_gpu();
  tarnoli::gui::test_support::ShellView view(
      gpu.device, gpu.queue,
      tarnoli::gui::test_support::build_shell_gallery(icons, static_cast<float>(width)), width,
      height);
  if (!view.ok()) {
    fmt::print(stderr, "shell-widgets-png: no UI context on the headless GPU\n");
    return 1;
  }
  view.frame();
  const std::vector<uint8_t> image = view.frame();
  if (image.size() != size_t{width} * height * 4) {
    fmt::print(stderr, "shell-widgets-png: the frame was not drawn\n");
    return 1;
  }
  if (auto w = orbgui::gpu::write_png(out, width, height, image); !w) {
    fmt::print(stderr, "shell-widgets-png: {}\n", w.error().message());
    return 1;
  }
  fmt::print("{}\n", out);
  return 0;
}
