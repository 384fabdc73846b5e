#include "orblib/utils/image/gif_decoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "orblib/common/try.h"
#include "orblib/utils/image/image_utils.h"

namespace orblib::image_utils {

namespace {

constexpr int kGraphicsControlExt = 0xF9;

// What a graphics control extension says about the image that follows it.
struct FrameControl {
  int disposal = 0;
  int transparent = -1;  // palette index, or -1
  uint32_t delay_cs = 0;
};

// A frame's rectangle cut to the canvas.
struct Rect {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Rows of an interlaced image come in four passes.
constexpr std::array<uint32_t, 4> kPassStart{0, 4, 2, 1};
constexpr std::array<uint32_t, 4> kPassStep{8, 8, 4, 2};

class GifDecoder final : public FrameIterator {
 public:
  explicit GifDecoder(std::unique_ptr<io::Reader> reader) : reader_(std::move(reader)) {}
  ~GifDecoder() override {
    if (gif_) DGifCloseFile(gif_, nullptr);
  }
  GifDecoder(const GifDecoder&) = delete;
  GifDecoder& operator=(const GifDecoder&) = delete;

  Result<void> open();
  Result<std::optional<CodecFrame>> next() override;

 private:
  static int read_fn(GifFileType* gif, GifByteType* out, int len);
  std::unexpected<Error> gif_error(int code) const;
  Result<void> read_extension();
  Result<CodecFrame> read_frame();
  Result<void> skip_image_data();
  void dispose_previous();
  void draw(uint32_t left, uint32_t top, uint32_t w, uint32_t h, bool interlaced,
            const ColorMapObject& map, int transparent);

  std::unique_ptr<io::Reader> reader_;
  std::optional<io::IoError> read_error_;  // the reader's own failure, clearer than giflib's
  GifFileType* gif_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint8_t> canvas_;
  std::vector<uint8_t> indexes_;  // one frame's palette indexes, in stored row order
  FrameControl control_;          // for the next image
  int prev_disposal_ = 0;         // of the last frame handed out
  Rect prev_rect_;                // of the last frame handed out
  std::vector<uint8_t> saved_;    // canvas under prev_rect_ before that frame (disposal 3)
  uint32_t frames_ = 0;
  bool done_ = false;
};

int GifDecoder::read_fn(GifFileType* gif, GifByteType* out, int len) {
  auto* self = static_cast<GifDecoder*>(gif->UserData);
  // giflib takes anything short of `len` as a failed read, so fill it unless the data ends.
  int got = 0;
  while (got < len) {
    auto n = self->reader_->read(std::span(out + got, static_cast<size_t>(len - got)));
    if (!n) {
      self->read_error_ = n.error();
      break;
    }
    if (*n == 0) break;
    got += static_cast<int>(*n);
  }
  return got;
}

std::unexpected<Error> GifDecoder::gif_error(int code) const {
  if (read_error_) return std::unexpected(Error(read_error_->message));
  const char* text = GifErrorString(code);
  return std::unexpected(Error(text ? text : fmt::format("GIF error {}", code)));
}

Result<void> GifDecoder::open() {
  int err = 0;
  gif_ = DGifOpen(this, &GifDecoder::read_fn, &err);
  if (!gif_) return gif_error(err);
  width_ = static_cast<uint32_t>(std::max(gif_->SWidth, 0));
  height_ = static_cast<uint32_t>(std::max(gif_->SHeight, 0));
  auto len = checked_rgba_len(width_, height_);
  if (!len) return std::unexpected(len.error());
  canvas_.assign(*len, 0);
  return {};
}

Result<std::optional<CodecFrame>> GifDecoder::next() {
  while (!done_) {
    GifRecordType type;
    if (DGifGetRecordType(gif_, &type) == GIF_ERROR) {
      // Many GIFs lose their trailer byte; data ending between records ends the animation.
      if (frames_ > 0 && gif_->Error == D_GIF_ERR_READ_FAILED && !read_error_) {
        done_ = true;
        break;
      }
      return gif_error(gif_->Error);
    }
    switch (type) {
      case EXTENSION_RECORD_TYPE:
        ORB_TRY(read_extension());
        break;
      case IMAGE_DESC_RECORD_TYPE: {
        auto frame = read_frame();
        if (!frame) return std::unexpected(frame.error());
        return std::optional<CodecFrame>(std::move(*frame));
      }
      case TERMINATE_RECORD_TYPE:
        done_ = true;
        break;
      default:
        return make_error("unexpected GIF record");
    }
  }
  return std::optional<CodecFrame>();
}

Result<void> GifDecoder::read_extension() {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return gif_error(gif_->Error);
  // block[0] is the sub-block's length; a control block carries 4 bytes.
  if (code == kGraphicsControlExt && block && block[0] >= 4) {
    control_.disposal = (block[1] >> 2) & 7;
    control_.transparent = (block[1] & 1) ? block[4] : -1;
    control_.delay_cs = uint32_t{block[2]} | (uint32_t{block[3]} << 8);
  }
  while (block) {
    if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return gif_error(gif_->Error);
  }
  return {};
}

Result<void> GifDecoder::skip_image_data() {
  int code_size = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif_, &code_size, &block) == GIF_ERROR) return gif_error(gif_->Error);
  while (block) {
    if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return gif_error(gif_->Error);
  }
  return {};
}

void GifDecoder::dispose_previous() {
  const Rect& r = prev_rect_;
  if (r.empty()) return;
  const size_t row_bytes = size_t{r.x1 - r.x0} * 4;
  if (prev_disposal_ == DISPOSE_BACKGROUND) {
    // Browsers clear to transparent rather than to the background colour; so do we.
    for (uint32_t y = r.y0; y < r.y1; ++y) {
      std::memset(&canvas_[(size_t{y} * width_ + r.x0) * 4], 0, row_bytes);
    }
  } else if (prev_disposal_ == DISPOSE_PREVIOUS && saved_.size() == row_bytes * (r.y1 - r.y0)) {
    for (uint32_t y = r.y0; y < r.y1; ++y) {
      std::memcpy(&canvas_[(size_t{y} * width_ + r.x0) * 4], &saved_[row_bytes * (y - r.y0)],
                  row_bytes);
    }
  }
}

void GifDecoder::draw(uint32_t left, uint32_t top, uint32_t w, uint32_t h, bool interlaced,
                      const ColorMapObject& map, int transparent) {
  // Palette as RGBA words; alpha 0 marks an index that leaves the canvas as it is.
  std::array<uint32_t, 256> palette{};
  const int count = std::clamp(map.ColorCount, 0, 256);
  for (int i = 0; i < count; ++i) {
    const GifColorType& c = map.Colors[i];
    const std::array<uint8_t, 4> px{c.Red, c.Green, c.Blue, 255};
    std::memcpy(&palette[static_cast<size_t>(i)], px.data(), 4);
  }
  if (transparent >= 0 && transparent < 256) palette[static_cast<size_t>(transparent)] = 0;
  // Without a transparent index or indexes past the palette every pixel is written.
  const bool opaque = count == 256 && transparent < 0;

  const uint32_t x_end = std::min(left + w, width_);
  uint32_t src_row = 0;
  auto draw_row = [&](uint32_t y) {
    const uint8_t* src = &indexes_[size_t{src_row++} * w];
    if (top + y >= height_ || left >= width_) return;
    uint8_t* dst = &canvas_[(size_t{top + y} * width_ + left) * 4];
    if (opaque) {
      for (uint32_t x = left; x < x_end; ++x, ++src, dst += 4) std::memcpy(dst, &palette[*src], 4);
    } else {
      for (uint32_t x = left; x < x_end; ++x, ++src, dst += 4) {
        const uint32_t px = palette[*src];
        if (px != 0) std::memcpy(dst, &px, 4);
      }
    }
  };
  if (interlaced) {
    for (size_t pass = 0; pass < kPassStart.size(); ++pass) {
      for (uint32_t y = kPassStart[pass]; y < h; y += kPassStep[pass]) draw_row(y);
    }
  } else {
    for (uint32_t y = 0; y < h; ++y) draw_row(y);
  }
}

Result<CodecFrame> GifDecoder::read_frame() {
  const FrameControl control = std::exchange(control_, FrameControl{});
  if (DGifGetImageDesc(gif_) == GIF_ERROR) return gif_error(gif_->Error);
  const GifImageDesc& desc = gif_->Image;
  const auto left = static_cast<uint32_t>(std::max(desc.Left, 0));
  const auto top = static_cast<uint32_t>(std::max(desc.Top, 0));
  const auto w = static_cast<uint32_t>(std::max(desc.Width, 0));
  const auto h = static_cast<uint32_t>(std::max(desc.Height, 0));
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif_->SColorMap;

  dispose_previous();
  const Rect rect{std::min(left, width_), std::min(top, height_), std::min(left + w, width_),
                  std::min(top + h, height_)};
  if (w == 0 || h == 0) {
    ORB_TRY(skip_image_data());
  } else {
    if (!map || !map->Colors) return make_error("GIF frame has no colour table");
    // The index buffer is a quarter of an RGBA buffer of the same size, so the same bound
    // keeps it (and the int giflib takes) in range.
    ORB_TRY(checked_rgba_len(w, h));
    indexes_.resize(size_t{w} * h);
    if (DGifGetLine(gif_, indexes_.data(), static_cast<int>(indexes_.size())) == GIF_ERROR) {
      return gif_error(gif_->Error);
    }
    if (control.disposal == DISPOSE_PREVIOUS && !rect.empty()) {
      const size_t row_bytes = size_t{rect.x1 - rect.x0} * 4;
      saved_.resize(row_bytes * (rect.y1 - rect.y0));
      for (uint32_t y = rect.y0; y < rect.y1; ++y) {
        std::memcpy(&saved_[row_bytes * (y - rect.y0)],
                    &canvas_[(size_t{y} * width_ + rect.x0) * 4], row_bytes);
      }
    }
    draw(left, top, w, h, desc.Interlace, *map, control.transparent);
  }
  prev_disposal_ = control.disposal;
  prev_rect_ = rect;
  ++frames_;
  return CodecFrame{width_, height_, canvas_, DelayRatio{control.delay_cs * 10, 1}};
}

}  // namespace

Result<std::unique_ptr<FrameIterator>> open_gif_decoder(std::unique_ptr<io::Reader> reader) {
  auto dec = std::make_unique<GifDecoder>(std::move(reader));
  ORB_TRY(dec->open());
  return std::unique_ptr<FrameIterator>(std::move(dec));
}

}  // namespace orblib::image_utils
