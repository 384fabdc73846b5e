/*
 * Turns encoded image bytes into RGBA pixels and, on request, resamples them. `decode_still_image`
 * sends the bytes to one decoder per format; the single-picture decoders defined here learn the
 * dimensions first, pass them through `checked_rgba_len` and only then size the output vector. Two
 * loaders sit on top: `load_still_image` lets a path's extension choose the format and resizes to
 * an exact size, while `load_image_scaled` looks at the content first and only shrinks, keeping
 * the proportions. Failures travel up as `Result` errors, and `codec_error` puts the format's name
 * in front of a library's own message.
 */
#include "orblib/utils/image/still_image.h"

#include <png.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "orblib/common/try.h"
#include "orblib/io/mem_reader.h"
#include "orblib/utils/image/gif_decoder.h"
#include "orblib/utils/image/more_decoders.h"
#include "orblib/utils/image/webp_decoder.h"

namespace orblib::image_utils {

namespace {

std::unexpected<Error> codec_error(ImageFormat format, std::string_view message) {
  return make_error("{}: {}", format_name(format), message);
}

// Uses libpng's simplified API in two steps: the begin call parses the header, and the finish call
// converts whatever the file holds to the format set in between, so palette, grey and 16-bit files
// all come out as 8-bit RGBA.
Result<RgbaImage> decode_png(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return codec_error(ImageFormat::Png, image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  auto len = checked_rgba_len(image.width, image.height);
  if (!len) {
    // The begin call left read state behind that the finish call would normally release. This
    // return skips the finish call, so the state must be freed by hand.
    png_image_free(&image);
    return std::unexpected(len.error());
  }
  RgbaImage out{image.width, image.height, std::vector<uint8_t>(*len)};
  // A row stride of 0 means tightly packed rows, which is what `len` was computed for.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    auto err = codec_error(ImageFormat::Png, image.message);
    png_image_free(&image);
    return err;
  }
  return out;
}

Result<RgbaImage> decode_jpeg(std::span<const uint8_t> bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return codec_error(ImageFormat::Jpeg, tjGetErrorStr2(nullptr));
  // Destroys the handle on every way out below, including the hidden return inside `ORB_TRY`.
  struct Closer {
    tjhandle h;
    ~Closer() { tjDestroy(h); }
  } closer{tj};
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &subsamp, &colorspace) != 0) {
    return codec_error(ImageFormat::Jpeg, tjGetErrorStr2(tj));
  }
  const size_t len = ORB_TRY(checked_rgba_len(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
  RgbaImage out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), std::vector<uint8_t>(len)};
  // Warnings count as failures: a truncated file would otherwise come back half grey.
  if (tjDecompress2(tj, bytes.data(), bytes.size(), out.pixels.data(), w, 0, h, TJPF_RGBA,
                    TJFLAG_STOPONWARNING) != 0) {
    return codec_error(ImageFormat::Jpeg, tjGetErrorStr2(tj));
  }
  return out;
}

// Takes the result of opening a decoder rather than the decoder itself, so that failures to open,
// failures to decode and an empty animation all end up as errors under the format's name. The
// pixels are moved out of the frame, which is dropped here.
Result<RgbaImage> first_frame(Result<std::unique_ptr<FrameIterator>> dec, ImageFormat format) {
  if (!dec) return codec_error(format, dec.error().message());
  auto frame = (*dec)->next();
  if (!frame) return codec_error(format, frame.error().message());
  if (!*frame) return codec_error(format, "no frames");
  return RgbaImage{(*frame)->width, (*frame)->height, std::move((*frame)->rgba)};
}

Result<RgbaImage> decode_gif(std::span<const uint8_t> bytes) {
  return first_frame(open_gif_decoder(std::make_unique<SliceReader>(bytes)), ImageFormat::Gif);
}

Result<RgbaImage> decode_webp(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) {
    return codec_error(ImageFormat::WebP,
                       fmt::format("invalid data (status {})", static_cast<int>(status)));
  }
  // libwebp's simple decoding call below handles still pictures only, so animated files go through
  // the frame iterator.
  if (features.has_animation) return first_frame(open_webp_decoder(bytes), ImageFormat::WebP);
  const size_t len = ORB_TRY(checked_rgba_len(static_cast<uint32_t>(features.width),
                                              static_cast<uint32_t>(features.height)));
  RgbaImage out{static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height),
                std::vector<uint8_t>(len)};
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), len,
                          static_cast<int>(out.width * 4))) {
    return codec_error(ImageFormat::WebP, "invalid or truncated data");
  }
  return out;
}

// stb_image fills a short file's missing pixels with zeros and reports success; reading
// through these callbacks tells a truncated file by a read (or skip) past its end. stb reads
// ahead in blocks of its buffer's size, and a short block at the end of the file is normal;
// any other read it makes is for bytes it needs.
constexpr int kStbBufferLen = 128;

// A read cursor over the caller's bytes. `pos` never exceeds `bytes.size()`, which keeps the
// subtractions below from wrapping, and `ran_out` stays set once a read or skip has gone past the
// end.
struct StbInput {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  bool ran_out = false;

  static int read(void* user, char* out, int size) {
    auto* in = static_cast<StbInput*>(user);
    const size_t n = std::min(static_cast<size_t>(std::max(size, 0)), in->bytes.size() - in->pos);
    // With 44 bytes left, a request for 128 returns 44 and is accepted as the last block, but a
    // request for 200 sets the flag. A further request at the very end gets 0 bytes and sets it
    // too.
    if ((n == 0 && size > 0) || (n < static_cast<size_t>(size) && size != kStbBufferLen))
      in->ran_out = true;
    std::memcpy(out, in->bytes.data() + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
  }
  static void skip(void* user, int n) {
    auto* in = static_cast<StbInput*>(user);
    if (n < 0) {
      // A negative skip moves back and stops at the start. The value is widened before negation
      // because the smallest int has no positive counterpart.
      in->pos -= std::min(in->pos, static_cast<size_t>(-static_cast<int64_t>(n)));
    } else if (static_cast<size_t>(n) > in->bytes.size() - in->pos) {
      in->ran_out = true;
      in->pos = in->bytes.size();
    } else {
      in->pos += static_cast<size_t>(n);
    }
  }
  static int eof(void* user) {
    auto* in = static_cast<StbInput*>(user);
    return in->pos >= in->bytes.size();
  }
};

// Parses the header once from memory to check the size, then decodes from the start through the
// callbacks. The final argument 4 makes stb_image expand grey and RGB data to RGBA, so the result
// is `len` bytes long.
Result<RgbaImage> decode_stb(std::span<const uint8_t> bytes, ImageFormat format) {
  if (bytes.size() > INT_MAX) return codec_error(format, "file too large");
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp)) {
    return codec_error(format, stbi_failure_reason());
  }
  const size_t len = ORB_TRY(checked_rgba_len(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
  const stbi_io_callbacks io{&StbInput::read, &StbInput::skip, &StbInput::eof};
  StbInput in{bytes};
  stbi_uc* px = stbi_load_from_callbacks(&io, &in, &w, &h, &comp, 4);
  if (!px) return codec_error(format, stbi_failure_reason());
  RgbaImage out{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                std::vector<uint8_t>(px, px + len)};
  stbi_image_free(px);
  // Tested only after the decode, since stb_image itself reports success here; the pixels are
  // already copied and its buffer freed.
  if (in.ran_out) return codec_error(format, "truncated image data");
  return out;
}

}  // namespace

// The format is taken as given and the content is not used to correct it: PNG bytes passed as JPEG
// fail inside the JPEG decoder.
Result<RgbaImage> decode_still_image(std::span<const uint8_t> bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return decode_png(bytes);
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes);
    case ImageFormat::Gif:
      return decode_gif(bytes);
    case ImageFormat::WebP:
      return decode_webp(bytes);
    case ImageFormat::Pnm:
      // stb_image reads the binary forms (P4 to P6) only.
      if (bytes.size() >= 2 &&
          (bytes[1] == '1' || bytes[1] == '2' || bytes[1] == '3' || bytes[1] == '7'))
        return make_error("{} images are not supported", "text PNM and PAM");
      return decode_stb(bytes, format);
    case ImageFormat::Bmp:
    case ImageFormat::Tga:
    case ImageFormat::Hdr:
      return decode_stb(bytes, format);
    case ImageFormat::Ico:
      return decode_ico(bytes);
    case ImageFormat::Tiff:
      return decode_tiff(bytes);
    case ImageFormat::Qoi:
      return decode_qoi(bytes);
    case ImageFormat::OpenExr:
      return decode_exr(bytes);
    case ImageFormat::Xpm:
      return decode_xpm(bytes);
    default:
      return make_error("{} images are not supported", format_name(format));
  }
}

namespace {

Result<RgbaImage> resample(const RgbaImage& img, ImageSize size, stbir_filter filter) {
  const size_t len = ORB_TRY(checked_rgba_len(size.width, size.height));
  // stb_image_resize takes sides and row strides as int. A stride is width x 4, so widths are held
  // to a quarter of INT_MAX and the casts below cannot overflow.
  if (img.width > INT_MAX / 4 || img.height > INT_MAX || size.width > INT_MAX / 4 ||
      size.height > INT_MAX) {
    return make_error("image is too large to scale");
  }
  RgbaImage out{size.width, size.height, std::vector<uint8_t>(len)};
  // The arguments 4, 3, 0 mean four channels, alpha at index 3 and no premultiplied input, so
  // colours are weighted by alpha and transparent pixels do not bleed into their neighbours.
  const int ok = stbir_resize_uint8_generic(
      img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height),
      static_cast<int>(img.width * 4), out.pixels.data(), static_cast<int>(size.width),
      static_cast<int>(size.height), static_cast<int>(size.width * 4), 4, 3, 0, STBIR_EDGE_CLAMP,
      filter, STBIR_COLORSPACE_SRGB, nullptr);
  if (!ok) return make_error("image scaling failed");
  return out;
}

uint64_t round_half_away(double v) {
  // Written as a negated comparison so that NaN also gives 0. Large values saturate at the 32-bit
  // maximum, which keeps the callers' casts to uint32_t lossless; 2.5 gives 3.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint64_t>(std::round(v));
}

}  // namespace

Result<RgbaImage> scale_image(const RgbaImage& img, ImageSize size) {
  return resample(img, size, STBIR_FILTER_DEFAULT);
}

Result<LoadedImage> load_image_scaled(std::span<const uint8_t> bytes,
                                      const std::optional<FormatHint>& hint,
                                      std::optional<ImageSize> target) {
  // The span is cut with `min` because `first` must not be asked for more bytes than there are.
  std::optional<ImageFormat> format =
      guess_format_from_magic(bytes.first(std::min<size_t>(bytes.size(), 8)));
  // A hint may also fail to name a format, and then the wider search below still gets its turn.
  if (!format && hint) {
    format = std::visit([](const auto& h) { return guess_format(h); }, *hint);
  }
  if (!format) format = guess_format_from_magic(bytes.first(std::min<size_t>(bytes.size(), 8192)));
  if (!format) return make_error("unknown image format");
  RgbaImage img = ORB_TRY(decode_still_image(bytes, *format));
  double r = 1.0;
  if (target) {
    const std::pair<uint32_t, uint32_t> sides[] = {{img.width, target->width},
                                                   {img.height, target->height}};
    for (auto [side, want] : sides) {
      // A 400 x 100 image with target 100 x 100: 400 >= 200 gives 0.25, while 100 < 200 leaves the
      // height without a say. The one ratio applies to both sides, giving 100 x 25. A target side
      // of 0 is ignored.
      if (want > 0 && side >= round_half_away(static_cast<double>(want) * 2.0))
        r = std::min(r, static_cast<double>(want) / side);
    }
  }
  const auto scale = static_cast<float>(r);
  if (scale == 1.0f) return LoadedImage{std::move(img.pixels), img.width, img.height, 1.0f};
  // Each side keeps at least one pixel: a 1000 x 1 image shrunk by 0.1 would otherwise get height
  // 0.
  const ImageSize size{static_cast<uint32_t>(std::max<uint64_t>(
                           1, round_half_away(static_cast<double>(img.width) * r))),
                       static_cast<uint32_t>(std::max<uint64_t>(
                           1, round_half_away(static_cast<double>(img.height) * r)))};
  // The box filter averages the source area under each target pixel.
  RgbaImage out = ORB_TRY(resample(img, size, STBIR_FILTER_BOX));
  return LoadedImage{std::move(out.pixels), out.width, out.height, scale};
}

Result<RgbaImage> load_still_image(const ImageSource& src, std::optional<ImageSize> size) {
  // `bytes` points either into the source's memory or into `owned`, so `owned` is declared at
  // function level to outlive the decoding.
  std::vector<uint8_t> owned;
  std::span<const uint8_t> bytes;
  if (auto mem = src.in_memory()) {
    bytes = *mem;
  } else {
    auto reader = ORB_TRY(src.open_reader());
    auto n = reader->read_to_end(owned);
    if (!n) return std::unexpected(Error(n.error()));
    bytes = owned;
  }
  std::optional<ImageFormat> format;
  if (const auto* path = src.file_path()) format = guess_format(*path);
  if (!format) format = guess_format_from_magic(bytes);
  if (!format) return make_error("unknown image format");
  RgbaImage img = ORB_TRY(decode_still_image(bytes, *format));
  // An image that already has the requested size skips resampling and keeps its exact pixels.
  if (size && (size->width != img.width || size->height != img.height))
    return scale_image(img, *size);
  return img;
}

}  // namespace orblib::image_utils
