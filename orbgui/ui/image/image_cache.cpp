/*
 * Takes an image source from raw bytes to a decoded picture and on to a GPU texture. Reads are
 * bounded by a limit, and the header alone gives the size that, with the source id, keys the
 * decoded cache. decode_still_cached joins a decode of the same key already under way or runs its
 * own on a blocking thread. The decoded cache, the in-flight map and the texture cache are
 * process-wide, and a finished picture must enter the cache before its in-flight entry goes and
 * its waiters wake.
 */
#include "orbgui/ui/image/image_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "orbgui/ui/ui_context/ui_context_drop.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orblib/common/try.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/data_notifier.h"
#include "orblib/task/task.h"
#include "orblib/utils/image/image_utils.h"
#include "orblib/utils/map_utils/fnv1a.h"

namespace orbgui {

using orblib::Result;
using orblib::image_utils::AnimKind;
using orblib::image_utils::checked_rgba_len;

namespace {

// With `whole`, a file above the limit is an error; without it, the caller gets at most the first
// `limit` bytes, which is enough for a header probe.
Result<SourceBytes> read_image_path(const std::filesystem::path& path, size_t limit, bool whole) {
  // Non-blocking open: a FIFO with no writer would otherwise hold the thread forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return orblib::make_error("{}: {}", path.native(), std::strerror(errno));
  }
  // Declared right after the open succeeds, so each return below closes the descriptor.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return orblib::make_error("{}: {}", path.native(), std::strerror(errno));
  }
  // Turns away the FIFOs, devices and directories that the open lets through; the code below
  // relies on st_size, which describes the content of a regular file.
  if (!S_ISREG(st.st_mode)) {
    return orblib::make_error("{}: not a regular file", path.native());
  }
  if (whole && static_cast<uint64_t>(st.st_size) > limit) {
    return orblib::make_error("{}: file is larger than {} bytes", path.native(), limit);
  }
  // The size is a snapshot: a file that grows during the read is still cut at this length, and one
  // that shrinks ends the loop early.
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit);
  auto out = std::make_shared<std::vector<uint8_t>>();
  out->resize(static_cast<size_t>(want));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    // A signal interrupted the read before any byte arrived, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return orblib::make_error("{}: {}", path.native(), std::strerror(errno));
    }
    if (n == 0) break;  // truncated meanwhile
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  SourceBytes r;
  // The span points into the vector's storage, so it is taken after the last resize. Moving the
  // shared pointer afterwards leaves that storage where it is.
  r.bytes = *out;
  r.owned = std::move(out);
  return r;
}

Result<SourceBytes> read_image_reader(const ImageSource& src, size_t limit, bool whole) {
  auto reader = ORB_TRY(src.open_reader());
  auto out = std::make_shared<std::vector<uint8_t>>();
  uint8_t buf[8192];
  while (out->size() < limit) {
    // Clips the last chunk so the total never passes the limit: with a limit of 10000, the
    // requests are 8192 and then 1808 bytes if the first is filled.
    const size_t want = std::min(sizeof buf, limit - out->size());
    auto n = reader->read(std::span<uint8_t>(buf, want));
    if (!n) return std::unexpected(orblib::Error(n.error().to_string()));
    if (*n == 0) break;
    out->insert(out->end(), buf, buf + *n);
  }
  // A reader has no size to ask for, so one more byte is requested to tell a source of exactly
  // `limit` bytes from a longer one.
  if (whole && out->size() >= limit) {
    uint8_t one = 0;
    auto n = reader->read(std::span<uint8_t>(&one, 1));
    if (n && *n > 0) return orblib::make_error("image is larger than {} bytes", limit);
  }
  SourceBytes r;
  r.bytes = *out;
  r.owned = std::move(out);
  return r;
}

// This and the three readers below build the value by shifts, so host byte order and alignment do
// not matter. The caller must have checked that the bytes are there.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The SOF marker's size, walking the segments; none when the head ends first.
std::optional<std::pair<uint64_t, uint64_t>> jpeg_size(std::span<const uint8_t> b) {
  // Starts behind the two-byte start marker that probe_image_size has already matched.
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const uint8_t m = b[i + 1];
    // Extra 0xFF bytes may pad the space before a marker, so the walk moves one byte and looks
    // again.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone: no length follows, so reading one would take the next marker for
    // a size.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    const uint16_t len = be16(&b[i + 2]);
    // The length counts its own two bytes, so a value below 2 is malformed. A segment at 2 with
    // length 16 puts the next marker at 2 + 2 + 16 = 20.
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie in the frame header range but are not frame headers.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) return std::nullopt;
      // The frame header stores height before width, hence the swapped offsets.
      return std::pair<uint64_t, uint64_t>{be16(&b[i + 7]), be16(&b[i + 5])};
    }
    // Scan data or the end of the image comes next, so no frame header can be found by walking
    // further.
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    i += 2 + size_t{len};
  }
  return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> webp_size(std::span<const uint8_t> b) {
  // Thirty bytes cover the furthest field read in the three layouts below, so none of them checks
  // again.
  if (b.size() < 30) return std::nullopt;
  const uint8_t* c = &b[12];
  if (std::memcmp(c, "VP8X", 4) == 0) {
    // Both sides are stored as 24 bits, less one: the bytes 7F 07 00 give 1919, so the width is
    // 1920.
    const uint64_t w = 1 + (uint64_t{b[24]} | (uint64_t{b[25]} << 8) | (uint64_t{b[26]} << 16));
    const uint64_t h = 1 + (uint64_t{b[27]} | (uint64_t{b[28]} << 8) | (uint64_t{b[29]} << 16));
    return std::pair{w, h};
  }
  if (std::memcmp(c, "VP8L", 4) == 0) {
    if (b[20] != 0x2F) return std::nullopt;
    // After the signature byte come two 14-bit fields, width in the low bits and then height, each
    // stored less one.
    const uint32_t bits = le32(&b[21]);
    return std::pair<uint64_t, uint64_t>{1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF)};
  }
  if (std::memcmp(c, "VP8 ", 4) == 0) {
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return std::nullopt;
    // The top two bits of each field are a scaling hint, not part of the size, and are masked off.
    return std::pair<uint64_t, uint64_t>{le16(&b[26]) & 0x3FFFu, le16(&b[28]) & 0x3FFFu};
  }
  return std::nullopt;
}

}  // namespace

Result<SourceBytes> read_image_source(const ImageSource& src, size_t limit, bool whole) {
  // In-memory bytes are borrowed and `owned` stays empty, so the result must not outlive the
  // memory behind the source. The other two paths return a buffer of their own.
  if (auto mem = src.in_memory()) {
    SourceBytes r;
    r.bytes = mem->first(std::min(mem->size(), limit));
    return r;
  }
  if (const auto* p = src.file_path()) return read_image_path(*p, limit, whole);
  return read_image_reader(src, limit, whole);
}

// Has three outcomes: a size, an empty optional for an unknown format or a header that ends too
// soon, and an error when the size read fails checked_rgba_len.
Result<std::optional<ImageSize>> probe_image_size(std::span<const uint8_t> b) {
  std::optional<std::pair<uint64_t, uint64_t>> wh;
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 24 && std::memcmp(b.data(), kPng, 8) == 0 &&
      std::memcmp(&b[12], "IHDR", 4) == 0) {
    wh = std::pair<uint64_t, uint64_t>{be32(&b[16]), be32(&b[20])};
  } else if (b.size() >= 10 && std::memcmp(b.data(), "GIF8", 4) == 0) {
    wh = std::pair<uint64_t, uint64_t>{le16(&b[6]), le16(&b[8])};
  } else if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    wh = jpeg_size(b);
  } else if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
             std::memcmp(&b[8], "WEBP", 4) == 0) {
    wh = webp_size(b);
  } else if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    const auto h = static_cast<int32_t>(le32(&b[22]));
    // A negative height marks rows stored from the top down; only its magnitude counts. Widening
    // to 64 bits before negating lets even the smallest int32 become 2147483648 without overflow.
    const uint64_t ah = h < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(h))
                              : static_cast<uint64_t>(h);
    wh = std::pair<uint64_t, uint64_t>{le32(&b[18]), ah};
  } else if (b.size() >= 12 && std::memcmp(b.data(), "qoif", 4) == 0) {
    wh = std::pair<uint64_t, uint64_t>{be32(&b[4]), be32(&b[8])};
  }
  if (!wh) return std::optional<ImageSize>{};
  // Runs on the 64-bit values, before they are narrowed to the 32-bit fields of ImageSize.
  if (auto ok = checked_rgba_len(wh->first, wh->second); !ok) {
    return std::unexpected(ok.error());
  }
  return std::optional<ImageSize>(
      ImageSize{static_cast<uint32_t>(wh->first), static_cast<uint32_t>(wh->second)});
}

Result<std::optional<ImageSize>> probe_source_size(const ImageSource& src) {
  auto head = ORB_TRY(read_image_source(src, kImageProbeBytes, false));
  // Too few bytes is an error, while an unrecognised header succeeds without a size;
  // decode_still_cached then decodes without the cache.
  if (head.bytes.size() < 8) return orblib::make_error("image is too short to have a header");
  return probe_image_size(head.bytes);
}

// ---- decoded pictures ----

orblib::Result<AnimKind> probe_anim_kind(const ImageSource& src) {
  auto head = ORB_TRY(read_image_source(src, 8192, false));
  const auto b = head.bytes;
  if (b.size() < 12) return orblib::make_error("image is too short to have a header");
  // The signature alone decides, so a GIF with a single frame is reported as Gif too.
  if (std::memcmp(b.data(), "GIF8", 4) == 0) return AnimKind::Gif;
  if (std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(&b[8], "WEBP", 4) == 0) {
    // Only the extended layout can carry animation. Its flags are byte 20, hence the 21 bytes, and
    // 0x02 is the animation bit.
    if (b.size() >= 21 && std::memcmp(&b[12], "VP8X", 4) == 0 && (b[20] & 0x02) != 0) {
      return AnimKind::WebP;
    }
  }
  return AnimKind::None;
}

uint64_t ImageDecodeKeyHash::operator()(const ImageDecodeKey& k) const {
  orblib::Fnv1a64 h;
  h.write_u64(k.src.hash());
  // Packing the sides into separate halves keeps 1 by 2 apart from 2 by 1.
  h.write_u64((uint64_t{k.width} << 32) | k.height);
  return h.finish();
}

PxVariantHold& PxVariantHold::operator=(PxVariantHold&& o) noexcept {
  if (this != &o) {
    if (key_) release_px_variant(*key_);
    // The exchange empties the source, which a plain move of an optional would leave engaged; its
    // destructor would then release the same variant a second time.
    key_ = std::exchange(o.key_, std::nullopt);
  }
  return *this;
}

PxVariantHold::~PxVariantHold() {
  if (key_) release_px_variant(*key_);
}

DecodedImageCache& decoded_image_cache() {
  static auto* c = new DecodedImageCache();
  return *c;
}

size_t decoded_image_cache_bytes() {
  // The cache has no walk of its own: count through a removal that keeps everything.
  size_t total = 0;
  decoded_image_cache().remove_where([&](const ImageDecodeKey&, const DecodedImage& d) {
    total += d.pixels ? d.pixels->size() : 0;
    return false;
  });
  return total;
}

std::optional<DecodedImageHandle> largest_cached_variant(const ImageSourceId& id) {
  auto variants = px_variants_of(image_source_key(id));
  if (!variants || variants->empty()) return std::nullopt;
  const PxCacheKey* best = &variants->front();
  for (const PxCacheKey& v : *variants) {
    // Compares widths alone, and the first of equal widths stays.
    if (v.width > best->width) best = &v;
  }
  // Can still come back empty if the entry left the cache after the variants were listed.
  return decoded_image_cache().get(ImageDecodeKey{id, best->width, best->height});
}

ImageDecodeCounters& image_decode_counters() {
  static auto* c = new ImageDecodeCounters();
  return *c;
}

namespace {

using InFlightMap = std::map<ImageDecodeKey, orblib::DataNotifier<>>;

// One notifier for each key whose decode is under way. Whoever adds an entry must erase it and
// then notify, or the waiters for that key stay suspended.
orblib::AsyncLock<InFlightMap>& decodes_in_flight() {
  static auto* m = new orblib::AsyncLock<InFlightMap>();
  return *m;
}

StillPicture picture_of(DecodedImageHandle h) {
  StillPicture p;
  p.pixels = h->pixels;
  p.width = h->width;
  p.height = h->height;
  p.resized = h->resized;
  // Moved last, since the fields above are read through the handle. Holding it in the picture
  // keeps the cache entry in use.
  p.cached = std::move(h);
  return p;
}

// The decode proper (blocking): the whole source, shrunk so no side passes kMaxDecodedSide.
Result<orblib::image_utils::LoadedImage> decode_source_pixels(const ImageSource& src,
                                                              std::optional<ImageSize> size) {
  auto bytes = ORB_TRY(read_image_source(src, kMaxImageSourceBytes, true));
  std::optional<orblib::image_utils::FormatHint> hint;
  if (const auto* p = src.file_path()) hint = *p;
  std::optional<ImageSize> target;
  if (size && (size->width > kMaxDecodedSide || size->height > kMaxDecodedSide)) {
    // load_image_scaled shrinks at twice the target: aim at half the side limit.
    const double f = static_cast<double>(kMaxDecodedSide) / 2 /
                     static_cast<double>(std::max(size->width, size->height));
    // The floor of 1 keeps the short side of a very thin picture from truncating to zero.
    target = ImageSize{std::max<uint32_t>(1, static_cast<uint32_t>(size->width * f)),
                       std::max<uint32_t>(1, static_cast<uint32_t>(size->height * f))};
  }
  // Counted once the bytes are read and before the decode, so a decode that fails is included.
  image_decode_counters().still.fetch_add(1, std::memory_order_relaxed);
  return orblib::image_utils::load_image_scaled(bytes.bytes, hint, target);
}

}  // namespace

// The parameters are taken by value because the coroutine uses them after it has been suspended.
// Cancellation is looked at only between steps: a probe or decode already running goes on to its
// end.
orblib::Future<Result<StillPicture>> decode_still_cached(ImageSource src, ImageSourceId id,
                                                         orblib::CancelFlag cancel) {
  auto probe = orblib::task::spawn_blocking([src] { return probe_source_size(src); });
  Result<std::optional<ImageSize>> size = co_await probe;
  if (!size) co_return std::unexpected(size.error());
  if (cancel.is_cancelled()) co_return orblib::make_error("cancelled");

  std::optional<ImageDecodeKey> key;
  std::optional<orblib::DataNotifier<>> own;
  // Without a probed size there is no key, so the picture is neither shared with other callers nor
  // cached.
  if (*size) {
    key = ImageDecodeKey{id, (*size)->width, (*size)->height};
    std::optional<orblib::DataNotifier<>> other;
    {
      auto take = decodes_in_flight().lock();
      // The map lookup, the cache lookup and the registration happen under one lock. An owner
      // fills the cache before erasing its entry, so a caller that comes in between finds one or
      // the other and does not start a second decode.
      auto g = co_await take;
      if (auto it = g->find(*key); it != g->end()) {
        // Copied out because the owner erases the entry, and the wait must start after the lock is
        // released, or the owner could not take it to finish.
        other = it->second;
      } else if (auto hit = decoded_image_cache().get(*key)) {
        co_return picture_of(std::move(*hit));
      } else {
        own.emplace();
        g->emplace(*key, *own);
      }
    }
    if (other) {
      auto wait = other->wait();
      co_await wait;
      if (auto hit = decoded_image_cache().get(*key)) co_return picture_of(std::move(*hit));
      // The first decode failed or was cancelled: this one decodes on its own.
    }
  }

  // The error stands if the flag is set by now. From here on there is no early return: an owner
  // has to reach the erase and notify below. A waiter that fell through has no `own`, so it
  // decodes unregistered and wakes nobody.
  Result<StillPicture> out = orblib::make_error("cancelled");
  if (!cancel.is_cancelled()) {
    auto job = orblib::task::spawn_blocking(
        [src, size = *size] { return decode_source_pixels(src, size); });
    auto img = co_await job;
    if (!img) {
      out = std::unexpected(img.error());
    } else {
      // One shared, constant buffer serves the cache entry and every picture handed out from it.
      auto pixels = std::make_shared<const std::vector<uint8_t>>(std::move(img->pixels));
      const bool resized = img->scale != 1.0f;
      if (key) {
        DecodedImage d;
        d.pixels = pixels;
        d.width = img->width;
        d.height = img->height;
        d.resized = resized;
        PxCacheKey pk;
        pk.resized = resized;
        // Records the probed size rather than the possibly smaller decoded one, because
        // largest_cached_variant rebuilds the cache key from these two fields.
        pk.width = key->width;
        pk.height = key->height;
        pk.src = image_source_key(id);
        // The hold lives inside the cached image, so the variant is released when that image is
        // destroyed.
        d.variant = PxVariantHold(pk);
        out = picture_of(decoded_image_cache().insert(*key, std::move(d)));
      } else {
        StillPicture p;
        p.pixels = std::move(pixels);
        p.width = img->width;
        p.height = img->height;
        p.resized = resized;
        out = std::move(p);
      }
    }
  }
  if (own) {
    {
      auto take = decodes_in_flight().lock();
      auto g = co_await take;
      // Erasing comes before notifying, so a late caller finds the cached picture or registers a
      // decode of its own instead of joining one that has ended.
      g->erase(*key);
    }
    own->notify();
  }
  co_return out;
}

// ---- textures ----

uint64_t ImageTextureKeyHash::operator()(const ImageTextureKey& k) const {
  orblib::Fnv1a64 h;
  h.write_u64(reinterpret_cast<uintptr_t>(k.context));
  // The buffer's address stands for the picture, so equal pixels in two separate buffers get two
  // textures.
  h.write_u64(reinterpret_cast<uintptr_t>(k.pixels));
  return h.finish();
}

ImageTextureCache& image_texture_cache() {
  static auto* c = new ImageTextureCache();
  // A window's textures go with its GPU context, as the icon textures do.
  static std::once_flag purge;
  std::call_once(purge, [] {
    add_ui_context_drop_listener([](const void* identity) {
      c->remove_where([identity](const ImageTextureKey& k, const ImageTexture&) {
        // The context is part of the key here, so the purge need not look at the stored texture.
        return k.context == identity;
      });
    });
  });
  return *c;
}

RenderTexture upload_rgba_texture(UiContextGpu& gpu, uint32_t width, uint32_t height,
                                  std::span<const uint8_t> pixels) {
  const uint32_t max = gpu.device->limits().max_texture_dimension_2d;
  // Shrinks only when the device reports a limit and the buffer really holds width × height × 4
  // bytes, as the scaler is told it does.
  if ((width > max || height > max) && max > 0 && pixels.size() >= size_t{width} * height * 4) {
    const double f = static_cast<double>(max) / std::max(width, height);
    orblib::image_utils::RgbaImage img{width, height, {pixels.begin(), pixels.end()}};
    // With a limit of 8192, 16384 by 4096 gives f = 0.5 and becomes 8192 by 2048. The clamp keeps
    // a thin side at 1 or more and rounding within the limit.
    const ImageSize to{std::clamp<uint32_t>(static_cast<uint32_t>(width * f), 1, max),
                       std::clamp<uint32_t>(static_cast<uint32_t>(height * f), 1, max)};
    // If scaling fails, control falls through and the original pixels are uploaded at full size.
    if (auto small = orblib::image_utils::scale_image(img, to)) {
      UiBitmapTexture t = upload_rgba_bitmap_rows(gpu, small->height, small->pixels);
      return RenderTexture{t.bind_group, t.texture};
    }
  }
  UiBitmapTexture t = upload_rgba_bitmap_rows(gpu, height, pixels);
  return RenderTexture{t.bind_group, t.texture};
}

}  // namespace orbgui
