#include "orbgui/platform/refed_id.h"

#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"

namespace orbgui {

void RefedIdRaw::debug_fmt(std::string& out) const {
  orblib::DebugTuple(out, "RefedIdRaw").field(id).finish();
}

RefedIdRaw RefedIdTable::acquire() {
  auto g = state_.lock();
  uint32_t id;
  if (!g->free.empty()) {
    id = g->free.back();
    g->free.pop_back();
  } else {
    ORB_ASSERT(g->counts.size() < UINT32_MAX, "RefedId table is full");
    id = static_cast<uint32_t>(g->counts.size());
    g->counts.push_back(0);
  }
  g->counts[id] += 1;
  return RefedIdRaw{id};
}

void RefedIdTable::retain(RefedIdRaw id) {
  auto g = state_.lock();
  ORB_ASSERT(id.id < g->counts.size() && g->counts[id.id] != 0, "RefedId {} retained while free",
             id.id);
  ORB_ASSERT(g->counts[id.id] != UINT32_MAX, "RefedId {} count overflow", id.id);
  g->counts[id.id] += 1;
}

void RefedIdTable::release(RefedIdRaw id) {
  auto g = state_.lock();
  ORB_ASSERT(id.id < g->counts.size() && g->counts[id.id] != 0, "RefedId {} released while free",
             id.id);
  if (--g->counts[id.id] == 0) g->free.push_back(id.id);
}

uint32_t RefedIdTable::count(RefedIdRaw id) {
  auto g = state_.lock();
  return id.id < g->counts.size() ? g->counts[id.id] : 0;
}

RefedIdTable& refed_id_table() {
  static auto* table = new RefedIdTable();
  return *table;
}

}  // namespace orbgui
