/*
 * Hands out the embedded kFrameworkTr array as a span over its static storage, copying nothing.
 */
#include "orbgui/localization/framework_resource.h"

#include <cstddef>

namespace orbgui {

namespace i18n {
extern const unsigned char kFrameworkTr[];
extern const size_t kFrameworkTrSize;
}  // namespace i18n

std::span<const uint8_t> framework_tr_resource() {
  return {i18n::kFrameworkTr, i18n::kFrameworkTrSize};
}

}  // namespace orbgui
