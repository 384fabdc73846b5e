#include "orbgui/text/font_db/font_cache_file.h"

#include <gtest/gtest.h>

#include <functional>

namespace orbgui {
namespace {

using orblib::pot::PotWriter;

FontCacheFile sample_table() {
  FontCacheFile t;
  t.faces.push_back({"/f/a.ttf", 0, {"Alpha", "Alpha"}, 400, 0, 5});
  t.faces.push_back({"/f/b.ttc", 1, {"Beta", "ベータ"}, 700, 2, 3});
  t.default_families = {"S", "SS", "M", "C", "F"};
  t.file_fingerprints = {{"/f/a.ttf", 1700000000123, 42}, {"/f/b.ttc", 0, 0}};
  t.dir_fingerprints = {{"/f", 1700000000000}};
  return t;
}

void face_fields(PotWriter& w, std::function<void(PotWriter&)> weight) {
  w.write_symbol("path"), w.write_str("/f/a.ttf");
  w.write_symbol("face_index"), w.write_uint(0);
  w.write_symbol("families"), w.begin_sequence(1), w.write_str("Alpha");
  w.write_symbol("weight"), weight(w);
  w.write_symbol("style"), w.write_uint(0);
  w.write_symbol("stretch"), w.write_uint(5);
}

// A file whose single face is written by `face` (a whole map, entry count included).
std::vector<uint8_t> file_with_face(const std::function<void(PotWriter&)>& face,
                                    uint64_t face_count = 1) {
  PotWriter w;
  w.begin_map(5);
  w.write_symbol("version"), w.write_uint(3);
  w.write_symbol("faces"), w.begin_sequence(face_count);
  face(w);
  w.write_symbol("default_families"), w.begin_map(5);
  for (const char* k : {"serif", "sans_serif", "monospace", "cursive", "fantasy"}) {
    w.write_symbol(k), w.write_str("X");
  }
  w.write_symbol("file_fingerprints"), w.begin_sequence(0);
  w.write_symbol("dir_fingerprints"), w.begin_sequence(0);
  return std::move(w).finish();
}

TEST(FontCacheFile, RoundTripsAndReadsKeysInAnyOrderSkippingUnknownOnes) {
  const FontCacheFile t = sample_table();
  auto back = decode_font_cache(encode_font_cache(t));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, t);

  // Reordered keys and an extra key (with a nested value) in a face still decode.
  auto bytes = file_with_face([](PotWriter& w) {
    w.begin_map(7);
    w.write_symbol("stretch"), w.write_uint(7);
    w.write_symbol("extra"), w.begin_map(1), w.write_symbol("x"), w.begin_sequence(2),
        w.write_uint(1), w.write_str("y");
    w.write_symbol("style"), w.write_uint(1);
    w.write_symbol("weight"), w.write_uint(300);
    w.write_symbol("families"), w.begin_sequence(1), w.write_str("Alpha");
    w.write_symbol("face_index"), w.write_uint(2);
    w.write_symbol("path"), w.write_str("/f/a.ttf");
  });
  auto got = decode_font_cache(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->faces.size(), 1u);
  EXPECT_EQ(got->faces[0], (CachedFace{"/f/a.ttf", 2, {"Alpha"}, 300, 1, 7}));
}

TEST(FontCacheFile, DamagedContentFailsTheWholeFile) {
  auto plain = [](PotWriter& w) {
    w.begin_map(6);
    face_fields(w, [](PotWriter& x) { x.write_uint(400); });
  };
  ASSERT_TRUE(decode_font_cache(file_with_face(plain)).has_value());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"repeated key", file_with_face([](PotWriter& w) {
         w.begin_map(7);
         face_fields(w, [](PotWriter& x) { x.write_uint(400); });
         w.write_symbol("style"), w.write_uint(1);
       })},
      {"missing key", file_with_face([](PotWriter& w) {
         w.begin_map(5);
         w.write_symbol("path"), w.write_str("/f/a.ttf");
         w.write_symbol("face_index"), w.write_uint(0);
         w.write_symbol("families"), w.begin_sequence(0);
         w.write_symbol("weight"), w.write_uint(400);
         w.write_symbol("style"), w.write_uint(0);
       })},
      {"wrong kind", file_with_face([](PotWriter& w) {
         w.begin_map(6);
         face_fields(w, [](PotWriter& x) { x.write_str("400"); });
       })},
      {"weight 70000", file_with_face([](PotWriter& w) {
         w.begin_map(6);
         face_fields(w, [](PotWriter& x) { x.write_uint(70000); });
       })},
      {"negative weight", file_with_face([](PotWriter& w) {
         w.begin_map(6);
         face_fields(w, [](PotWriter& x) { x.write_int(-1); });
       })},
      {"huge face count", file_with_face(plain, uint64_t{1} << 40)},
      {"text key", file_with_face([](PotWriter& w) {
         w.begin_map(6);
         w.write_str("path"), w.write_str("/f/a.ttf");
         w.write_symbol("face_index"), w.write_uint(0);
         w.write_symbol("families"), w.begin_sequence(0);
         w.write_symbol("weight"), w.write_uint(400);
         w.write_symbol("style"), w.write_uint(0);
         w.write_symbol("stretch"), w.write_uint(5);
       })},
  };
  auto appended = encode_font_cache(sample_table());
  appended.push_back(0);
  cases.push_back({"appended byte", appended});
  auto bad_utf8 = file_with_face([](PotWriter& w) {
    w.begin_map(6);
    w.write_symbol("path"), w.write_bytes(std::vector<uint8_t>{0x2F, 0xFF});
    w.write_symbol("face_index"), w.write_uint(0);
    w.write_symbol("families"), w.begin_sequence(0);
    w.write_symbol("weight"), w.write_uint(400);
    w.write_symbol("style"), w.write_uint(0);
    w.write_symbol("stretch"), w.write_uint(5);
  });
  cases.push_back({"path not UTF-8", bad_utf8});
  cases.push_back({"no header", {0x85, 0x00}});
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_font_cache(c.bytes).has_value()) << c.what;
  }
}

TEST(FontCacheFile, EveryCutAndEveryFlippedByteDecodesOrFailsCleanly) {
  const auto bytes = encode_font_cache(sample_table());
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decode_font_cache(std::span(bytes).first(n)).has_value()) << "cut at " << n;
  }
  // A flip may leave a valid file (a changed letter); it never crashes or over-reads (ASan).
  size_t failed = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      auto b = bytes;
      b[i] ^= bit;
      failed += decode_font_cache(b).has_value() ? 0 : 1;
    }
  }
  EXPECT_GT(failed, bytes.size() / 4);
}

TEST(FamilyIndex, ListsFacesInOrderAndARepeatedNameTwice) {
  const FamilyIndex idx = FamilyIndex::build(sample_table());
  EXPECT_EQ(idx.by_name.at("Alpha"), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(idx.by_name.at("ベータ"), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(idx.by_name.contains("alpha"));
}

}  // namespace
}  // namespace orbgui
