/*
 * Draws box shadows, by stretching a cached blurred corner where the box allows it and by blurring
 * or plainly filling the whole outline elsewhere. draw_shadow makes the choice: on the cached path
 * it looks a key up, renders and inserts a missing mask, then slices, joins and pushes the pieces
 * and fills the centre. Without a mask it falls through to the outline path. Both paths get their
 * taps and weights from blur_params and append_gauss_weights. Rendering a mask holds the calling
 * thread until the GPU is done or five seconds have passed.
 */
#include "orbgui/ui/ui_context/shadow_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "orbgui/gpu/encoder.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_context";

// Rounds in physical pixels and converts back: 3.3 at scale 2 is 6.6 pixels, 105.6 sixteenths, so
// 106, which gives 3.3125. A non-finite value or a scale that is not positive returns the input,
// which also avoids dividing by zero.
float round_sixteenth(float v, float scale) {
  if (!std::isfinite(v) || !(scale > 0)) return v;
  return std::round(v * scale * 16.0f) / 16.0f / scale;
}

uint32_t word_of(float f) {
  return std::bit_cast<uint32_t>(f == 0.0f ? 0.0f : f);  // -0 and 0 hash alike
}

// Polls until the work submitted so far is done; false when `limit` passes first.
bool wait_for_gpu(gpu::Queue& queue, gpu::Device& dev, std::chrono::nanoseconds limit) {
  // Shared with the callback, because after a timeout the callback can still run when this
  // function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  queue.on_submitted_work_done([done] { done->store(true); });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done->load()) {
    dev.poll(gpu::PollMode::Poll);
    if (done->load()) break;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// Blur 10 gives 6.2735. Any positive blur gives at least 0.5; zero, negative and NaN give 0.
float blur_sigma(float blur) {
  return blur > 0 ? blur * 0.57735f + 0.5f : 0.0f;
}

// Sigma comes from the unrounded blur and is rounded on its own, while scale is kept exact. Radius
// 8, blur 10 at scale 1 gives sigma 6.2735, stored as 6.25.
ShadowKey ShadowKey::make(float radius, float blur, float scale) {
  return {round_sixteenth(radius, scale), round_sixteenth(blur, scale), scale,
          round_sixteenth(blur_sigma(blur), scale)};
}

// Equal keys must hash alike, and == treats -0 and 0 as equal, hence word_of. The rotation makes
// the order of the fields count, so swapping radius and blur normally changes the hash.
size_t ShadowKeyHash::operator()(const ShadowKey& k) const noexcept {
  uint64_t h = 0;
  for (float f : {k.radius, k.blur, k.scale, k.sigma}) {
    h = (std::rotl(h, 5) ^ word_of(f)) * 0x9E3779B97F4A7C15ULL;
  }
  return static_cast<size_t>(h);
}

// Converts a logical blur radius to one tap per physical pixel, rounded up: 10.2 at scale 1 needs
// 11 taps and has extent 11. A scale that is not positive counts as 1.
BlurParams blur_params(float sigma, float blur_radius, const ViewScale& view) {
  const float s = view.scale > 0 ? view.scale : 1.0f;
  BlurParams p;
  p.sigma = sigma;
  const float want = blur_radius * s;
  uint32_t taps = 0;
  if (want > 0) {  // NaN and negatives give no taps
    // Compared as floats before the cast, since converting infinity or a huge float to an integer
    // is undefined. The flag is static, so the warning appears once per process, not once per
    // shadow.
    if (want >= static_cast<float>(kMaxBlurTaps)) {
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        ORB_WARN("blur radius {} needs {} taps; capped at {}", blur_radius, want, kMaxBlurTaps);
      }
      taps = kMaxBlurTaps;
    } else {
      taps = static_cast<uint32_t>(std::ceil(want));
    }
  }
  p.taps = taps;
  p.extent = static_cast<float>(taps) / s;
  p.step = 1.0f / s;
  // The floor of 1 keeps a zero-sized view from dividing by zero.
  p.texel[0] = 1.0f / static_cast<float>(std::max<uint32_t>(view.width_px, 1));
  p.texel[1] = 1.0f / static_cast<float>(std::max<uint32_t>(view.height_px, 1));
  return p;
}

// Stores one half of a symmetric kernel, centre first, so the sum counts the centre once and the
// other weights twice. bright_rectify scales the cut-off kernel back to a total of 1: with sigma
// 1, step 1 and two taps the weights are 0.399 and 0.242, the sum is 0.883 and the factor 1.133.
// No taps give a factor of 0.
BlurMeta append_gauss_weights(const BlurParams& p, std::vector<float>& gauss) {
  // Several blurs share this array, so the start must be read before the first weight is pushed.
  const auto start = static_cast<uint32_t>(gauss.size());
  double sum = 0;
  const float sigma = p.sigma > 0 ? p.sigma : 1e-3f;
  for (uint32_t i = 0; i < p.taps; ++i) {
    const float x = static_cast<float>(i) * p.step;
    const float w = 1.0f / (2.5066283f * sigma) * std::exp(-(x * x) / (2.0f * sigma * sigma));
    gauss.push_back(w);
    sum += i == 0 ? w : 2.0 * w;
  }
  BlurMeta m{};
  m.tex_step[0] = p.texel[0];
  m.tex_step[1] = p.texel[1];
  m.gauss_start = start;
  m.bur_r = p.taps;
  m.bright_rectify = sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f;
  return m;
}

// Each vertex carries the index of the meta just pushed, which in turn locates its weights. The
// returned vertex range is half-open.
std::pair<uint32_t, uint32_t> emit_blur_quad(RenderBufs& bufs, const BlurParams& p,
                                             const Rect& rect) {
  bufs.blur_metas.push_back(append_gauss_weights(p, bufs.gauss));
  const auto index = static_cast<uint32_t>(bufs.blur_metas.size() - 1);
  const auto first = static_cast<uint32_t>(bufs.blur_vertexs.size());
  for (const Offset& c : {Offset{rect.left, rect.top}, Offset{rect.left, rect.bottom},
                          Offset{rect.right, rect.top}, Offset{rect.right, rect.bottom}}) {
    bufs.blur_vertexs.push_back({index, {c.x, c.y}, {c.x, c.y}});
  }
  return {first, static_cast<uint32_t>(bufs.blur_vertexs.size())};
}

// ---- the cache -----------------------------------------------------------------------

std::optional<ShadowCacheEntry> ShadowCacheV4::get(const ShadowKey& key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ShadowCacheV4::insert(const ShadowKey& key, ShadowCacheEntry entry) {
  map_.insert_or_assign(key, std::move(entry));
}

float ShadowCacheV4::piece_size(const ShadowKey& key, float scale) {
  return std::ceil((key.radius + 2 * key.blur + 1 / scale) * scale) / scale;
}

uint32_t ShadowCacheV4::mask_side(const ShadowKey& key, float scale) {
  const float n = std::ceil(key.scale * piece_size(key, scale));
  // Written as a negation so that NaN also ends up as 1. The upper cap keeps the cast in range and
  // still exceeds kMaxShadowMaskSide, so draw_shadow turns such a mask down.
  if (!(n >= 1)) return 1;
  return n > 1e6f ? 1000000u : static_cast<uint32_t>(n);
}

std::vector<uint8_t> ShadowCacheV4::extract_alpha(std::span<const uint8_t> rgba, uint32_t side,
                                                  uint32_t pitch) {
  std::vector<uint8_t> out(size_t{side} * side);
  for (uint32_t k = 0; k < side; ++k) {
    for (uint32_t j = 0; j < side; ++j) {
      // Source rows are padded and the result is tightly packed. With side 57 and pitch 256, row 1
      // column 2 reads byte 256 + 8 + 3 = 267 and writes byte 59. Bytes past the end of a short
      // input become 0.
      const size_t at = size_t{k} * pitch + 4 * size_t{j} + 3;
      out[size_t{k} * side + j] = at < rgba.size() ? rgba[at] : 0;
    }
  }
  return out;
}

// Returns nothing without a GPU, on a timeout or on a short readback. Storing the result is left
// to the caller, so after a failure the next draw with the same key tries again.
std::optional<ShadowCacheEntry> ShadowCacheV4::render(UiContextData& ctx, const ShadowKey& key) {
  if (!ctx.gpu) return std::nullopt;
  UiContextGpu& g = *ctx.gpu;
  gpu::Device& dev = *g.device;
  const float s = ctx.meta.view_scale.scale;
  const float r = key.radius, b = key.blur;
  const float l = piece_size(key, s);
  const uint32_t n = mask_side(key, s);
  // Temporary targets of our own, large enough for the whole square, so a mask bigger than
  // the view never reads or copies outside a texture.
  const auto side = static_cast<uint32_t>(std::ceil((2 * l + 2 * b) * s)) + 2;
  // Keeps the view's scale but takes the size of the temporary targets, because both the texel
  // step and the UiMeta below are derived from it.
  ViewScale vs = ctx.meta.view_scale;
  vs.width_px = vs.height_px = side;
  vs.width = vs.height = std::floor(static_cast<float>(side) / s);

  std::vector<float> gauss;
  BlurParams p = blur_params(key.sigma, b, vs);
  BlurMeta meta = append_gauss_weights(p, gauss);
  // A blur that rounds to 0 in the key, such as 0.01 at scale 1, has no taps, and the storage
  // buffer must not be empty.
  if (gauss.empty()) gauss.push_back(0);

  // The rounded square from (b, b) to (2L + b, 2L + b), opaque white.
  std::vector<UiVertex> shape;
  for (const Offset& o :
       rounded_rect_fill({2 * l, 2 * l}, BorderRadius::all(std::min(r, l)), 2 * s)) {
    shape.push_back({0xFFFFFFFF, o.x + b, o.y + b});
  }
  // The square's centre, so the quad covers only its top-left quarter. The far sides lie L beyond
  // it, further than the blur reaches, and cannot affect the mask.
  const float e = l + b;
  const UiBlurVertex quad[4] = {
      {0, {0, 0}, {0, 0}}, {0, {0, e}, {0, e}}, {0, {e, 0}, {e, 0}}, {0, {e, e}, {e, e}}};

  auto bytes = [](const auto* p, size_t count) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), count * sizeof(*p));
  };
  using gpu::BufferUsage::CopyDst;
  auto tex = [&](const char* label, uint32_t usage) {
    return dev.create_texture({label,
                               {side, side, 1},
                               1,
                               1,
                               gpu::TextureDimension::D2,
                               gpu::TextureFormat::Rgba8Unorm,
                               usage});
  };
  namespace TU = gpu::TextureUsage;
  // Three textures are needed because a pass cannot sample the one it draws into: the shape feeds
  // the x blur, and that result feeds the y blur.
  auto shape_tex = tex("shadow_v4_shape_texture", TU::RenderAttachment | TU::TextureBinding);
  auto blur_tex = tex("shadow_v4_blur_texture", TU::RenderAttachment | TU::TextureBinding);
  auto readback = tex("shadow_v4_readback_texture", TU::RenderAttachment | TU::CopySrc);
  auto shape_view = shape_tex->create_view();
  auto blur_view = blur_tex->create_view();
  auto readback_view = readback->create_view();
  auto gauss_buf = dev.create_buffer_init(
      {"shadow_v4_gauss_list", gauss.size() * 4, gpu::BufferUsage::Storage | CopyDst},
      bytes(gauss.data(), gauss.size()));
  auto meta_buf = dev.create_buffer_init(
      {"shadow_v4_blur_meta", sizeof(BlurMeta), gpu::BufferUsage::Storage | CopyDst},
      bytes(&meta, 1));
  auto shape_buf = dev.create_buffer_init(
      {"shadow_v4_shape_vertexs", shape.size() * sizeof(UiVertex), gpu::BufferUsage::Vertex},
      bytes(shape.data(), shape.size()));
  auto quad_buf = dev.create_buffer_init(
      {"shadow_v4_blur_vertexs", sizeof(quad), gpu::BufferUsage::Vertex}, bytes(quad, 4));
  const UiMeta um = UiMeta::for_view(vs);
  auto meta_uniform = dev.create_buffer_init(
      {"shadow_v4_ui_meta", sizeof(UiMeta), gpu::BufferUsage::Uniform | CopyDst}, bytes(&um, 1));
  gpu::BindGroupDescriptor md{
      "shadow_v4_ui_meta_bind_group", g.ui_meta_bind_group_layout.get(), {}};
  md.entries.push_back({0, {meta_uniform.get(), 0, 0, nullptr, nullptr}});
  auto meta_group = dev.create_bind_group(md);
  const UiRenderTargets& t = g.targets;
  auto sampler = dev.create_sampler({"shadow_v4_blur_sampler", gpu::AddressMode::ClampToEdge,
                                     gpu::AddressMode::ClampToEdge, gpu::AddressMode::ClampToEdge,
                                     gpu::FilterMode::Linear, gpu::FilterMode::Linear});
  auto x_group =
      UiContextGpu::blur_bind_group(dev, *t.blur_bind_group_layout, *sampler, *shape_view,
                                    *gauss_buf, *meta_buf, "shadow_v4_blur_x_bind_group");
  auto y_group =
      UiContextGpu::blur_bind_group(dev, *t.blur_bind_group_layout, *sampler, *blur_view,
                                    *gauss_buf, *meta_buf, "shadow_v4_blur_y_bind_group");
  // Copied rows must start at multiples of 256 bytes: 57 texels take 228 bytes and are padded to
  // 256.
  const uint32_t pitch = row_pitch(n);
  auto output = dev.create_buffer(
      {"shadow_v4_output", uint64_t{pitch} * n, gpu::BufferUsage::MapRead | CopyDst});
  {
    gpu::CommandEncoder enc = dev.create_command_encoder("shadow_v4_encoder");
    auto pass = [&](const char* label, const gpu::TextureView& view) {
      gpu::RenderPassDescriptor pd;
      pd.label = label;
      pd.color_attachment = {&view, nullptr, gpu::LoadOp::Clear, {}};
      return enc.begin_render_pass(pd);
    };
    {
      // Each pass has its own block, so it is destroyed before the next one begins on the same
      // encoder.
      auto ps = pass("shadow_v4_shape_pass", *shape_view);
      ps->set_pipeline(*g.triangle_strip_no_msaa_pipeline);
      ps->set_bind_group(0, *meta_group);
      ps->set_vertex_buffer(0, *shape_buf);
      ps->draw(static_cast<uint32_t>(shape.size()));
    }
    {
      auto ps = pass("shadow_v4_blur_x_pass", *blur_view);
      ps->set_pipeline(*t.blur_x_no_msaa_pipeline);
      ps->set_bind_group(0, *meta_group);
      ps->set_bind_group(1, *x_group);
      ps->set_vertex_buffer(0, *quad_buf);
      ps->draw(4);
    }
    {
      auto ps = pass("shadow_v4_blur_y_pass", *readback_view);
      ps->set_pipeline(*t.shadow_v4_blur_y_pipeline);
      ps->set_bind_group(0, *meta_group);
      ps->set_bind_group(1, *y_group);
      ps->set_vertex_buffer(0, *quad_buf);
      ps->draw(4);
    }
    g.queue->submit(enc.finish());
  }
  {
    gpu::CommandEncoder enc = dev.create_command_encoder("shadow_v4_copy_encoder");
    enc.copy_texture_to_buffer({readback.get(), 0, {}}, {output.get(), {0, pitch, n}}, {n, n, 1});
    g.queue->submit(enc.finish());
  }
  // Called after both submits, so the wait covers the copy as well as the three passes.
  if (!wait_for_gpu(*g.queue, dev, std::chrono::seconds(5))) return std::nullopt;
  std::vector<uint8_t> rgba = output->read_mapped();
  if (rgba.size() < uint64_t{pitch} * n) return std::nullopt;
  std::vector<uint8_t> mask = extract_alpha(rgba, n, pitch);
  ShadowCacheEntry entry;
  entry.mask = create_alpha_bitmap_texture(g, n, mask);
  entry.handle = entry.mask.texture;
  entry.side = n;
  return entry;
}

// Here q is the corner size in logical units and v the texture coordinate where a corner ends.
// Swapping the ends of u or v mirrors the mask, so the outer corner always samples 0. The centre
// is left to the caller.
std::vector<ShadowPiece> ShadowCacheV4::slice_rect(const Rect& o, float q, float v) {
  std::vector<ShadowPiece> out;
  const float x0 = o.left, y0 = o.top, x1 = o.right, y1 = o.bottom;
  // Corners: the mask's top-left corner mirrored to each.
  out.push_back({{x0, y0, x0 + q, y0 + q}, {0, 0, v, v}});
  out.push_back({{x1 - q, y0, x1, y0 + q}, {v, 0, 0, v}});
  out.push_back({{x0, y1 - q, x0 + q, y1}, {0, v, v, 0}});
  out.push_back({{x1 - q, y1 - q, x1, y1}, {v, v, 0, 0}});
  // Edges: the last column or row of the mask, the straight-edge profile.
  if (x1 - q > x0 + q) {
    out.push_back({{x0 + q, y0, x1 - q, y0 + q}, {v, 0, v, v}});
    out.push_back({{x0 + q, y1 - q, x1 - q, y1}, {v, v, v, 0}});
  }
  if (y1 - q > y0 + q) {
    out.push_back({{x0, y0 + q, x0 + q, y1 - q}, {0, v, v, v}});
    out.push_back({{x1 - q, y0 + q, x1, y1 - q}, {v, v, 0, v}});
  }
  return out;
}

std::vector<UiTexVertex> ShadowCacheV4::build_piece_quads(const std::vector<ShadowPiece>& pieces,
                                                          uint32_t color) {
  std::vector<UiTexVertex> out;
  out.reserve(pieces.size() * 6);
  for (const ShadowPiece& p : pieces) {
    const UiTexVertex q[4] = {{color, p.tex.left, p.tex.top, p.pos.left, p.pos.top, 0},
                              {color, p.tex.left, p.tex.bottom, p.pos.left, p.pos.bottom, 0},
                              {color, p.tex.right, p.tex.top, p.pos.right, p.pos.top, 0},
                              {color, p.tex.right, p.tex.bottom, p.pos.right, p.pos.bottom, 0}};
    // Repeating the last vertex and the next first one makes triangles without area, which join
    // the quads invisibly. Eight pieces give 8 × 4 + 7 × 2 = 46 vertices.
    if (!out.empty()) {
      const UiTexVertex last = out.back();
      out.push_back(last);
      out.push_back(q[0]);
    }
    out.insert(out.end(), q, q + 4);
  }
  return out;
}

RenderRecord ShadowCacheV4::push_mask_quads(UiContextData& ctx, const ShadowCacheEntry& mask,
                                            std::vector<UiTexVertex> strip) {
  RenderBuf& b = Renderers::current(ctx);
  RenderOps::set_batch_kind(b, ctx.render, BatchKind::AlphaBitmap);
  // The handle travels with the bind group, so the texture stays alive for this frame even if the
  // cache is cleared.
  ctx.render.textures.push_back({mask.mask.bind_group, mask.handle});
  const uint64_t first = ctx.render.tex_vertexs.size();
  ctx.render.tex_vertexs.insert(ctx.render.tex_vertexs.end(), strip.begin(), strip.end());
  RenderOps::end_batch(b, ctx.render);
  return {ctx.frame_token, first, ctx.render.tex_vertexs.size()};
}

// Ensures that the corners cannot overlap once the box has grown by the blur. Radius 8, blur 10 at
// scale 2 needs 37 units; grown by 20 that is 57, against 56 for two corners of 28.
bool shadow_uses_cache(const Rect& rect, const BorderRadius& r, float blur, float scale) {
  if (!(r.tl == r.tr && r.tl == r.bl && r.tl == r.br) || blur == 0) return false;
  const float p = 2 * (r.tl + blur + 1 / scale);
  return rect.width() >= p && rect.height() > p;
}

// ---- drawing -------------------------------------------------------------------------

void Renderers::draw_shadow(const Shadow& shadow, uint32_t color, const Rect& rect,
                            const BorderRadius& radius, std::span<const Offset> shape,
                            UiContextData& ctx) {
  const Rect s = rect.translated(shadow.offset);
  if (rect_is_empty(s) || !std::isfinite(s.width()) || !std::isfinite(s.height())) return;
  // A non-finite or negative blur becomes 0 here, so the tests against 0 below are enough.
  const float blur = std::isfinite(shadow.blur_radius) ? std::max(shadow.blur_radius, 0.0f) : 0;
  const float scale = ctx.meta.view_scale.scale;
  RenderBufs& bufs = ctx.render;

  if (shadow_uses_cache(rect, radius, blur, scale)) {
    const ShadowKey key = ShadowKey::make(radius.tl, blur, scale);
    if (!ctx.shadow_cache) ctx.shadow_cache = std::make_shared<ShadowCacheV4>();
    std::optional<ShadowCacheEntry> mask = ctx.shadow_cache->get(key);
    const bool fits = ShadowCacheV4::mask_side(key, scale) <= kMaxShadowMaskSide;
    if (!mask && fits && ctx.gpu) {
      // On failure the mask stays empty and the code falls through to blurring the outline.
      mask = ShadowCacheV4::render(ctx, key);
      if (mask) {
        ctx.shadow_cache->insert(key, *mask);
      } else if (ctx.shadow_cache->warn_once(key)) {
        ORB_WARN("shadow mask for radius {} blur {} could not be read back", key.radius, key.blur);
      }
    }
    if (mask) {
      const Rect o = s.expand(blur);
      const float q = radius.tl + 2 * blur;
      // Radius 8, blur 10 at scale 2 gives q 28 and v 28 / 28.5, which is texel 56 of 57, where
      // the last column begins.
      const float v = q / ShadowCacheV4::piece_size(key, scale);
      auto strip = ShadowCacheV4::build_piece_quads(ShadowCacheV4::slice_rect(o, q, v), color);
      ShadowCacheV4::push_mask_quads(ctx, *mask, std::move(strip)).token.reset();
      const Rect centre = o.inset_by(q);
      if (!rect_is_empty(centre)) Renderer::fill_rect(ctx, centre, color);
      return;
    }
  }
  // The outline is relative to the box's top-left corner, so a copy is moved to the shadow's
  // position.
  std::vector<Offset> moved(shape.begin(), shape.end());
  for (Offset& p : moved) {
    p.x += s.left;
    p.y += s.top;
  }
  if (blur == 0) {
    RenderLayer::push_colored_ops(ctx, moved, color);
    return;
  }
  const BlurParams params = blur_params(blur_sigma(blur), blur, ctx.meta.view_scale);
  Rect area = s.expand(blur);
  if (!(radius.tl == radius.tr && radius.tl == radius.bl && radius.tl == radius.br)) {
    area = area.clip_to(current_clip(ctx).expand(blur));
  }
  RenderBuf& b = current(ctx);
  RenderOps::set_batch_kind(b, bufs, BatchKind::BlurredShape);
  const auto shapes_before = static_cast<uint32_t>(bufs.shadow_shapes.size());
  const auto first = static_cast<uint32_t>(bufs.vertexs.size());
  for (const Offset& p : moved) bufs.vertexs.push_back({color, p.x, p.y});
  const auto end = static_cast<uint32_t>(bufs.vertexs.size());
  // An outline without points adds no range, and then neither a blur quad nor an operation is
  // recorded.
  if (end > first) bufs.shadow_shapes.emplace_back(first, end);
  if (bufs.shadow_shapes.size() > shapes_before) {
    const auto [bf, be] = emit_blur_quad(bufs, params, area);
    b.ops.push_back(RenderOp::shadow_blur(
        true, shapes_before, static_cast<uint32_t>(bufs.shadow_shapes.size()), bf, be));
  }
  // The operation above holds its own ranges and does not go through end_batch, so the batch is
  // closed by hand.
  b.batch_kind = BatchKind::None;
}

}  // namespace orbgui
