#include "orblib/utils/image/test_support/image_fixtures.h"

#include <gif_lib.h>
#include <png.h>
#include <stb_image_write.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <string>

#include "orblib/common/fatal.h"

namespace orblib::image_utils::test {

namespace {

int gif_write(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

void stb_write(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(ctx);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

constexpr std::array<uint32_t, 4> kPassStart{0, 4, 2, 1};
constexpr std::array<uint32_t, 4> kPassStep{8, 8, 4, 2};

}  // namespace

std::vector<uint8_t> encode_gif(const GifSpec& desc) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  ORB_ASSERT(gif, "EGifOpen failed: {}", err);
  EGifSetGifVersion(gif, true);
  std::vector<GifColorType> colours;
  for (const Rgb& c : desc.palette) colours.push_back({c[0], c[1], c[2]});
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
  ORB_ASSERT(map, "bad GIF palette size {}", colours.size());
  ORB_ASSERT(EGifPutScreenDesc(gif, desc.width, desc.height, 8, 0, map) == GIF_OK, "screen desc");
  for (const GifFrameSpec& f : desc.frames) {
    GraphicsControlBlock gcb{f.disposal, false, f.delay_cs, f.transparent};
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    ORB_ASSERT(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK,
               "gce");
    ORB_ASSERT(
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr) == GIF_OK,
        "image desc");
    std::vector<uint32_t> rows;
    if (f.interlace) {
      for (size_t p = 0; p < 4; ++p) {
        for (uint32_t y = kPassStart[p]; y < f.height; y += kPassStep[p]) rows.push_back(y);
      }
    } else {
      for (uint32_t y = 0; y < f.height; ++y) rows.push_back(y);
    }
    for (uint32_t y : rows) {
      std::vector<GifPixelType> line(f.indexes.begin() + y * f.width,
                                     f.indexes.begin() + (y + 1) * f.width);
      ORB_ASSERT(EGifPutLine(gif, line.data(), f.width) == GIF_OK, "line");
    }
  }
  ORB_ASSERT(EGifCloseFile(gif, &err) == GIF_OK, "EGifCloseFile failed: {}", err);
  GifFreeMapObject(map);
  return out;
}

Rgb solid_frames_colour(int frame) {
  static constexpr std::array<Rgb, 4> kColours{
      {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
  return kColours[static_cast<size_t>(frame % 4)];
}

std::vector<uint8_t> solid_frames_gif(uint16_t w, uint16_t h, int frames, uint16_t delay_cs) {
  GifSpec desc{w,
               h,
               {solid_frames_colour(0), solid_frames_colour(1), solid_frames_colour(2),
                solid_frames_colour(3)},
               {}};
  for (int i = 0; i < frames; ++i) {
    GifFrameSpec f;
    f.width = w;
    f.height = h;
    f.delay_cs = delay_cs;
    f.indexes.assign(size_t{w} * h, static_cast<uint8_t>(i % 4));
    desc.frames.push_back(std::move(f));
  }
  return encode_gif(desc);
}

std::vector<uint8_t> pattern_rgba(uint32_t w, uint32_t h, bool opaque) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = static_cast<uint8_t>((x + y) * 37);
      p[3] = opaque ? 255 : static_cast<uint8_t>(255 - (x * 7 + y * 3) % 200);
    }
  }
  return px;
}

std::vector<uint8_t> encode_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  ORB_ASSERT(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr),
             "png size");
  std::vector<uint8_t> out(size);
  ORB_ASSERT(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr),
             "png");
  out.resize(size);
  return out;
}

std::vector<uint8_t> encode_jpeg(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  ORB_ASSERT(tjCompress2(tj, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA,
                         &buf, &size, TJSAMP_444, 100, 0) == 0,
             "jpeg: {}", tjGetErrorStr2(tj));
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::vector<uint8_t> encode_webp_lossless(uint32_t w, uint32_t h,
                                          const std::vector<uint8_t>& rgba) {
  uint8_t* buf = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h),
                                             static_cast<int>(w * 4), &buf);
  ORB_ASSERT(size > 0, "webp encode");
  std::vector<uint8_t> out(buf, buf + size);
  WebPFree(buf);
  return out;
}

std::vector<uint8_t> encode_webp_anim(uint32_t w, uint32_t h,
                                      const std::vector<std::vector<uint8_t>>& frames,
                                      const std::vector<int>& durations_ms) {
  WebPAnimEncoderOptions opts;
  ORB_ASSERT(WebPAnimEncoderOptionsInit(&opts), "webp anim options");
  opts.allow_mixed = 0;
  opts.kmax = 1;  // every frame a key frame: no sub-rectangle surprises in the fixture
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(w), static_cast<int>(h), &opts);
  ORB_ASSERT(enc, "webp anim encoder");
  int ts = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    WebPConfig config;
    ORB_ASSERT(WebPConfigInit(&config), "webp config");
    config.lossless = 1;
    WebPPicture pic;
    ORB_ASSERT(WebPPictureInit(&pic), "webp picture");
    pic.use_argb = 1;
    pic.width = static_cast<int>(w);
    pic.height = static_cast<int>(h);
    ORB_ASSERT(WebPPictureImportRGBA(&pic, frames[i].data(), static_cast<int>(w * 4)), "import");
    ORB_ASSERT(WebPAnimEncoderAdd(enc, &pic, ts, &config), "add frame");
    WebPPictureFree(&pic);
    ts += durations_ms[i];
  }
  ORB_ASSERT(WebPAnimEncoderAdd(enc, nullptr, ts, nullptr), "last timestamp");
  WebPData data;
  WebPDataInit(&data);
  ORB_ASSERT(WebPAnimEncoderAssemble(enc, &data), "assemble");
  std::vector<uint8_t> out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

std::vector<uint8_t> encode_bmp(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> out;
  ORB_ASSERT(stbi_write_bmp_to_func(stb_write, &out, static_cast<int>(w), static_cast<int>(h), 4,
                                    rgba.data()),
             "bmp");
  return out;
}

std::vector<uint8_t> encode_tga(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> out;
  ORB_ASSERT(stbi_write_tga_to_func(stb_write, &out, static_cast<int>(w), static_cast<int>(h), 4,
                                    rgba.data()),
             "tga");
  return out;
}

std::vector<uint8_t> encode_hdr(uint32_t w, uint32_t h, const std::vector<float>& rgb) {
  std::vector<uint8_t> out;
  ORB_ASSERT(stbi_write_hdr_to_func(stb_write, &out, static_cast<int>(w), static_cast<int>(h), 3,
                                    rgb.data()),
             "hdr");
  return out;
}

std::vector<uint8_t> encode_ppm(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  for (size_t i = 0; i < size_t{w} * h; ++i) out.insert(out.end(), &rgba[i * 4], &rgba[i * 4 + 3]);
  return out;
}

}  // namespace orblib::image_utils::test
