/*
 * Holds the templates of a store in flat form and fills in their values. The builder appends the
 * pieces of all templates to one string and their lengths to one array, and an entry per key
 * records where its share of both begins. Translating walks that share and puts a value between
 * neighbouring pieces.
 */
#include "orbgui/localization/tr_templates.h"

#include <fmt/format.h>

#include "orblib/common/debug_text.h"

namespace orbgui {

void LcArg::debug_fmt(std::string& out) const {
  // Indexed by the value of Kind, so the order must follow that enumeration.
  static constexpr const char* kNames[] = {"Str", "String", "KString"};
  out += kNames[static_cast<uint8_t>(kind_)];
  out += '(';
  orblib::write_debug(out, text_);
  out += ')';
}

void LcText::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "LcText").field("key", key).field("replaces", replaces).finish();
}

// Uses plain new because the store's constructor is private and out of reach for std::make_unique.
TrTemplates::Builder::Builder() : t_(new TrTemplates()) {}

TrTemplates::Builder& TrTemplates::Builder::add(uint32_t key,
                                                std::initializer_list<std::string_view> pieces) {
  return add(key, std::vector<std::string_view>(pieces));
}

TrTemplates::Builder& TrTemplates::Builder::add(uint32_t key,
                                                const std::vector<std::string_view>& pieces) {
  if (t_->templates_.contains(key)) return *this;
  // The starts are the sizes before anything is appended. After {"Error: ", ""} as the first
  // template, the next one begins at text 7 and piece 2.
  Entry e{static_cast<uint32_t>(t_->text_.size()), static_cast<uint32_t>(t_->piece_lens_.size()),
          static_cast<uint32_t>(pieces.size())};
  for (std::string_view p : pieces) {
    t_->piece_lens_.push_back(static_cast<uint32_t>(p.size()));
    t_->text_ += p;
  }
  t_->templates_.emplace(key, e);
  return *this;
}

TrTemplates::Builder& TrTemplates::Builder::chain(std::vector<std::string> chain) {
  t_->chain_ = std::move(chain);
  return *this;
}

std::shared_ptr<const TrTemplates> TrTemplates::Builder::build() {
  // Hands over the builder's only store, so a builder can build once and must not be used
  // afterwards.
  return std::shared_ptr<const TrTemplates>(std::move(t_));
}

std::shared_ptr<const TrTemplates> TrTemplates::new_shared() {
  return Builder().build();
}

std::string TrTemplates::translate(const LcText& lc) const {
  auto it = templates_.find(lc.key);
  if (it == templates_.end()) {
    return fmt::format("Localization translate error (key {}): key not found.", lc.key);
  }
  const Entry& e = it->second;
  std::string out;
  size_t total = 0;
  for (uint32_t j = 0; j < e.piece_count; ++j) total += piece_lens_[e.piece_start + j];
  for (const LcArg& a : lc.replaces) total += a.text().size();
  out.reserve(total);  // one allocation for the whole text
  size_t pos = e.text_start, next_value = 0;
  for (uint32_t j = 0; j < e.piece_count; ++j) {
    // The bound check matters when too few values are given: the loop still runs to the end, and
    // the count is judged only after it.
    if (j > 0 && next_value < lc.replaces.size()) out += lc.replaces[next_value++].text();
    uint32_t len = piece_lens_[e.piece_start + j];
    out.append(text_, pos, len);
    pos += len;
  }
  // A template without pieces takes no values.
  size_t required = e.piece_count == 0 ? 0 : e.piece_count - 1;
  if (lc.replaces.size() == required) return out;
  return fmt::format(
      "Localization translate error (key {}): Unmatched replace count: required: {}, provides: {}",
      lc.key, required, lc.replaces.size());
}

}  // namespace orbgui
