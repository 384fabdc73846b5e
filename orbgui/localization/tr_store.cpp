// The context's translation store: the locale chain, the registered resources and the
// rebuild that merges them, the most recently started rebuild winning.
#include <algorithm>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/localization/tr_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orblib/common/fatal.h"

namespace orbgui {

// Builds the chain from the locale already stored in the context, so that must be set first: "de"
// gives {"de", "en-US"}, and "en-US" stands alone. The inner scope drops the lock because rebuild
// takes it again.
void TrTemplates::set_locale(AppCtx& ctx) {
  {
    auto g = ctx.lock().lock();
    std::vector<std::string> chain{g->locale};
    if (g->locale != "en-US") chain.emplace_back("en-US");
    g->locales = std::move(chain);
  }
  rebuild(ctx);
}

void TrTemplates::add_resource(AppCtx& ctx, std::span<const uint8_t> resource) {
  // The temporary guard ends with this statement, before rebuild locks. Just the span is stored,
  // so the bytes must outlive their registration.
  ctx.lock().lock()->resources.push_back(resource);
  rebuild(ctx);
}

// Copies the inputs under the lock, builds without it and publishes under it again. The check in
// between merely saves the work of a build already overtaken; the one in publish decides.
void TrTemplates::rebuild(AppCtx& ctx) {
  RebuildInputs in = begin_rebuild(ctx);
  if (ctx.rebuild_generation.load(std::memory_order_acquire) != in.generation) return;
  publish(ctx, in.generation, build_store(in));
}

std::shared_ptr<const TrTemplates> TrTemplates::current(AppCtx& ctx) {
  auto store = ctx.lock().lock()->tr_templates;
  return store ? store : new_shared();
}

TrTemplates::RebuildInputs TrTemplates::begin_rebuild(AppCtx& ctx) {
  auto g = ctx.lock().lock();
  RebuildInputs in;
  in.chain = g->locales;
  in.resources = g->resources;
  // fetch_add returns the old value, so 4 makes this rebuild number 5. Numbering under the lock
  // that guards the inputs means a higher generation never carries older inputs.
  in.generation = ctx.rebuild_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  return in;
}

std::shared_ptr<const TrTemplates> TrTemplates::build_store(const RebuildInputs& in) {
  std::unique_ptr<TrTemplates> t(new TrTemplates());
  t->chain_ = in.chain;
  for (std::span<const uint8_t> blob : in.resources) {
    // A blob is known by its address, so one registered twice is merged once.
    if (std::find(t->merged_.begin(), t->merged_.end(), blob.data()) != t->merged_.end()) continue;
    t->merged_.push_back(blob.data());
    auto res = decode_tr_resource(blob);
    if (!res) ORB_FATAL("Bad translation resource: {}", res.error().message());
    std::vector<std::optional<LangTag>> parsed;
    parsed.reserve(res->entries.size());
    for (const auto& e : res->entries) parsed.push_back(LangTag::parse(e.tag));
    // The first template stored for a key wins. Within a resource the preferred locale beats the
    // fallback, but an earlier resource's fallback also beats a later resource's preferred text.
    for (const std::string& locale : in.chain) {
      auto sel = select_lang_entry(*res, parsed, locale);
      if (!sel) continue;
      const LcTplLangData& d = res->entries[*sel].data;
      size_t cursor = d.pool_offset, piece = 0;
      const size_t n = std::min(d.keys.size(), d.piece_counts.size());
      for (size_t i = 0; i < n; ++i) {
        const uint32_t count = d.piece_counts[i];
        size_t len = 0;
        for (uint32_t j = 0; j < count; ++j) len += d.piece_lens[piece + j];
        // The entry records the sizes of text_ and piece_lens_ before they grow, which is where
        // its own data begins.
        if (!t->templates_.contains(d.keys[i])) {
          t->templates_.emplace(d.keys[i],
                                Entry{static_cast<uint32_t>(t->text_.size()),
                                      static_cast<uint32_t>(t->piece_lens_.size()), count});
          t->piece_lens_.insert(t->piece_lens_.end(), d.piece_lens.begin() + piece,
                                d.piece_lens.begin() + piece + count);
          t->text_.append(res->pool, cursor, len);
        }
        // Advances for skipped templates too, since the next one's position depends on the sum.
        cursor += len;
        piece += count;
      }
    }
  }
  return std::shared_ptr<const TrTemplates>(std::move(t));
}

bool TrTemplates::publish(AppCtx& ctx, uint32_t generation,
                          std::shared_ptr<const TrTemplates> store) {
  std::shared_ptr<const TrTemplates> old;
  {
    auto g = ctx.lock().lock();
    // begin_rebuild raises the generation under this same lock, so no newer rebuild can start
    // between the check and the swap. An overtaken store is dropped and no event is sent.
    if (ctx.rebuild_generation.load(std::memory_order_acquire) != generation) return false;
    old = std::exchange(g->tr_templates, std::move(store));
    if (event_loop_available()) send_app_event(app_ev::TranslationsChanged{});
  }
  // `old` goes here, outside the lock (readers may still hold it).
  return true;
}

}  // namespace orbgui
