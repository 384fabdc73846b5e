// orb-text-png [--px N] TEXT out.png: shapes TEXT with the process font system, draws it
// through a glyph cache on the headless GPU and composites the quads from the atlas layers
// read back (black on white); prints the groups and the atlases' layers, shelves and bytes.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/text/font_system.h"
#include "orbgui/ui/glyph/glyph_cache.h"

using namespace orbgui;

namespace {

struct Op {
  GlyphPipeline pipeline;
  std::vector<UiTexVertex> vertices;
};

class RecordingSink : public GlyphBatchSink {
 public:
  void push_glyphs(GlyphPipeline p, const std::shared_ptr<void>&,
                   std::span<const UiTexVertex> v) override {
    ops.push_back({p, {v.begin(), v.end()}});
  }
  std::vector<Op> ops;
};

int usage() {
  fmt::print(stderr, "usage: orb-text-png [--px N] TEXT out.png\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  float px = 16;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--px" && i + 1 < argc) {
      px = std::strtof(argv[++i], nullptr);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2 || !(px > 0 && px <= 512)) return usage();
  const std::string& text = args[0];

  auto instance = gpu::GpuInstance::headless();
  if (!instance) {
    fmt::print(stderr, "orb-text-png: {}\n", instance.error().message());
    return 1;
  }
  auto adapter = (*instance)->request_adapter(nullptr);
  if (!adapter) {
    fmt::print(stderr, "orb-text-png: {}\n", adapter.error().message());
    return 1;
  }
  auto device = (*adapter)->request_device(gpu::DeviceDescriptor{"device_for_window"});
  if (!device) {
    fmt::print(stderr, "orb-text-png: {}\n", device.error().message());
    return 1;
  }
  auto [dev, queue] = *device;
  auto ui = UiContextGpu::create({dev, queue, gpu::TextureFormat::Rgba8Unorm, 64, 64, 1.0f, 1});
  if (!ui) {
    fmt::print(stderr, "orb-text-png: {}\n", ui.error().message());
    return 1;
  }
  auto gl = std::make_unique<GlGlyphGpu>(**ui);
  GlGlyphGpu* glp = gl.get();
  GlyphCache cache(std::move(gl));

  TextShapedRes res;
  {
    auto fs = FontSystem::global().lock();
    const std::vector<uint8_t> levels(text.size(), 0);
    res = Font::resolve_runs(*fs, FontProperties{}, text, levels, px);
  }
  for (const auto& g : res.groups) {
    std::string clusters, advances;
    for (const auto& [info, pos] : g.pos_list) {
      clusters += fmt::format("{} ", g.cluster + info.cluster);
      advances += fmt::format("{:.2f} ", pos.x_advance);
    }
    fmt::print("group: face {}, reversed {}, multi {}, clusters [ {}], advances [ {}]\n",
               g.font ? g.font->v->family() : std::string("-"), g.reversed, g.multi_c_symbol,
               clusters, advances);
  }

  const auto width = static_cast<uint32_t>(std::ceil(res.meta.total_width)) + 8;
  const auto height = static_cast<uint32_t>(std::ceil(px * 1.6f)) + 8;
  const float baseline = std::round(px * 1.2f) + 4;
  RecordingSink sink;
  GlyphDraw d;
  d.sink = &sink;
  cache.begin_frame(1);
  cache.prepare(d, 0xFF000000, res, 0, static_cast<float>(width), 4, baseline);

  std::vector<uint8_t> image(size_t{width} * height * 4, 255);
  std::map<std::pair<int, uint32_t>, std::vector<uint8_t>> layers;
  int own = 0;
  for (const auto& op : sink.ops) {
    const bool array =
        op.pipeline == GlyphPipeline::AlphaArray || op.pipeline == GlyphPipeline::RgbaArray;
    const int format = op.pipeline == GlyphPipeline::RgbaArray ? 1 : 0;
    const auto& v = op.vertices;
    for (size_t q = 0; q + 4 <= v.size(); q += q == 0 ? 4 : 6) {
      const size_t at = q == 0 ? 0 : q + 2;
      if (at + 4 > v.size()) break;
      if (!array) {
        ++own;
        continue;
      }
      const UiTexVertex& tl = v[at];
      const UiTexVertex& br = v[at + 3];
      auto& layer = layers[{format, tl.aux}];
      if (layer.empty()) layer = gpu::read_texture_rgba(dev, *glp->array(format), tl.aux);
      const uint32_t page = cache.atlas(static_cast<uint8_t>(format)).packer().page_size();
      const auto x0 = static_cast<int>(tl.x), y0 = static_cast<int>(tl.y);
      const auto x1 = static_cast<int>(br.x), y1 = static_cast<int>(br.y);
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          if (x < 0 || y < 0 || x >= static_cast<int>(width) || y >= static_cast<int>(height)) {
            continue;
          }
          const auto tx = static_cast<uint32_t>(tl.tx * page) + static_cast<uint32_t>(x - x0);
          const auto ty = static_cast<uint32_t>(tl.ty * page) + static_cast<uint32_t>(y - y0);
          const uint8_t* s = layer.data() + (size_t{ty} * page + tx) * 4;
          uint8_t* p = image.data() + (size_t(y) * width + size_t(x)) * 4;
          if (format == 0) {
            for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * (255 - s[0]) / 255);
          } else {
            for (int c = 0; c < 3; ++c) {
              p[c] = static_cast<uint8_t>(s[c] + p[c] * (255 - s[3]) / 255);
            }
          }
        }
      }
    }
  }
  if (auto w = gpu::write_png(args[1], width, height, image); !w) {
    fmt::print(stderr, "orb-text-png: {}\n", w.error().message());
    return 1;
  }
  for (uint8_t f : {0, 1}) {
    const AtlasPacker& p = cache.atlas(f).packer();
    fmt::print("atlas {}: {} layers, {} shelves, {} glyphs\n", f == 0 ? "alpha" : "rgba",
               p.layer_count(), p.shelf_count(), p.live_slots());
  }
  fmt::print("glyphs cached: {}, bytes: {}, own textures drawn: {}\n", cache.entries().size(),
             cache.total_bytes(), own);
  return 0;
}
