// orb-text-png [--px N] [--font FAMILY] [--width W] [--raw] [--under PNG] TEXT out.png: lays
// TEXT out as a paragraph (bidi levels, line breaking at W px, the layout's runs) with the
// process font system, draws it through a glyph cache on the headless GPU and composites the
// quads from the atlas layers read back (black on white); prints the face of each run of
// clusters ("face FAMILY: TEXT", "face -: TEXT" for a placeholder) and the atlases' layers,
// shelves and bytes. --raw shapes the text as one left-to-right run instead and prints its
// groups; --under stacks another PNG below the drawing (tools/text-compare).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/text/font_system.h"
#include "orbgui/text/layout/text_paragraph.h"
#include "orbgui/ui/glyph/glyph_cache.h"
#include "orblib/utils/image/still_image.h"

using namespace orbgui;

namespace {

// Border in whole pixels, as composite() copies glyphs texel by texel without scaling.
constexpr uint32_t kMargin = 4;

// One batch as the glyph cache emitted it. The vertices are copied because a span does not own
// what it points to.
struct Op {
  GlyphPipeline pipeline;
  std::vector<UiTexVertex> vertices;
};

// Stands in for the renderer: the cache pushes its batches here and they are kept in drawing order
// for composite(). The texture handle is dropped, since the atlas layers are fetched from the
// glyph GPU object instead.
class RecordingSink : public GlyphBatchSink {
 public:
  void push_glyphs(GlyphPipeline p, const std::shared_ptr<void>&,
                   std::span<const UiTexVertex> v) override {
    ops.push_back({p, {v.begin(), v.end()}});
  }
  std::vector<Op> ops;
};

int usage() {
  fmt::print(stderr,
             "usage: orb-text-png [--px N] [--font FAMILY] [--width W] [--raw] [--under PNG] "
             "TEXT out.png\n");
  return 2;
}

// Tightly packed rows, four bytes per pixel, so pixel (x, y) starts at (y * width + x) * 4.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // opaque
};

// The quads of the recorded ops composited onto `image` from the atlas layers read back.
int composite(const RecordingSink& sink, GlyphCache& cache, GlGlyphGpu& gl,
              const std::shared_ptr<gpu::Device>& dev, Image& image) {
  // Keyed by atlas format and layer index, so each layer is read back from the GPU once however
  // many glyphs use it.
  std::map<std::pair<int, uint32_t>, std::vector<uint8_t>> layers;
  // Counts quads that are not drawn from an atlas array. They are left out of the image and only
  // reported.
  int own = 0;
  const auto width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  for (const auto& op : sink.ops) {
    const bool array =
        op.pipeline == GlyphPipeline::AlphaArray || op.pipeline == GlyphPipeline::RgbaArray;
    const int format = op.pipeline == GlyphPipeline::RgbaArray ? 1 : 0;
    const auto& v = op.vertices;
    // The quads of a batch form one strip: the first takes 4 vertices, each later one 6, of which
    // the first two only join it to its predecessor. With 10 vertices the loop visits q = 0 and q
    // = 4, whose corners start at 0 and 6.
    for (size_t q = 0; q + 4 <= v.size(); q += q == 0 ? 4 : 6) {
      const size_t at = q == 0 ? 0 : q + 2;
      // Stops at a tail too short to hold the four corners after its two joining vertices.
      if (at + 4 > v.size()) break;
      if (!array) {
        ++own;
        continue;
      }
      // The first and fourth vertices are opposite corners, enough to describe an upright
      // rectangle. `aux` carries the layer index.
      const UiTexVertex& tl = v[at];
      const UiTexVertex& br = v[at + 3];
      auto& layer = layers[{format, tl.aux}];
      // An empty buffer marks a layer just added to the map and not yet read.
      if (layer.empty()) layer = gpu::read_texture_rgba(dev, *gl.array(format), tl.aux);
      const uint32_t page = cache.atlas(static_cast<uint8_t>(format)).packer().page_size();
      const auto x0 = static_cast<int>(tl.x), y0 = static_cast<int>(tl.y);
      const auto x1 = static_cast<int>(br.x), y1 = static_cast<int>(br.y);
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          // Glyphs may reach past the image, above all when its size was capped, so pixels outside
          // are skipped rather than written beyond the buffer.
          if (x < 0 || y < 0 || x >= width || y >= height) continue;
          // Texture coordinates are fractions of the page, from which whole texels are counted one
          // per pixel. On a page of 1024, tx = 0.25 starts at texel 256 and the pixel 3 to the
          // right reads texel 259.
          const auto tx = static_cast<uint32_t>(tl.tx * page) + static_cast<uint32_t>(x - x0);
          const auto ty = static_cast<uint32_t>(tl.ty * page) + static_cast<uint32_t>(y - y0);
          const uint8_t* s = layer.data() + (size_t{ty} * page + tx) * 4;
          uint8_t* p = image.rgba.data() + (size_t(y) * image.width + size_t(x)) * 4;
          // Alpha glyphs are black ink with the red channel as coverage: coverage 64 turns white
          // 255 into 191.
          if (format == 0) {
            for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * (255 - s[0]) / 255);
          } else {
            // Colour texels are taken as premultiplied, so their colour is added without scaling
            // by alpha. Colour 100 with alpha 128 over white gives 100 + 127 = 227.
            for (int c = 0; c < 3; ++c) {
              p[c] = static_cast<uint8_t>(s[c] + p[c] * (255 - s[3]) / 255);
            }
          }
        }
      }
    }
  }
  return own;
}

std::string family_of(const TextShapedGroup& g) {
  return g.font ? g.font->v->family() : std::string("-");
}

// "face FAMILY: TEXT" for each stretch of one face in logical order; fontless groups of
// white space and invisible characters join their neighbours.
void print_faces(std::string_view text,
                 std::vector<std::pair<uint32_t, const TextShapedGroup*>> gs) {
  // The groups arrive piece by piece, which need not be the order of the text, so they are sorted
  // by byte offset first.
  std::sort(gs.begin(), gs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string face, run;
  // Prints the stretch gathered so far and starts a new one. `face` is left alone, since the
  // caller sets it next.
  auto flush = [&] {
    if (!run.empty()) fmt::print("face {}: {}\n", face.empty() ? "-" : face, run);
    run.clear();
  };
  for (const auto& [at, g] : gs) {
    // The start is clamped because substr throws when it lies past the end; an overlong length is
    // cut by substr itself.
    const std::string_view t = text.substr(std::min<size_t>(at, text.size()), g->str_len);
    // A group without a font and without any glyph also counts as blank, since all_of is true for
    // an empty list.
    const bool fontless_blank =
        !g->font && std::all_of(g->pos_list.begin(), g->pos_list.end(), [](const auto& p) {
          return p.first.codepoint == kGlyphNotFound || p.first.codepoint == 0;
        });
    // Added without touching `face`, so a space inside a stretch does not split it in two.
    if (fontless_blank) {
      run += t;
      continue;
    }
    const std::string f = family_of(*g);
    if (f != face) {
      flush();
      face = f;
    }
    run += t;
  }
  // The loop flushes only when the face changes, so the last stretch is still pending here.
  flush();
}

}  // namespace

int main(int argc, char** argv) {
  float px = 16;
  float wrap = 0;
  bool raw = false;
  std::string family, under;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--px" && i + 1 < argc) {
      // Text that is not a number becomes 0, which the range check below refuses.
      px = std::strtof(argv[++i], nullptr);
    } else if (a == "--width" && i + 1 < argc) {
      wrap = std::strtof(argv[++i], nullptr);
    } else if (a == "--font" && i + 1 < argc) {
      family = argv[++i];
    } else if (a == "--under" && i + 1 < argc) {
      under = argv[++i];
    } else if (a == "--raw") {
      raw = true;
    } else {
      args.push_back(a);
    }
  }
  // Written as negated ranges so that NaN, which strtof accepts, fails too. A wrap width of 0 is
  // allowed and means no wrapping.
  if (args.size() != 2 || !(px > 0 && px <= 512) || !(wrap >= 0 && wrap <= 16384)) {
    return usage();
  }
  const std::string& text = args[0];
  FontProperties font;
  if (!family.empty()) font.family = FontFamily::named(family);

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
  // The context only supplies the device to the glyph cache; no frame is rendered with it, so 64 ×
  // 64 is enough.
  auto ui = UiContextGpu::create({dev, queue, gpu::TextureFormat::Rgba8Unorm, 64, 64, 1.0f, 1});
  if (!ui) {
    fmt::print(stderr, "orb-text-png: {}\n", ui.error().message());
    return 1;
  }
  auto gl = std::make_unique<GlGlyphGpu>(**ui);
  // Ownership moves to the cache on the next line. This plain pointer stays for composite(), which
  // needs the texture arrays, and is valid as long as the cache is.
  GlGlyphGpu* glp = gl.get();
  GlyphCache cache(std::move(gl));
  RecordingSink sink;
  GlyphDraw d;
  d.sink = &sink;
  cache.begin_frame(1);

  Image image;
  // Both results live outside the branches because drawing starts only after the image size is
  // known.
  TextShapedRes res;
  TextParagraph p;
  if (raw) {
    {
      // The font system is locked for the shaping alone. One bidi level per byte, all 0, makes the
      // whole text left-to-right.
      auto fs = FontSystem::global().lock();
      const std::vector<uint8_t> levels(text.size(), 0);
      res = Font::resolve_runs(*fs, font, text, levels, px);
    }
    for (const auto& g : res.groups) {
      std::string clusters, advances;
      for (const auto& [info, pos] : g.pos_list) {
        // Glyph clusters count from the start of their group; adding the group's own offset gives
        // the position in the text.
        clusters += fmt::format("{} ", g.cluster + info.cluster);
        advances += fmt::format("{:.2f} ", pos.x_advance);
      }
      fmt::print("group: face {}, reversed {}, multi {}, clusters [ {}], advances [ {}]\n",
                 family_of(g), g.reversed, g.multi_c_symbol, clusters, advances);
    }
    image.width = static_cast<uint32_t>(std::ceil(res.meta.total_width)) + 2 * kMargin;
    image.height = static_cast<uint32_t>(std::ceil(px * 1.6f)) + 2 * kMargin;
  } else {
    p.style.font = font;
    p.style.px_em = px;
    p.text = text;
    // An infinite width keeps lines from being wrapped.
    p.fit_width(wrap > 0 ? wrap : std::numeric_limits<float>::infinity());
    float w = 0;
    if (wrap <= 0) {
      // Unwrapped, laid out again at its own width: lines of a right-to-left paragraph are
      // placed from the right edge.
      for (const auto& para : p.paras) {
        for (const auto& l : para.f.lines) w = std::max(w, l.total_width);
      }
      // Rounding up and adding 1 leaves the widest line at least a pixel of slack, so that it does
      // not wrap in the second layout.
      p.fit_width(std::ceil(w) + 1);
    }
    for (const auto& para : p.paras) {
      for (const auto& l : para.f.lines) w = std::max(w, l.total_width);
    }
    // The lower bounds here and for the height keep the image from being empty when the text is.
    image.width = static_cast<uint32_t>(std::ceil(std::max({w, p.width, 1.0f}))) + 2 * kMargin;
    image.height = static_cast<uint32_t>(std::ceil(std::max(p.height, px))) + 2 * kMargin;
  }
  image.width = std::min<uint32_t>(image.width, 16384);
  image.height = std::min<uint32_t>(image.height, 16384);
  // Opaque white. composite() changes only the three colour bytes, so alpha stays 255.
  image.rgba.assign(size_t{image.width} * image.height * 4, 255);

  if (raw) {
    const float baseline = std::round(px * 1.2f) + kMargin;
    cache.prepare(d, 0xFF000000, res, 0, static_cast<float>(image.width), kMargin, baseline);
  } else {
    // The baseline below follows from this. With a ratio of 1.5 and 16 px, a line at top 0 gives 4
    // + (24 + 16) / 2 - 3.2 = 20.8, rounded to 21.
    const float line_h = px * p.style.line_height_ratio;
    std::vector<std::pair<uint32_t, const TextShapedGroup*>> groups;
    for (const auto& para : p.paras) {
      for (size_t li = 0; li < para.f.lines.size(); ++li) {
        const MeasuredLine& ml = para.f.lines[li];
        const float top = para.top + (li < para.lines.size() ? para.lines[li].top : 0);
        // The em box centred in the line, the baseline a fifth of an em above its bottom.
        const float baseline = std::round(kMargin + top + (line_h + px) / 2 - px * 0.2f);
        for (const PiecePart& part : ml.parts) {
          // Only parts that refer to a shaped piece have glyphs to draw; other kinds and indexes
          // out of range are passed over.
          if (part.piece_idx.tag != PieceIdx::Tag::Left ||
              part.piece_idx.idx >= para.f.pieces.size()) {
            continue;
          }
          const Piece& piece = para.f.pieces[part.piece_idx.idx];
          // The offset and width pick this part's slice of the piece, as a piece can be spread
          // over several lines.
          cache.prepare(d, 0xFF000000, piece.shaped, part.shaped_offset, part.width,
                        kMargin + part.left, baseline);
        }
      }
      // Collected from the pieces, not from the line parts, so a piece split over lines is listed
      // once. The pointers refer into `p`, which must not be laid out again before print_faces.
      for (const Piece& piece : para.f.pieces) {
        for (const auto& g : piece.shaped.groups) {
          groups.emplace_back(para.cluster + static_cast<uint32_t>(piece.text_pos) + g.cluster, &g);
        }
      }
    }
    print_faces(p.text, std::move(groups));
  }
  // Must come after the last prepare(), as each atlas layer is read back only once.
  const int own = composite(sink, cache, *glp, dev, image);

  if (!under.empty()) {
    auto below =
        orblib::image_utils::load_still_image(orblib::image_utils::ImageSource::path(under));
    if (!below) {
      fmt::print(stderr, "orb-text-png: {}: {}\n", under, below.error().message());
      return 1;
    }
    Image out;
    out.width = std::min<uint32_t>(16384, std::max(image.width, below->width));
    // The extra row holds the grey rule.
    out.height = std::min<uint32_t>(16384, image.height + 1 + below->height);
    out.rgba.assign(size_t{out.width} * out.height * 4, 255);
    // Copies a drawing to row y0, clipped to the output. With `straight` the source is blended by
    // its own alpha over the white ground: black at alpha 128 gives 127. Otherwise it counts as
    // opaque.
    auto blit = [&](const uint8_t* src, uint32_t w, uint32_t h, uint32_t y0, bool straight) {
      for (uint32_t y = 0; y < h && y0 + y < out.height; ++y) {
        for (uint32_t x = 0; x < w && x < out.width; ++x) {
          const uint8_t* s = src + (size_t{y} * w + x) * 4;
          uint8_t* o = out.rgba.data() + (size_t{y0 + y} * out.width + x) * 4;
          const uint32_t a = straight ? s[3] : 255;
          for (int c = 0; c < 3; ++c)
            o[c] = static_cast<uint8_t>((s[c] * a + o[c] * (255 - a)) / 255);
        }
      }
    };
    blit(image.rgba.data(), image.width, image.height, 0, false);
    // A grey rule between the two drawings.
    for (uint32_t x = 0; x < out.width && image.height < out.height; ++x) {
      uint8_t* o = out.rgba.data() + (size_t{image.height} * out.width + x) * 4;
      o[0] = o[1] = o[2] = 160;
    }
    blit(below->pixels.data(), below->width, below->height, image.height + 1, true);
    image = std::move(out);
  }
  if (auto w = gpu::write_png(args[1], image.width, image.height, image.rgba); !w) {
    fmt::print(stderr, "orb-text-png: {}\n", w.error().message());
    return 1;
  }
  // The same numbering as composite(): 0 is the alpha atlas, 1 the colour one.
  for (uint8_t f : {0, 1}) {
    const AtlasPacker& ap = cache.atlas(f).packer();
    fmt::print("atlas {}: {} layers, {} shelves, {} glyphs\n", f == 0 ? "alpha" : "rgba",
               ap.layer_count(), ap.shelf_count(), ap.live_slots());
  }
  fmt::print("glyphs cached: {}, bytes: {}, own textures drawn: {}\n", cache.entries().size(),
             cache.total_bytes(), own);
  return 0;
}
