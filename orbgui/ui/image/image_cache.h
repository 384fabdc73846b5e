// The image widgets' shared stores: a bounded reader of sources, the header size probe,
// the decoded-image cache (one decode per picture, shared by every widget that shows it)
// and the per-window texture cache over it.
//
//   auto src = ImageSource::shared_bytes(bytes);
//   auto pic = co_await decode_still_cached(src, src.identity(nullptr), cancel);
//   // pic->pixels: RGBA; the cache entry lives while `pic` or a copy of it does
//
// Nothing read from a source reaches an allocation before its size has passed the RGBA
// budget (`checked_rgba_len`): a lying header is an error, never a huge buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/task/future.h"
#include "orblib/utils/image/anim_image_decoder.h"
#include "orblib/utils/image/image_source.h"
#include "orblib/utils/image/still_image.h"
#include "orblib/utils/map_utils/hash_boost_btree_map.h"

namespace orbgui {

using orblib::image_utils::ImageSize;
using orblib::image_utils::ImageSource;
using orblib::image_utils::ImageSourceId;

// Largest file or stream a source may hold (it is read whole before decoding).
inline constexpr size_t kMaxImageSourceBytes = size_t{256} << 20;
// How much of a source the size probe reads: JPEG's size can sit behind long EXIF blocks.
inline constexpr size_t kImageProbeBytes = size_t{256} << 10;
// Longest side a decoded still keeps; larger pictures are shrunk on decode (`resized`).
inline constexpr uint32_t kMaxDecodedSide = 8192;

// A source's bytes: borrowed from memory sources, read (up to `limit`) from files and
// factories; with `whole`, a longer source is an error rather than cut. A path must name a regular
// file, opened without blocking, so a FIFO or a directory is an error instead of a stalled reader.
struct SourceBytes {
  std::shared_ptr<const std::vector<uint8_t>> owned;
  std::span<const uint8_t> bytes;
};
orblib::Result<SourceBytes> read_image_source(const ImageSource& src, size_t limit, bool whole);

// The pixel size a header declares (PNG, GIF, JPEG, WebP, BMP, QOI); none for formats
// without one we read. A declared size that is zero or over the RGBA budget is an error.
orblib::Result<std::optional<ImageSize>> probe_image_size(std::span<const uint8_t> head);
// Blocking: reads the first kImageProbeBytes of a source and probes them.
orblib::Result<std::optional<ImageSize>> probe_source_size(const ImageSource& src);

// Blocking: GIF always plays as an animation, WebP only when its VP8X header says it is one;
// everything else is a still. Read through `read_image_source`, so it never blocks on a FIFO.
orblib::Result<orblib::image_utils::AnimKind> probe_anim_kind(const ImageSource& src);

// ---- decoded pictures ----

struct ImageDecodeKey {
  ImageSourceId src;
  uint32_t width = 0;  // the header's size
  uint32_t height = 0;
  friend auto operator<=>(const ImageDecodeKey&, const ImageDecodeKey&) = default;
  friend bool operator==(const ImageDecodeKey&, const ImageDecodeKey&) = default;
};
struct ImageDecodeKeyHash {
  uint64_t operator()(const ImageDecodeKey& k) const;
};

// Lists the variant in the decoded-image index while held; the last holder's drop takes
// it out again.
class PxVariantHold {
 public:
  PxVariantHold() = default;
  explicit PxVariantHold(PxCacheKey key) : key_(key) { add_px_variant(key, key); }
  PxVariantHold(PxVariantHold&& o) noexcept : key_(std::exchange(o.key_, std::nullopt)) {}
  PxVariantHold& operator=(PxVariantHold&& o) noexcept;
  PxVariantHold(const PxVariantHold&) = delete;
  PxVariantHold& operator=(const PxVariantHold&) = delete;
  ~PxVariantHold();

 private:
  std::optional<PxCacheKey> key_;
};

struct DecodedImage {
  std::shared_ptr<const std::vector<uint8_t>> pixels;  // RGBA
  uint32_t width = 0;
  uint32_t height = 0;
  bool resized = false;
  PxVariantHold variant;
};
using DecodedImageCache = orblib::HashBoostCache<ImageDecodeKey, DecodedImage, ImageDecodeKeyHash>;
using DecodedImageHandle = DecodedImageCache::Handle;
DecodedImageCache& decoded_image_cache();
// The bytes the cache's pictures hold (walks the map).
size_t decoded_image_cache_bytes();

// A still picture: a cache handle, or its own pixels when the header gave no size.
struct StillPicture {
  std::optional<DecodedImageHandle> cached;
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  bool resized = false;
};

// The registry key of a source (what the decoded-image index files its variants under).
inline uint64_t image_source_key(const ImageSourceId& id) {
  return id.hash();
}
// The largest-width variant of the source still held, as a cache handle.
std::optional<DecodedImageHandle> largest_cached_variant(const ImageSourceId& id);

// Decodes a still picture once per (identity, header size): a second decode of the same
// key waits for the first and takes its picture from the cache; when the first failed it
// decodes on its own. The pixels are decoded on a blocking thread of the runtime. A
// cancelled call ends with the error "cancelled" and caches nothing.
orblib::Future<orblib::Result<StillPicture>> decode_still_cached(ImageSource src, ImageSourceId id,
                                                                 orblib::CancelFlag cancel);

// Counts of the decodes that ran (not those served by the cache), for tests and benches.
struct ImageDecodeCounters {
  std::atomic<uint64_t> still{0};
  std::atomic<uint64_t> animated{0};
  // Widget decode tasks started, by their priority class then.
  std::atomic<uint64_t> started_visible{0};
  std::atomic<uint64_t> started_near{0};
};
ImageDecodeCounters& image_decode_counters();

// ---- textures ----

struct ImageTextureKey {
  const void* context = nullptr;  // the window's UI context
  const void* pixels = nullptr;   // the decoded picture's identity
  friend auto operator<=>(const ImageTextureKey&, const ImageTextureKey&) = default;
};
struct ImageTextureKeyHash {
  uint64_t operator()(const ImageTextureKey& k) const;
};
struct ImageTexture {
  RenderTexture texture;
  // Keeps the picture (the key's identity) alive while the texture is cached.
  std::shared_ptr<const std::vector<uint8_t>> pixels;
};
using ImageTextureCache =
    orblib::HashBoostCache<ImageTextureKey, ImageTexture, ImageTextureKeyHash>;
using ImageTextureHandle = ImageTextureCache::Handle;
// One texture per (window, picture); a window's entries go when its UI context is dropped.
ImageTextureCache& image_texture_cache();

// Uploads a w × h RGBA picture as a texture for the context's GPU; a picture past the
// device's texture size is shrunk to fit it first (drawn over the same rectangle).
RenderTexture upload_rgba_texture(UiContextGpu& gpu, uint32_t width, uint32_t height,
                                  std::span<const uint8_t> pixels);

}  // namespace orbgui
