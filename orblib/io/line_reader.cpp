#include "orblib/io/line_reader.h"

#include <algorithm>
#include <iterator>

namespace orblib::io {

void LineReader::consume(size_t n) {
  n = std::min(n, accumulated_.size());
  accumulated_.erase(accumulated_.begin(), accumulated_.begin() + static_cast<ptrdiff_t>(n));
}

Poll<IoResult<std::optional<size_t>>> LineReader::ReadNewBytes::poll(Context& cx) {
  using Out = IoResult<std::optional<size_t>>;
  ORB_ASSERT(!done_, "line reader polled after it completed");
  auto& acc = r_.accumulated_;
  for (;;) {
    auto p = r_.source_->poll_read(cx, r_.scratch_, waiter_);
    if (p.is_pending()) return kPending;
    auto n = p.take();
    done_ = true;
    if (!n) return Out(std::unexpected(std::move(n.error())));
    if (*n == 0) {
      if (acc.empty()) return Out(std::optional<size_t>());
      return Out(std::optional<size_t>(acc.size()));
    }
    const size_t before = acc.size();
    acc.insert(acc.end(), r_.scratch_.begin(), r_.scratch_.begin() + static_cast<ptrdiff_t>(*n));
    const auto fresh = acc.begin() + static_cast<ptrdiff_t>(before);
    if (r_.split_ == Split::LastNewline) {
      auto nl = std::find(std::make_reverse_iterator(acc.end()), std::make_reverse_iterator(fresh),
                          uint8_t{'\n'});
      if (nl.base() != fresh)
        return Out(std::optional<size_t>(static_cast<size_t>(nl.base() - acc.begin())));
    } else {
      auto nl = std::find(fresh, acc.end(), uint8_t{'\n'});
      if (nl != acc.end())
        return Out(std::optional<size_t>(static_cast<size_t>(nl - acc.begin()) + 1));
    }
    if (acc.size() >= r_.limit_) return Out(std::optional<size_t>(acc.size()));
    done_ = false;
  }
}

}  // namespace orblib::io
