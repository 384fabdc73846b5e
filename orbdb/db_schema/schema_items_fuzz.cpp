// Fuzz target: a stored item list and its name rows, decoded into a schema's item table.
// Byte 0 and 1 are the widths, byte 2 the count of name rows, then each row as a length
// byte (0xFF: no row) and its bytes; the rest are entries of the widths' size. The table
// names every entry exactly once, or the refusal is one the input explains.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"
#include "orbdb/db_schema/db_schema_items.h"
#include "orblib/common/fatal.h"
#include "orblib/common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orbdb::ClusterPair;
  using orbdb::DBCompactIntClusterList;
  using orbdb::DBErr;
  if (size < 3) return 0;
  const orbdb::SchemaMata w{data[0], data[1]};
  const uint32_t es = uint32_t{w.w0} + w.w1;
  if (!DBCompactIntClusterList::check_widths(es, w)) {
    ORB_ASSERT(w.w0 > 4 || w.w1 > 4, "widths {} {} refused", w.w0, w.w1);
    return 0;
  }
  std::map<uint32_t, std::vector<uint8_t>> names;
  size_t at = 3;
  for (uint32_t row = 0; row < data[2]; ++row) {
    if (at >= size) return 0;
    const uint8_t len = data[at++];
    if (len == 0xFF) continue;
    if (size - at < len) return 0;
    names.emplace(row, std::vector<uint8_t>(data + at, data + at + len));
    at += len;
  }
  std::vector<ClusterPair> entries;
  const std::span<const uint8_t> rest(data + at, size - at);
  for (size_t i = 0; es > 0 && i + es <= rest.size() && entries.size() < 4096; i += es) {
    auto p = DBCompactIntClusterList::decode_pair(rest.subspan(i, es), w);
    ORB_ASSERT(p.has_value(), "checked widths do not decode");
    entries.push_back(*p);
  }

  // What the entries must give, worked out on their own: the first entry whose box an
  // earlier one holds, that cannot be named, or whose segment an earlier one holds, refuses
  // the table.
  std::set<uint32_t> ids;
  std::set<uint32_t> boxes;
  std::set<std::string> texts;
  std::optional<DBErr::Kind> want;
  for (const auto& [key, value] : entries) {
    const uint32_t id = key >> 2;
    if (!boxes.insert(value).second) {
      want = DBErr::Kind::DBDataErr;
    } else if ((key & 2) == 0) {
      if (!ids.insert(id).second) want = DBErr::Kind::DBDataErr;
    } else if (auto it = names.find(id); it == names.end()) {
      want = DBErr::Kind::DBDataErr;
    } else if (!orblib::utf8::validate(it->second)) {
      want = DBErr::Kind::FromUtf8Error;
    } else if (!texts.insert(std::string(it->second.begin(), it->second.end())).second) {
      want = DBErr::Kind::DBDataErr;
    }
    if (want) break;
  }

  auto t = orbdb::build_item_table(entries, names);
  if (!t) {
    ORB_ASSERT(want == t.error().kind(), "refused without cause: {}", t.error().to_string());
    return 0;
  }
  ORB_ASSERT(!want, "a table over entries that name no item or one item twice");
  ORB_ASSERT(t->entries == entries && t->segs.size() == entries.size() &&
                 t->items.size() == entries.size(),
             "the table does not hold every entry once");
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto [key, value] = entries[i];
    const orbdb::DBPathSeg& seg = t->segs[i];
    ORB_ASSERT(seg.is_name() == ((key & 2) != 0), "an entry's segment of the wrong form");
    if (seg.is_id()) {
      ORB_ASSERT(seg.id() == key >> 2, "an Id segment of another number");
    } else {
      const auto& text = names.at(key >> 2);
      ORB_ASSERT(seg.name() == std::string(text.begin(), text.end()), "a name of another row");
    }
    const orbdb::SchemaItem& item = t->items.at(seg);
    ORB_ASSERT(item.box_id == value && item.kind == (key & 1), "an item of another entry");
  }
  return 0;
}
