/*
 * Returns a view of the launcher's translation bytes, linked in as a constant array, without
 * copying them.
 */
#include "tarnoli/gui/launcher_resource.h"

#include <cstddef>

namespace orbgui::i18n {
extern const unsigned char kLauncherTr[];
extern const size_t kLauncherTrSize;
}  // namespace orbgui::i18n

namespace tarnoli::gui {

std::span<const uint8_t> launcher_tr_resource() {
  return {orbgui::i18n::kLauncherTr, orbgui::i18n::kLauncherTrSize};
}

}  // namespace tarnoli::gui
