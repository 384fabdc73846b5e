/*
 * Applies changes to a ui context and tracks which contexts each thread has entered. Setters store
 * the new value and then OR in a change bit, so several changes before a render pass add up.
 * EnteredUiContext pushes on construction and pops on destruction, and innermost_ui_context reads
 * the top.
 */
#include "orbgui/ui/ui_context/ui_context_data.h"

#include "orbgui/localization/tr_templates.h"
#include "orbgui/timer/clock.h"
#include "orblib/common/fatal.h"

namespace orbgui {

UiContextCore::UiContextCore(UiTheme root_theme)
    : meta(std::move(root_theme)),
      tr_templates(TrTemplates::new_shared()),
      created_us(monotonic_now()) {}

void UiContextCore::set_theme(UiTheme theme) {
  meta.replace_root_theme(std::move(theme));
  changes |= UiCtxMetaChanges::THEME;
}

void UiContextCore::set_view_size(uint32_t width_px, uint32_t height_px, float system_factor) {
  meta.view_scale.width_px = width_px;
  meta.view_scale.height_px = height_px;
  meta.view_scale.set_system_factor(system_factor);
  changes |= UiCtxMetaChanges::VIEW_SIZE;
}

void UiContextCore::set_shared_handle(std::shared_ptr<const TrTemplates> store) {
  tr_templates = std::move(store);
  changes |= UiCtxMetaChanges::LOCALES;
}

namespace {

// One entry inline: a thread rarely enters more than one context at a time.
struct EnteredStack {
  UiContextCore* first = nullptr;
  std::vector<UiContextCore*> more;
  // Counts `first` too, so `more` holds depth - 1 entries: at depth 2 the innermost context is
  // more[0].
  size_t depth = 0;
};

EnteredStack& entered() {
  thread_local EnteredStack stack;
  return stack;
}

}  // namespace

EnteredUiContext::EnteredUiContext(UiContextCore& ctx) {
  EnteredStack& s = entered();
  if (s.depth == 0) {
    s.first = &ctx;
  } else {
    s.more.push_back(&ctx);
  }
  ++s.depth;
}

// Pops the top entry whichever context it holds, so guards must end in reverse order on the thread
// that made them.
EnteredUiContext::~EnteredUiContext() {
  EnteredStack& s = entered();
  ORB_ASSERT(s.depth > 0, "entered ui context stack underflow");
  --s.depth;
  if (s.depth == 0) {
    s.first = nullptr;
  } else {
    s.more.pop_back();
  }
}

UiContextCore* innermost_ui_context() {
  EnteredStack& s = entered();
  if (s.depth == 0) return nullptr;
  return s.depth == 1 ? s.first : s.more.back();
}

size_t entered_ui_context_depth() {
  return entered().depth;
}

}  // namespace orbgui
