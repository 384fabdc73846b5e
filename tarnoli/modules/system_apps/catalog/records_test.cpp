// The stored records byte for byte, their reading rules and their damaged forms.
#include "tarnoli/modules/system_apps/catalog/records.h"

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "orblib/serialize/pot.h"

namespace tarnoli::system_apps {
namespace {

using Bytes = std::vector<uint8_t>;
namespace pot = orblib::pot;

// Appends text or bytes; also to a temporary, which the full expression then copies.
template <class B>
requires std::same_as<std::remove_cvref_t<B>, Bytes> Bytes& operator<<(B&& b, std::string_view s) {
  // Adds the characters alone, with no length or terminator; the caller writes the prefix that
  // announces them.
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
template <class B>
requires std::same_as<std::remove_cvref_t<B>, Bytes> Bytes& operator<<(B&& b, const Bytes& raw) {
  b.insert(b.end(), raw.begin(), raw.end());
  return b;
}

// Hand-built records start with these bytes, since PotReader::open rejects input without them.
Bytes header() {
  return Bytes{0x50, 0x6F, 0x74, 0x00};
}

// Checks both directions against hand-written bytes, so a change made to writer and reader alike
// still shows up.
TEST(CatalogRecordGolden, IconCacheEntries) {
  // map(3); symbols: kind 6, argument = 2 x length (16 for "app_path": low bits 0, bit 4
  // set, then 16 >> 4 = 1); texts: kind 7, argument = length.
  Bytes zero = header();
  // "icon_mtime" has 10 letters, so its argument is 20: the low bits are 4, bit 4 is set, and 20
  // >> 4 = 1 follows, giving 0xD4, 0x01. "webp" has the argument 8, which fits in the first byte
  // as 0xC8. The last byte is a sequence of no elements, the form an empty icon takes.
  zero << Bytes{0xA3, 0xD0, 0x01} << "app_path" << Bytes{0xE6} << "/A.app" << Bytes{0xD4, 0x01}
       << "icon_mtime" << Bytes{0x40, 0x00, 0xC8} << "webp" << Bytes{0x80};
  const IconCacheEntry e0{"/A.app", 0, {}};
  EXPECT_EQ(e0.serialize().value(), zero);
  EXPECT_EQ(IconCacheEntry::deserialize(zero).value(), e0);

  // 2^48 needs 7 bytes, so 8 (argument 7); "webp" as u8 atoms, each 0x40 and its byte.
  Bytes big = header();
  // The integer's bytes run from lowest to highest: the 1 is the seventh of eight, which stands
  // for 2^(8 x 6) = 2^48.
  big << Bytes{0xA3, 0xD0, 0x01} << "app_path" << Bytes{0xE6} << "/A.app" << Bytes{0xD4, 0x01}
      << "icon_mtime" << Bytes{0x47, 0, 0, 0, 0, 0, 0, 1, 0, 0xC8} << "webp"
      << Bytes{0x83, 0x40, 1, 0x40, 2, 0x40, 3};
  const IconCacheEntry e1{"/A.app", uint64_t{1} << 48, {1, 2, 3}};
  EXPECT_EQ(e1.serialize().value(), big);
  EXPECT_EQ(IconCacheEntry::deserialize(big).value(), e1);

  // Another writer's wider forms of byte values, between and after short ones, read the same;
  // a signed or a too-large element in such a run still fails.
  auto webp_of = [](Bytes seq) {
    // Everything but the icon sequence is fixed and valid, so a failure below comes from the
    // sequence.
    Bytes b = header();
    b << Bytes{0xA3, 0xD0, 0x01} << "app_path" << Bytes{0xE6} << "/A.app" << Bytes{0xD4, 0x01}
      << "icon_mtime" << Bytes{0x40, 0x00, 0xC8} << "webp" << seq;
    return b;
  };
  // The five elements are 1, then 2 in two bytes, then 3 and 4 in short form, then 5 in three
  // bytes. The reader has to leave its short run twice and resume it once.
  EXPECT_EQ(IconCacheEntry::deserialize(
                webp_of(Bytes{0x85, 0x40, 1, 0x41, 2, 0, 0x40, 3, 0x40, 4, 0x42, 5, 0, 0}))
                .value(),
            (IconCacheEntry{"/A.app", 0, {1, 2, 3, 4, 5}}));
  // The middle element is a signed -1, refused by its kind before its value is considered.
  EXPECT_EQ(IconCacheEntry::deserialize(webp_of(Bytes{0x83, 0x40, 1, 0x20, 0xFF, 0x40, 3}))
                .error()
                .to_string(),
            "expected unsigned integer, got signed integer");
  // The second element is 0x2C + 0x01 x 256 = 300, of the right kind but too large for a byte.
  EXPECT_EQ(IconCacheEntry::deserialize(webp_of(Bytes{0x82, 0x40, 1, 0x41, 0x2C, 0x01}))
                .error()
                .to_string(),
            "integer out of range");
}

// Both texts must be shorter than 16 bytes, because their length is put straight into the low four
// bits of the prefix: the four letters of "AQID" give 0xE4. A longer text would spill into the
// other bits and need a second length byte. The booleans are single bytes, 3 for true and 2 for
// false.
Bytes dir_bytes(std::string_view path, bool rec, bool latest, std::string_view b64) {
  Bytes b;
  b << Bytes{0xA4, 0xC8} << "path" << Bytes{uint8_t(0xE0 | path.size())} << path
    << Bytes{0xD2, 0x01} << "recursive" << Bytes{uint8_t(rec ? 3 : 2), 0xD6, 0x01} << "show_latest"
    << Bytes{uint8_t(latest ? 3 : 2), 0xD0, 0x01} << "bookmark" << Bytes{uint8_t(0xE0 | b64.size())}
    << b64;
  return b;
}

TEST(CatalogRecordGolden, ExtraDirListAndUnit) {
  Bytes want = header();
  // One key in the outer map, then a sequence of two folders. The folders differ in both booleans,
  // so a swap of the two fields would change the bytes.
  want << Bytes{0xA1, 0xC8} << "dirs" << Bytes{0x82};
  const Bytes d0 = dir_bytes("/a", true, false, "");  // the empty bookmark keeps its key
  const Bytes d1 = dir_bytes("/b", false, true, "AQID");
  want.insert(want.end(), d0.begin(), d0.end());
  want.insert(want.end(), d1.begin(), d1.end());
  const ExtraDirList list{{{"/a", true, false, {}}, {"/b", false, true, {1, 2, 3}}}};
  EXPECT_EQ(list.serialize().value(), want);
  EXPECT_EQ(ExtraDirList::deserialize(want).value(), list);

  const Bytes unit = header() << Bytes{0x01};
  EXPECT_EQ(SystemAppsUnit{}.serialize().value(), unit);
  EXPECT_TRUE(SystemAppsUnit::deserialize(unit).has_value());
  // A single value of another kind fails the unit check; in the next line the unit is read and the
  // second atom fails as leftover input.
  EXPECT_FALSE(SystemAppsUnit::deserialize(header() << Bytes{0x00}));
  EXPECT_FALSE(SystemAppsUnit::deserialize(header() << Bytes{0x01, 0x01}));
}

// A directory map from (key, writer) pairs, so cases can drop, repeat or add keys.
struct Field {
  // A view, not a copy: the key's text has to outlive the field, as the string literals used here
  // do.
  std::string_view key;
  std::function<void(pot::PotWriter&)> value;
};
// Takes pairs as given, without checking names or repeats, which lets the cases below build
// records that ExtraDirList::serialize cannot. The extra top-level keys come before "dirs", so the
// reader must skip them correctly to find the list.
Bytes list_of(std::vector<std::vector<Field>> dirs, std::vector<Field> top_extra = {}) {
  pot::PotWriter w;
  w.begin_map(1 + top_extra.size());
  for (const Field& f : top_extra) {
    w.write_symbol(f.key);
    f.value(w);
  }
  w.write_symbol("dirs");
  w.begin_sequence(dirs.size());
  for (const auto& d : dirs) {
    w.begin_map(d.size());
    for (const Field& f : d) {
      w.write_symbol(f.key);
      f.value(w);
    }
  }
  return std::move(w).finish();
}
// The returned writer keeps a view and runs later, inside list_of, so the text must still exist
// then.
auto str(std::string_view s) {
  return [s](pot::PotWriter& w) { w.write_str(s); };
}
auto boolean(bool b) {
  return [b](pot::PotWriter& w) { w.write_bool(b); };
}
auto ints(std::vector<int64_t> v) {
  return [v](pot::PotWriter& w) {
    w.begin_sequence(v.size());
    // The sign picks the atom kind: -1 goes out as a signed integer and 256 as an unsigned one, so
    // the two out-of-range cases differ in kind as well as value.
    for (int64_t x : v) x < 0 ? w.write_int(x) : w.write_uint(uint64_t(x));
  };
}

TEST(CatalogRecordReading, TheListsEdgeCases) {
  const Field path{"path", str("/opt/apps")};
  const Field rec{"recursive", boolean(false)};
  const Field latest{"show_latest", boolean(true)};
  struct Case {
    std::string_view what;
    Bytes bytes;
    // An empty vector is different from none: it means the list reads and its bookmark is empty.
    std::optional<std::vector<uint8_t>> bookmark;  // none: the list fails
  };
  // Among the Base64 cases, "QQ=" lacks one padding character. "QR==" is padded fully, but its two
  // letters carry 12 bits, 010000 and 010001, of which the first eight make the byte 0x41 and the
  // last four are 0001. The strict form requires those four to be zero, as in "QQ==".
  const Case cases[] = {
      {"base64 text", list_of({{path, rec, latest, {"bookmark", str("AQID")}}}), Bytes{1, 2, 3}},
      {"numbers, any width and sign",
       list_of({{{"bookmark",
                  [](pot::PotWriter& w) {
                    w.begin_sequence(3);
                    w.write_uint(1);
                    w.write_int(2);
                    w.write_uint(255);
                  }},
                 latest,
                 rec,
                 path}}),
       Bytes{1, 2, 255}},
      {"no bookmark", list_of({{path, rec, latest}}), Bytes{}},
      {"unknown keys skipped",
       list_of({{path, {"icon", ints({1})}, rec, latest}}, {{"version", str("2")}}), Bytes{}},
      {"no recursive", list_of({{path, latest}}), std::nullopt},
      {"recursive twice", list_of({{path, rec, rec, latest}}), std::nullopt},
      {"a number above 255", list_of({{path, rec, latest, {"bookmark", ints({1, 256})}}}),
       std::nullopt},
      {"a negative number", list_of({{path, rec, latest, {"bookmark", ints({-1})}}}), std::nullopt},
      {"bookmark ====", list_of({{path, rec, latest, {"bookmark", str("====")}}}), std::nullopt},
      {"bookmark QQ=", list_of({{path, rec, latest, {"bookmark", str("QQ=")}}}), std::nullopt},
      {"bookmark with trailing bits", list_of({{path, rec, latest, {"bookmark", str("QR==")}}}),
       std::nullopt},
      {"bookmark a bool", list_of({{path, rec, latest, {"bookmark", boolean(true)}}}),
       std::nullopt},
      {"recursive a text", list_of({{path, {"recursive", str("yes")}, latest}}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ExtraDirList::deserialize(c.bytes);
    if (!c.bookmark) {
      EXPECT_FALSE(got.has_value()) << c.what;
      continue;
    }
    // Asserted, not merely expected, since the lines below dereference the result and index its
    // first folder.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    ASSERT_EQ(got->dirs.size(), 1u) << c.what;
    EXPECT_EQ(got->dirs[0].bookmark, *c.bookmark) << c.what;
    EXPECT_EQ(got->dirs[0].path, "/opt/apps") << c.what;
    // The accepted cases store false, the opposite of the struct's default, so this shows the
    // value came from the input.
    EXPECT_FALSE(got->dirs[0].recursive) << c.what;
    // Written again, the unknown keys are gone and the bookmark is Base64.
    EXPECT_EQ(ExtraDirList::deserialize(got->serialize().value()).value(), *got) << c.what;
  }
  // The table above checks that such input fails; these checks pin the wording, which names the
  // two accepted forms or the absent key.
  auto neither =
      ExtraDirList::deserialize(list_of({{path, rec, latest, {"bookmark", boolean(1)}}}));
  EXPECT_EQ(neither.error().to_string(),
            "bookmark matched neither Base64 text nor a sequence of bytes");
  EXPECT_EQ(ExtraDirList::deserialize(list_of({{path, latest}})).error().to_string(),
            "missing field `recursive`");
  // Without "dirs" the list fails; with it twice too.
  pot::PotWriter w;
  // A map of no pairs is well formed, so the key loop runs zero times and the failure comes from
  // the check after it.
  w.begin_map(0);
  EXPECT_EQ(ExtraDirList::deserialize(std::move(w).finish()).error().to_string(),
            "missing field `dirs`");
}

TEST(CatalogRecordReading, DamagedIconRowsFail) {
  const Bytes good = IconCacheEntry{"/A.app", 7, {9}}.serialize().value();
  // Builds an otherwise valid row around the icon value a case supplies. The repeated path raises
  // the map count to 4, so the row is well formed and fails on the duplicate key itself.
  auto entry_with = [](auto&& webp_writer, bool twice_path = false) {
    pot::PotWriter w;
    w.begin_map(twice_path ? 4 : 3);
    w.write_symbol("app_path");
    w.write_str("/A.app");
    if (twice_path) w.write_symbol("app_path"), w.write_str("/B.app");
    w.write_symbol("icon_mtime");
    w.write_uint(7);
    w.write_symbol("webp");
    webp_writer(w);
    return std::move(w).finish();
  };
  const Bytes u8s = {1, 2};
  // The row ends with the icon's one element, a prefix and its byte 9; dropping the last byte
  // leaves the prefix without its value.
  Bytes cut(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes bad_header = good;
  // Changes a byte within the four-byte header, so the row is refused before its map is looked at.
  bad_header[1] = 'X';
  // Written by hand to claim elements that are not there. read_u8_sequence sizes its buffer from
  // the count, and 2^32 elements would mean 4 GiB, so the count has to be refused before that
  // allocation.
  Bytes huge_count = header() << Bytes{0xA3, 0xD0, 0x01} << "app_path" << Bytes{0xE6} << "/A.app"
                              << Bytes{0xD4, 0x01} << "icon_mtime" << Bytes{0x40, 0x00, 0xC8}
                              << "webp"
                              // a sequence of 2^32 elements: bit 4 and 2^32 >> 4 in LEB128
                              << Bytes{0x90, 0x80, 0x80, 0x80, 0x80, 0x01};
  pot::PotWriter seq;
  // An empty sequence is a complete value, so this input fails for its kind and not for being cut
  // short.
  seq.begin_sequence(0);
  struct Case {
    std::string_view what;
    Bytes bytes;
    std::string_view error;  // empty: any error
  };
  const Case cases[] = {
      {"cut", cut, "unexpected end of input"},
      {"trailing byte", trailing, "extra data at end of input"},
      {"damaged header", bad_header, "not a pot: invalid header"},
      {"not a map", std::move(seq).finish(), "expected map, got sequence"},
      {"webp as bytes", entry_with([&](pot::PotWriter& w) { w.write_bytes(u8s); }), ""},
      {"webp holding 300", entry_with([](pot::PotWriter& w) {
         w.begin_sequence(2);
         w.write_uint(1);
         w.write_uint(300);
       }),
       "integer out of range"},
      {"app_path twice", entry_with([](pot::PotWriter& w) { w.begin_sequence(0); }, true),
       "duplicate field `app_path`"},
      {"a count the input cannot hold", huge_count, ""},
  };
  for (const Case& c : cases) {
    auto got = IconCacheEntry::deserialize(c.bytes);
    // Asserted first because error() may be read only on a failed result.
    ASSERT_FALSE(got.has_value()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().to_string(), c.error) << c.what;
    }
  }
  // Keys in any order, unknown ones skipped.
  pot::PotWriter w;
  // The unknown key holds a nested map, so skipping it means passing over the inner pair too;
  // stopping early would make "k" the next key of the record. The time 70000 does not fit in two
  // bytes, which exercises a wider integer.
  w.begin_map(4);
  w.write_symbol("webp"), w.begin_sequence(1), w.write_uint(5);
  w.write_symbol("extra"), w.begin_map(1), w.write_symbol("k"), w.write_none();
  w.write_symbol("icon_mtime"), w.write_uint(70000);
  w.write_symbol("app_path"), w.write_str("/B.app");
  EXPECT_EQ(IconCacheEntry::deserialize(std::move(w).finish()).value(),
            (IconCacheEntry{"/B.app", 70000, {5}}));
}

TEST(CatalogRecordWriting, NonUtf8PathsAndForeignValuesAreRefused) {
  // The byte 0xFF cannot occur in valid UTF-8, so both record types must refuse this path when
  // writing.
  const std::string bad = "/opt/\xff";
  EXPECT_EQ((IconCacheEntry{bad, 0, {}}.serialize().error().message()),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ((ExtraDirList{{{bad, true, true, {}}}}.serialize().error().message()),
            "path contains invalid UTF-8 characters");

  const ExtraDirList list{{{"/a", true, true, {4}}}};
  const auto erased = orbdb::PottedTys::erase(list);
  const Bytes bytes = extra_dir_list_encode(erased).value();
  // The codec adds nothing around the record: its output equals a direct serialize().
  EXPECT_EQ(bytes, list.serialize().value());
  EXPECT_EQ(*orbdb::PottedTys::unerase<ExtraDirList>(extra_dir_list_decode(bytes).value()), list);
  EXPECT_EQ(unit_value_encode(erased).error().message(), "PottedTys type not match");
  const auto unit = orbdb::PottedTys::erase(SystemAppsUnit{});
  EXPECT_EQ(extra_dir_list_encode(unit).error().message(), "PottedTys type not match");
  EXPECT_TRUE(unit_value_decode(unit_value_encode(unit).value()).has_value());
  // The bytes of one type given to the other's decoder fail on kind, since a map is not a unit and
  // a unit is not a map.
  EXPECT_FALSE(unit_value_decode(bytes).has_value());
  EXPECT_FALSE(extra_dir_list_decode(unit_value_encode(unit).value()).has_value());
}

}  // namespace
}  // namespace tarnoli::system_apps
