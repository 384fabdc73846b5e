#include "orblib/io/line_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orblib::io {

void LineReader::consume(size_t n) {
  start_ += std::min(n, end_ - start_);
  if (start_ == end_) start_ = end_ = 0;
}

void LineReader::reserve_read() {
  if (cap_ - end_ >= read_size_) return;
  const size_t live = end_ - start_;
  if (cap_ - live >= read_size_) {
    std::memmove(data_.get(), data_.get() + start_, live);
  } else {
    const size_t cap = std::max(cap_ * 2, live + read_size_);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (live) std::memcpy(grown.get(), data_.get() + start_, live);
    data_ = std::move(grown);
    cap_ = cap;
  }
  start_ = 0;
  end_ = live;
}

Poll<IoResult<std::optional<size_t>>> LineReader::ReadNewBytes::poll(Context& cx) {
  using Out = IoResult<std::optional<size_t>>;
  ORB_ASSERT(!done_, "line reader polled after it completed");
  auto& r = r_;
  for (;;) {
    r.reserve_read();
    auto p = r.source_->poll_read(cx, std::span(r.data_.get() + r.end_, r.read_size_), waiter_);
    if (p.is_pending()) return kPending;
    auto n = p.take();
    done_ = true;
    if (!n) return Out(std::unexpected(std::move(n.error())));
    const size_t acc = r.end_ - r.start_;
    if (*n == 0) {
      if (acc == 0) return Out(std::optional<size_t>());
      return Out(std::optional<size_t>(acc));
    }
    const uint8_t* begin = r.data_.get() + r.start_;
    const uint8_t* fresh = r.data_.get() + r.end_;
    r.end_ += *n;
    const uint8_t* end = r.data_.get() + r.end_;
    if (r.split_ == Split::LastNewline) {
      auto nl = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(fresh),
                          uint8_t{'\n'});
      if (nl.base() != fresh)
        return Out(std::optional<size_t>(static_cast<size_t>(nl.base() - begin)));
    } else {
      const auto* nl = static_cast<const uint8_t*>(std::memchr(fresh, '\n', *n));
      if (nl != nullptr) return Out(std::optional<size_t>(static_cast<size_t>(nl - begin) + 1));
    }
    if (r.end_ - r.start_ >= r.limit_) return Out(std::optional<size_t>(r.end_ - r.start_));
    done_ = false;
  }
}

}  // namespace orblib::io
