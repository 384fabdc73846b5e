/*
 * Turns catalogue records into bytes and back, and adapts two of them to a registry of type-erased
 * values. The writers emit fields in a fixed order, so equal records give equal bytes. The map
 * readers loop over key and value pairs in whatever order they come, mark required keys in flags,
 * and check those flags after the loop. A reader works through its input once from front to back,
 * so a value must be consumed before the next key is read, and finish() comes last to reject
 * leftover bytes. The first failure ends the read and is returned to the caller.
 */
#include "tarnoli/modules/system_apps/catalog/records.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "orblib/common/utf8.h"
#include "orblib/utils/base64/base64.h"

namespace tarnoli::system_apps {

namespace pot = orblib::pot;
using pot::PotErr;
using pot::PotReader;
using pot::PotResult;

namespace {

constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";

PotErr records_err(std::string text) {
  return PotErr::of(PotErr::Kind::Message, std::move(text));
}

// The record's map: its entry count, after the header. Anything else is named by its kind.
PotResult<uint64_t> open_record_map(PotReader& r) {
  // Peeking leaves the value unread, so the error can name what was found: a sequence here gives
  // "expected map, got sequence". Nested folder maps do not pass through here; read_dir calls
  // read_map_len directly.
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != pot::Kind::Map) {
    return std::unexpected(records_err(fmt::format("expected map, got {}", pot::kind_name(*kind))));
  }
  return r.read_map_len();
}

// Marks a key as seen; a second sighting fails the record.
PotResult<void> first_sighting(bool& seen, std::string_view key) {
  // Callers run this before they read the value, so a repeat is reported as a duplicate even if
  // its value is damaged too.
  if (seen) return std::unexpected(records_err(fmt::format("duplicate field `{}`", key)));
  seen = true;
  return {};
}

PotErr missing(std::string_view key) {
  return records_err(fmt::format("missing field `{}`", key));
}

PotResult<std::string> read_text(PotReader& r) {
  auto s = r.read_str();
  if (!s) return std::unexpected(std::move(s).error());
  return std::string(*s);
}

// A sequence of unsigned 8-bit integer atoms.
PotResult<std::vector<uint8_t>> read_u8_sequence(PotReader& r) {
  auto n = r.read_sequence_len();
  if (!n) return std::unexpected(std::move(n).error());
  // The strict reader has checked that the input holds `n` atoms.
  std::vector<uint8_t> out(*n);
  size_t i = 0;
  while (i < out.size()) {
    // Takes a run of one-byte elements at once and returns how many it stored, which may leave a
    // wider element next. For 1, 2 (two bytes wide), 3, 4, 5 (three bytes wide), the run stores 1,
    // the general path 2, the next run 3 and 4, and the general path 5.
    i += r.read_short_u8_run(out.data() + i, out.size() - i);
    // With the buffer full, a further peek would look at whatever follows the sequence.
    if (i == out.size()) break;
    // Any other form of an element (a wider integer, another kind) takes the general path.
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(std::move(kind).error());
    // The kind is checked before the value, so a signed element fails by its kind, while an
    // unsigned 300 gets as far as read_integer and fails there as out of range.
    if (*kind != pot::Kind::UInt) {
      return std::unexpected(
          records_err(fmt::format("expected unsigned integer, got {}", pot::kind_name(*kind))));
    }
    auto b = r.read_integer<uint8_t>();
    if (!b) return std::unexpected(std::move(b).error());
    out[i++] = *b;
  }
  return out;
}

void write_u8_sequence(pot::PotWriter& w, std::span<const uint8_t> bytes) {
  // The count goes first and must equal the number of atoms that follow. A value such as {1, 2, 3}
  // becomes a sequence header and three separate integers, not one bytes atom.
  w.begin_sequence(bytes.size());
  for (const uint8_t b : bytes) w.write_uint(b);
}

PotResult<ExtraDirCfg> read_dir(PotReader& r) {
  auto n = r.read_map_len();
  if (!n) return std::unexpected(std::move(n).error());
  ExtraDirCfg d;
  // The flags are needed beside the values because recursive and show_latest default to true in
  // the struct: without them a missing key would look like a stored true. has_bm serves to catch
  // duplicates and is not checked at the end, since a folder may lack a bookmark.
  bool has_path = false, has_rec = false, has_latest = false, has_bm = false;
  for (uint64_t i = 0; i < *n; ++i) {
    // Each pass has to consume a key and its whole value. An unknown key's value is skipped for
    // that reason; left unread, it would be taken for the next key.
    auto key = r.read_symbol();
    if (!key) return std::unexpected(std::move(key).error());
    const std::string_view k = *key;
    if (k == "path") {
      if (auto s = first_sighting(has_path, k); !s) return std::unexpected(s.error());
      auto v = read_text(r);
      if (!v) return std::unexpected(std::move(v).error());
      d.path = std::move(*v);
    } else if (k == "recursive" || k == "show_latest") {
      // The same test picks the flag here and the field below, so the two keys share one branch
      // without mixing their state.
      const bool rec = k == "recursive";
      if (auto s = first_sighting(rec ? has_rec : has_latest, k); !s) {
        return std::unexpected(s.error());
      }
      auto v = r.read_bool();
      if (!v) return std::unexpected(std::move(v).error());
      (rec ? d.recursive : d.show_latest) = *v;
    } else if (k == "bookmark") {
      if (auto s = first_sighting(has_bm, k); !s) return std::unexpected(s.error());
      // Read as a generic value first, because two forms are accepted and the form is known only
      // after reading. The text "AQID" and the sequence 1, 2, 3 both give the bytes {1, 2, 3}.
      auto v = pot::read_value(r);
      if (!v) return std::unexpected(std::move(v).error());
      auto b = bookmark_bytes_or_base64(*v);
      if (!b) return std::unexpected(std::move(b).error());
      d.bookmark = std::move(*b);
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(s.error());
    }
  }
  // The order of these checks decides which name is reported when several are absent: an empty map
  // fails on "path".
  if (!has_path) return std::unexpected(missing("path"));
  if (!has_rec) return std::unexpected(missing("recursive"));
  if (!has_latest) return std::unexpected(missing("show_latest"));
  return d;
}

}  // namespace

orblib::Result<std::vector<uint8_t>> IconCacheEntry::serialize() const {
  // Checked before the writer exists, so a bad path yields an error and no partial record.
  if (!orblib::utf8::is_valid(app_path)) return orblib::make_error("{}", kBadPath);
  pot::PotWriter w;
  // The count must match the key and value pairs written below; a new field needs it raised as
  // well as a branch in deserialize.
  w.begin_map(3);
  w.write_symbol("app_path");
  w.write_str(app_path);
  w.write_symbol("icon_mtime");
  w.write_uint(icon_mtime);
  w.write_symbol("webp");
  write_u8_sequence(w, webp);
  return std::move(w).finish();
}

PotResult<IconCacheEntry> IconCacheEntry::deserialize(std::span<const uint8_t> bytes) {
  auto r = PotReader::open(bytes);
  if (!r) return std::unexpected(std::move(r).error());
  auto n = open_record_map(*r);
  if (!n) return std::unexpected(std::move(n).error());
  IconCacheEntry e;
  bool has_path = false, has_mtime = false, has_webp = false;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r->read_symbol();
    if (!key) return std::unexpected(std::move(key).error());
    const std::string_view k = *key;
    if (k == "app_path") {
      if (auto s = first_sighting(has_path, k); !s) return std::unexpected(s.error());
      auto v = read_text(*r);
      if (!v) return std::unexpected(std::move(v).error());
      e.app_path = std::move(*v);
    } else if (k == "icon_mtime") {
      if (auto s = first_sighting(has_mtime, k); !s) return std::unexpected(s.error());
      // Peeked so that a signed or non-integer value is refused by kind with this file's own
      // wording; read_uint then takes the full 64-bit range.
      auto kind = r->peek_kind();
      if (!kind) return std::unexpected(std::move(kind).error());
      if (*kind != pot::Kind::UInt) {
        return std::unexpected(
            records_err(fmt::format("expected unsigned integer, got {}", pot::kind_name(*kind))));
      }
      auto v = r->read_uint();
      if (!v) return std::unexpected(std::move(v).error());
      e.icon_mtime = *v;
    } else if (k == "webp") {
      if (auto s = first_sighting(has_webp, k); !s) return std::unexpected(s.error());
      auto v = read_u8_sequence(*r);
      if (!v) return std::unexpected(std::move(v).error());
      e.webp = std::move(*v);
    } else if (auto s = r->skip_value(); !s) {
      return std::unexpected(s.error());
    }
  }
  if (!has_path) return std::unexpected(missing("app_path"));
  if (!has_mtime) return std::unexpected(missing("icon_mtime"));
  if (!has_webp) return std::unexpected(missing("webp"));
  // Comes after the missing-field checks, so a record that lacks a key and also has trailing bytes
  // reports the missing key.
  if (auto f = r->finish(); !f) return std::unexpected(f.error());
  return e;
}

orblib::Result<std::vector<uint8_t>> ExtraDirList::serialize() const {
  pot::PotWriter w;
  w.begin_map(1);
  w.write_symbol("dirs");
  w.begin_sequence(dirs.size());
  for (const ExtraDirCfg& d : dirs) {
    // Checked per folder while writing; on failure the local writer is dropped with what it holds,
    // and the caller gets just the error.
    if (!orblib::utf8::is_valid(d.path)) return orblib::make_error("{}", kBadPath);
    w.begin_map(4);
    w.write_symbol("path");
    w.write_str(d.path);
    w.write_symbol("recursive");
    w.write_bool(d.recursive);
    w.write_symbol("show_latest");
    w.write_bool(d.show_latest);
    w.write_symbol("bookmark");
    // An empty bookmark is written as empty text instead of being left out, which keeps the map at
    // four keys for every folder.
    w.write_str(orblib::base64::encode(d.bookmark));
  }
  return std::move(w).finish();
}

PotResult<ExtraDirList> ExtraDirList::deserialize(std::span<const uint8_t> bytes) {
  auto r = PotReader::open(bytes);
  if (!r) return std::unexpected(std::move(r).error());
  auto n = open_record_map(*r);
  if (!n) return std::unexpected(std::move(n).error());
  ExtraDirList list;
  bool has_dirs = false;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r->read_symbol();
    if (!key) return std::unexpected(std::move(key).error());
    if (*key != "dirs") {
      if (auto s = r->skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (auto s = first_sighting(has_dirs, *key); !s) return std::unexpected(s.error());
    auto count = r->read_sequence_len();
    if (!count) return std::unexpected(std::move(count).error());
    // The list grows one decoded folder at a time, and a failure in one folder fails the whole
    // list.
    for (uint64_t j = 0; j < *count; ++j) {
      auto d = read_dir(*r);
      if (!d) return std::unexpected(std::move(d).error());
      list.dirs.push_back(std::move(*d));
    }
  }
  if (!has_dirs) return std::unexpected(missing("dirs"));
  if (auto f = r->finish(); !f) return std::unexpected(f.error());
  return list;
}

orblib::Result<std::vector<uint8_t>> SystemAppsUnit::serialize() const {
  pot::PotWriter w;
  w.write_unit();
  return std::move(w).finish();
}

PotResult<SystemAppsUnit> SystemAppsUnit::deserialize(std::span<const uint8_t> bytes) {
  auto r = PotReader::open(bytes);
  if (!r) return std::unexpected(std::move(r).error());
  // The value is read whole and then tested, so the error can name the kind that was found.
  // finish() below then rejects a second value after the unit.
  auto v = pot::read_value(*r);
  if (!v) return std::unexpected(std::move(v).error());
  if (!std::holds_alternative<pot::Unit>(v->v)) {
    return std::unexpected(
        records_err(fmt::format("expected unit, got {}", pot::kind_name(v->kind()))));
  }
  if (auto f = r->finish(); !f) return std::unexpected(f.error());
  return SystemAppsUnit{};
}

orblib::Result<void> register_system_apps_types(orbdb::PottedTys& registry) {
  // A failure here returns at once and the list type is not registered.
  if (auto r = registry.register_type<SystemAppsUnit>(kUnitRow); !r) return r;
  return registry.register_type<ExtraDirList>(kExtraDirListRow);
}

namespace {

template <class T>
orblib::Result<std::vector<uint8_t>> encode_erased(const orbdb::PottedValue& value) {
  // The value must hold exactly the type T; a mismatch is reported with the registry's constant
  // text.
  auto v = orbdb::PottedTys::unerase<T>(value);
  if (!v) return orblib::make_error("{}", orbdb::kPottedTypeMismatch);
  return v->serialize();
}

template <class T>
orblib::Result<orbdb::PottedValue> decode_erased(std::span<const uint8_t> bytes) {
  auto v = T::deserialize(bytes);
  // The record error is flattened to its text, because the registry side uses the general error
  // type.
  if (!v) return orblib::make_error("{}", v.error().to_string());
  return orbdb::PottedTys::erase(std::move(*v));
}

}  // namespace

orblib::Result<std::vector<uint8_t>> extra_dir_list_encode(const orbdb::PottedValue& value) {
  return encode_erased<ExtraDirList>(value);
}
orblib::Result<orbdb::PottedValue> extra_dir_list_decode(std::span<const uint8_t> bytes) {
  return decode_erased<ExtraDirList>(bytes);
}
orblib::Result<std::vector<uint8_t>> unit_value_encode(const orbdb::PottedValue& value) {
  return encode_erased<SystemAppsUnit>(value);
}
orblib::Result<orbdb::PottedValue> unit_value_decode(std::span<const uint8_t> bytes) {
  return decode_erased<SystemAppsUnit>(bytes);
}

PotResult<std::vector<uint8_t>> bookmark_bytes_or_base64(const pot::Value& v) {
  // Text is settled here: if it is not valid Base64 the call fails with the decoder's message and
  // does not go on to the sequence form.
  if (auto text = v.as_str()) {
    auto b = orblib::base64::decode(*text);
    if (!b) return std::unexpected(records_err(b.error().message()));
    return std::move(*b);
  }
  if (const auto* seq = std::get_if<pot::Sequence>(&v.v)) {
    std::vector<uint8_t> out;
    out.reserve(seq->size());
    for (const pot::Value& e : *seq) {
      // The test is on the number, not its width or sign kind: a signed 2 passes, while 256 and -1
      // give no value and fail the whole bookmark.
      const std::optional<uint8_t> b = e.as_integer<uint8_t>();
      if (!b) return std::unexpected(records_err("bookmark element is not a byte (0-255)"));
      out.push_back(*b);
    }
    return out;
  }
  return std::unexpected(
      records_err("bookmark matched neither Base64 text nor a sequence of bytes"));
}

}  // namespace tarnoli::system_apps
