/*
 * Answers both questions about a kind from one shared index, so the interest table and the bubble
 * mask must stay in step.
 */
#include "orbgui/ui/ui_event/ui_event.h"

#include <array>

namespace orbgui {

namespace {

// Indexed by kind − 3; kinds 0 to 2 use kind 13's entry.
constexpr std::array<uint16_t, 22> kInterest = {
    0x001, 0x001, 0x001, 0x100, 0x100, 0x200, 0x200, 0x200, 0x002, 0x004, 0x004,
    0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x020, 0x040, 0x080, 0x080, 0x040};
// Bit i stands for kind i + 3: bit 17 is set, so kind 20 bubbles; bit 10 is clear, so kinds 13 and
// 0 to 2 don't.
constexpr uint32_t kBubbleMask = 0x23BEF;

size_t table_index(uint8_t kind) {
  return kind < 3 ? 13 - 3 : static_cast<size_t>(kind - 3);
}

}  // namespace

uint16_t ui_event_interest(uint8_t kind) {
  size_t i = table_index(kind);
  return i < kInterest.size() ? kInterest[i] : 0;
}

bool ui_event_bubbles(uint8_t kind) {
  size_t i = table_index(kind);
  return i < kInterest.size() && ((kBubbleMask >> i) & 1) != 0;
}

}  // namespace orbgui
