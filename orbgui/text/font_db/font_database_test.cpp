#include "orbgui/text/font_db/font_database.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "orbgui/test_support/font_fixture.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

namespace fs = std::filesystem;
using test_support::FontFixture;
using test_support::shared_font_fixture;

// A table of one family "F" with the given (weight, style, stretch) faces.
FontCacheFile family_of(std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> faces) {
  FontCacheFile t;
  for (size_t i = 0; i < faces.size(); ++i) {
    auto [w, s, st] = faces[i];
    t.faces.push_back({"/f/" + std::to_string(i), 0, {"F"}, w, s, st});
  }
  t.default_families.serif = "F";
  return t;
}

std::optional<uint32_t> query(const FontCacheFile& t, uint16_t w, uint8_t style, uint8_t stretch,
                              FamilyQuery fam = FamilyQuery::named("F")) {
  const FamilyIndex idx = FamilyIndex::build(t);
  auto hit = FontDatabase::query_face(t, idx, fam, w, style, stretch);
  if (!hit) return std::nullopt;
  return hit->number;
}

TEST(FontQuery, FollowsTheCssMatchingSteps) {
  struct Case {
    const char* what;
    std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> faces;
    uint16_t w;
    uint8_t style, stretch;
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"400 with 300/500: 500", {{300, 0, 5}, {500, 0, 5}}, 400, 0, 5, 1},
      {"450 with 300/500: lighter first", {{300, 0, 5}, {500, 0, 5}}, 450, 0, 5, 0},
      {"600 with 300/700: 700", {{300, 0, 5}, {700, 0, 5}}, 600, 0, 5, 1},
      {"800 with 300/700: 700", {{300, 0, 5}, {700, 0, 5}}, 800, 0, 5, 1},
      {"480 with 400/500: 500 exact first", {{400, 0, 5}, {480, 0, 5}}, 480, 0, 5, 1},
      {"470 with 400/600: 400", {{600, 0, 5}, {400, 0, 5}}, 470, 0, 5, 1},
      {"normal with italic/oblique: oblique", {{400, 1, 5}, {400, 2, 5}}, 400, 0, 5, 1},
      {"oblique with normal/italic: italic", {{400, 0, 5}, {400, 1, 5}}, 400, 2, 5, 1},
      {"italic with normal/oblique: oblique", {{400, 0, 5}, {400, 2, 5}}, 400, 1, 5, 1},
      {"style 9 counts as normal", {{400, 1, 5}, {400, 0, 5}}, 400, 9, 5, 1},
      {"stretch 5 with 3/7: 3", {{400, 0, 7}, {400, 0, 3}}, 400, 0, 5, 1},
      {"stretch 6 with 3/7: 7", {{400, 0, 3}, {400, 0, 7}}, 400, 0, 6, 1},
      {"stretch 2 with 3/7: wider 3", {{400, 0, 7}, {400, 0, 3}}, 400, 0, 2, 1},
      {"width before weight", {{400, 0, 3}, {700, 0, 5}}, 400, 0, 5, 1},
      {"ties: lowest face number", {{400, 0, 5}, {400, 0, 5}}, 400, 0, 5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(family_of(c.faces), c.w, c.style, c.stretch), c.want) << c.what;
  }
}

TEST(FontQuery, GenericKindsUseTheirDefaultFamilyByName) {
  FontCacheFile t = family_of({{400, 0, 5}});
  EXPECT_EQ(query(t, 400, 0, 5, FamilyQuery::of(FamilyQuery::Kind::Serif)), 0u);
  EXPECT_EQ(query(t, 400, 0, 5, FamilyQuery::of(FamilyQuery::Kind::SansSerif)), std::nullopt);
  t.default_families.serif.clear();
  EXPECT_EQ(query(t, 400, 0, 5, FamilyQuery::of(FamilyQuery::Kind::Serif)), std::nullopt);
  EXPECT_EQ(FontDatabase::family_name(t, FamilyQuery::of(FamilyQuery::Kind::Serif)), std::nullopt);
  EXPECT_EQ(query(t, 400, 0, 5, FamilyQuery::named("f")), std::nullopt);  // exact text
  EXPECT_EQ(query(t, 400, 0, 5, FamilyQuery::named("")), std::nullopt);
}

TEST(PathOrder, ComparesComponentByComponent) {
  EXPECT_TRUE(path_component_less("/a/b", "/a-b"));  // plain byte order says the opposite
  EXPECT_TRUE(path_component_less("/a/b", "/a/b/c"));
  EXPECT_FALSE(path_component_less("/b", "/a/z"));
  EXPECT_EQ(stat_time_ms(1, 999'999'999), 1999u);
  EXPECT_EQ(stat_time_ms(-5, 0), 0u);
}

// The shared fixture's table, built once for this process.
const FontCacheFile& fixture_table() {
  static const auto* t =
      new FontCacheFile(FontDatabase::build_from_system(shared_font_fixture().fc()));
  return *t;
}

std::string file_of(const CachedFace& f) {
  return fs::path(f.path).filename().string();
}

TEST(FontBuild, FixtureFacesFollowPathOrderWithTheirFacts) {
  const FontCacheFile& t = fixture_table();
  EXPECT_EQ(t.version, 3u);
  ASSERT_EQ(t.faces.size(), 17u);  // 16 files, the collection with two faces
  for (size_t i = 1; i < t.faces.size(); ++i) {
    EXPECT_FALSE(path_component_less(t.faces[i].path, t.faces[i - 1].path));
  }
  EXPECT_EQ(t.default_families, (DefaultFamilies{"DejaVu Serif", "DejaVu Sans", "DejaVu Sans Mono",
                                                 "Comic Sans MS", "Papyrus"}));
  auto find = [&](std::string_view file, uint32_t index = 0) -> const CachedFace& {
    for (const auto& f : t.faces) {
      if (file_of(f) == file && f.face_index == index) return f;
    }
    ADD_FAILURE() << file;
    return t.faces[0];
  };
  // Typographic family first; weight, style (italic by the italic bit) and width.
  EXPECT_EQ(find("DejaVuSans-ExtraLight.ttf").families[0], "DejaVu Sans");
  EXPECT_EQ(find("DejaVuSans-ExtraLight.ttf").weight, 200);
  EXPECT_EQ(find("DejaVuSans-BoldOblique.ttf").style, 1);
  EXPECT_EQ(find("DejaVuSansCondensed.ttf").stretch, 4);
  // The collection: two faces, English names first, one fingerprint.
  EXPECT_EQ(find("wqy-microhei.ttc", 0).families,
            (std::vector<std::string>{"WenQuanYi Micro Hei", "文泉驿微米黑", "文泉驛微米黑",
                                      "文泉驿微米黑", "文泉驛微米黑"}));
  EXPECT_EQ(find("wqy-microhei.ttc", 1).families[0], "WenQuanYi Micro Hei Mono");
  const auto n_wqy =
      std::count_if(t.file_fingerprints.begin(), t.file_fingerprints.end(),
                    [](const auto& fp) { return fp.path.ends_with("microhei.ttc"); });
  EXPECT_EQ(n_wqy, 1);
  EXPECT_EQ(t.file_fingerprints.size(), 16u);
  ASSERT_EQ(t.dir_fingerprints.size(), 1u);
  EXPECT_EQ(t.dir_fingerprints[0].path, shared_font_fixture().fonts_dir().string());
  for (const auto& fp : t.file_fingerprints) EXPECT_GT(fp.size, 0u) << fp.path;
}

TEST(FontBuild, ShuffledAndRepeatedPathsGiveTheSameFaceNumbers) {
  const FontCacheFile& t = fixture_table();
  auto paths = shared_font_fixture().font_paths();
  auto twice = paths;
  twice.insert(twice.end(), paths.begin(), paths.end());
  std::mt19937 rng(7);
  std::shuffle(twice.begin(), twice.end(), rng);
  const FontCacheFile again = FontDatabase::build_from_paths(twice, t.default_families);
  EXPECT_EQ(again.faces, t.faces);
  EXPECT_EQ(again.file_fingerprints, t.file_fingerprints);
}

TEST(FontBuild, QueriesOnDejaVuSans) {
  const FontCacheFile& t = fixture_table();
  const FamilyIndex idx = FamilyIndex::build(t);
  struct Case {
    uint16_t w;
    uint8_t style, stretch;
    const char* file;
  };
  const Case cases[] = {
      {400, 0, 5, "DejaVuSans.ttf"},
      {300, 0, 5, "DejaVuSans-ExtraLight.ttf"},
      {600, 0, 5, "DejaVuSans-Bold.ttf"},
      {400, 0, 3, "DejaVuSansCondensed.ttf"},
      {700, 0, 3, "DejaVuSansCondensed-Bold.ttf"},
      {400, 2, 5, "DejaVuSans-Oblique.ttf"},
      {700, 1, 5, "DejaVuSans-BoldOblique.ttf"},
      {900, 2, 4, "DejaVuSansCondensed-BoldOblique.ttf"},
  };
  for (const auto& c : cases) {
    auto hit = FontDatabase::query_face(t, idx, FamilyQuery::named("DejaVu Sans"), c.w, c.style,
                                        c.stretch);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(file_of(*hit->face), c.file) << c.w << " " << int(c.style) << " " << int(c.stretch);
    EXPECT_EQ(&t.faces[hit->number], hit->face);
  }
  auto sans =
      FontDatabase::query_face(t, idx, FamilyQuery::of(FamilyQuery::Kind::SansSerif), 400, 0, 5);
  ASSERT_TRUE(sans.has_value());
  EXPECT_EQ(file_of(*sans->face), "DejaVuSans.ttf");
}

TEST(FontBuild, DamagedFontFilesAreLoggedAndSkipped) {
  FontFixture fx(std::vector<std::string>{test_support::installed_font("DejaVuSans.ttf")});
  const fs::path dir = fx.root() / "bad";
  fs::create_directories(dir);
  auto write = [&](const char* name, std::vector<uint8_t> bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  std::vector<uint8_t> real;
  {
    std::ifstream in(test_support::installed_font("DejaVuSans.ttf"), std::ios::binary);
    real.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<uint8_t> random(4096);
  std::mt19937 rng(3);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  auto ttcf = [](uint32_t count, uint32_t offset) {
    std::vector<uint8_t> b = {'t', 't', 'c', 'f', 0, 1, 0, 0};
    for (uint32_t v : {count, offset}) {
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    b.resize(64, 0);
    return b;
  };
  const std::vector<std::string> bad = {
      write("empty.ttf", {}),
      write("truncated.ttf", std::vector<uint8_t>(real.begin(), real.begin() + 2000)),
      write("random.ttf", random),
      write("huge-count.ttc", ttcf(0x80000000u, 20)),
      write("offset-past-end.ttc", ttcf(1, 0x7FFFFFF0u)),
  };
  const std::string fifo = (dir / "fifo.ttf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dangling = (dir / "dangling.ttf").string();
  fs::create_symlink(dir / "nowhere.ttf", dangling);
  std::vector<std::string> paths = bad;
  paths.insert(paths.end(), {fifo, dir.string(), dangling, "/dev/zero", "/dev/null"});
  paths.push_back(fx.font_paths()[0]);
  paths.push_back(std::string("/tmp/not-utf8-\xFF.ttf"));

  FontCacheFile t;
  const std::string out =
      test_support::captured_stdout([&] { t = FontDatabase::build_from_paths(paths, {}); });
  ASSERT_EQ(t.faces.size(), 1u) << out;
  EXPECT_EQ(t.faces[0].families[0], "DejaVu Sans");
  EXPECT_EQ(t.file_fingerprints.size(), 1u);
  for (const char* msg :
       {"Failed to load font file (" /* empty, fifo, dir, dangling, devices */,
        "cause not a font file.", "Font path is not UTF-8, left out: /tmp/not-utf8-\\xFF.ttf"}) {
    EXPECT_THAT(out, testing::HasSubstr(msg));
  }
  for (const auto& p : {fifo, dangling, dir.string(), bad[0]}) {
    EXPECT_THAT(out, testing::HasSubstr("Failed to load font file (" + p + "): ")) << p;
  }
}

// ---- the cache file and the loaded slot ------------------------------------------------

struct CacheEnv {
  FontFixture fx{std::vector<std::string>{test_support::installed_font("DejaVuSans.ttf")}};
  int builds = 0;
  FontDbEnv env() {
    FontDbEnv e;
    e.cache_path = [p = fx.cache_file()] { return std::optional(p); };
    e.build = [this] {
      ++builds;
      return FontDatabase::build_from_paths(fx.font_paths(), {"", "DejaVu Sans", "", "", ""});
    };
    e.evict_when_idle = false;
    return e;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fx.root())) {
      if (e.path().string().ends_with(".tmp")) out.push_back(e.path().string());
    }
    return out;
  }
};

using orblib::test_support::count_of;

TEST(FontCache, FirstStartBuildsAndSavesSilentlyAndTheNextLoadReadsTheFile) {
  CacheEnv e;
  size_t faces = 0;
  std::string listed_out = test_support::captured_stdout([&] {
    auto db = FontDatabase::create(e.env());
    faces = db->use_cache().table().faces.size();
  });
  EXPECT_EQ(faces, 1u);
  EXPECT_EQ(e.builds, 1);
  EXPECT_TRUE(fs::exists(e.fx.cache_file()));
  EXPECT_EQ(fs::status(e.fx.cache_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(e.leftovers().empty());
  std::vector<uint32_t> listed;
  listed_out += test_support::captured_stdout([&] {
    auto db2 = FontDatabase::create(e.env());
    listed = db2->use_cache().index().by_name.at("DejaVu Sans");
  });
  EXPECT_EQ(listed_out, "");
  EXPECT_EQ(listed, std::vector<uint32_t>{0});
  EXPECT_EQ(e.builds, 1);
}

TEST(FontCache, DamagedOrOutdatedFilesAreReplacedWithOneWarning) {
  const FontCacheFile good = [] {
    CacheEnv e;
    return e.env().build();
  }();
  auto with = [&](auto edit) {
    FontCacheFile t = good;
    edit(t);
    return encode_font_cache(t);
  };
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    const char* warning;
  };
  std::vector<Case> cases;
  const auto full = encode_font_cache(good);
  for (size_t n : {size_t{0}, size_t{3}, size_t{4}, full.size() / 2, full.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(n),
                     {full.begin(), full.begin() + static_cast<long>(n)},
                     "Font cache corrupt, will rebuild"});
  }
  auto appended = full;
  appended.insert(appended.end(), {1, 2, 3});
  cases.push_back({"appended", appended, "Font cache corrupt, will rebuild"});
  cases.push_back({"version 2", with([](FontCacheFile& t) { t.version = 2; }),
                   "Font cache outdated, will rebuild"});
  cases.push_back({"random", std::vector<uint8_t>(100, 0xA5), "Font cache corrupt, will rebuild"});
  // Whole files written by hand, each bent in one place.
  enum Bend { kPlain, kRepeated, kMissing, kWrongKind, kWeight70000, kHugeCount };
  auto bent = [](Bend b) {
    orblib::pot::PotWriter w;
    w.begin_map(b == kMissing ? 4 : b == kRepeated ? 6 : 5);
    w.write_symbol("version");
    if (b == kWrongKind) {
      w.write_str("3");
    } else {
      w.write_uint(3);
    }
    w.write_symbol("faces");
    w.begin_sequence(b == kHugeCount ? uint64_t{1} << 40 : 1);
    w.begin_map(6);
    w.write_symbol("path"), w.write_str("/f.ttf");
    w.write_symbol("face_index"), w.write_uint(0);
    w.write_symbol("families"), w.begin_sequence(1), w.write_str("F");
    w.write_symbol("weight"), w.write_uint(b == kWeight70000 ? 70000 : 400);
    w.write_symbol("style"), w.write_uint(0);
    w.write_symbol("stretch"), w.write_uint(5);
    w.write_symbol("default_families"), w.begin_map(5);
    for (const char* k : {"serif", "sans_serif", "monospace", "cursive", "fantasy"}) {
      w.write_symbol(k), w.write_str("F");
    }
    w.write_symbol("file_fingerprints"), w.begin_sequence(0);
    if (b != kMissing) w.write_symbol("dir_fingerprints"), w.begin_sequence(0);
    if (b == kRepeated) w.write_symbol("version"), w.write_uint(3);
    return std::move(w).finish();
  };
  const std::pair<const char*, Bend> bends[] = {{"repeated key", kRepeated},
                                                {"missing key", kMissing},
                                                {"wrong kind", kWrongKind},
                                                {"weight 70000", kWeight70000},
                                                {"huge count", kHugeCount}};
  ASSERT_TRUE(decode_font_cache(bent(kPlain)).has_value());
  for (const auto& [what, b] : bends) {
    cases.push_back({what, bent(b), "Font cache corrupt, will rebuild"});
  }
  for (const auto& c : cases) {
    CacheEnv e;
    {
      std::ofstream out(e.fx.cache_file(), std::ios::binary);
      out.write(reinterpret_cast<const char*>(c.bytes.data()),
                static_cast<std::streamsize>(c.bytes.size()));
    }
    size_t faces = 0;
    const std::string out = test_support::captured_stdout([&] {
      auto db = FontDatabase::create(e.env());
      faces = db->use_cache().table().faces.size();
    });
    EXPECT_EQ(faces, 1u) << c.what;
    EXPECT_EQ(count_of(out, c.warning), 1u) << c.what << ": " << out;
    EXPECT_EQ(e.builds, 1) << c.what;
    // The file was replaced by the new table.
    std::ifstream in(e.fx.cache_file(), std::ios::binary);
    std::vector<uint8_t> now((std::istreambuf_iterator<char>(in)), {});
    auto decoded = decode_font_cache(now);
    ASSERT_TRUE(decoded.has_value()) << c.what;
    ASSERT_EQ(decoded->faces.size(), 1u) << c.what;
    EXPECT_EQ(decoded->faces[0].families, good.faces[0].families) << c.what;
  }
}

TEST(FontCache, AnUnwritableDirectoryRebuildsOnEveryFillAndLeavesNoTemporaryFile) {
  // Root writes into read-only directories, so a file in the directory's way stands in.
  CacheEnv e;
  const fs::path blocked = e.fx.root() / "blocked";
  std::ofstream(blocked) << "x";  // a file where the cache directory should be
  FontDbEnv env = e.env();
  env.cache_path = [blocked] { return std::optional(blocked / "font-cache.bin"); };
  auto db = FontDatabase::create(env);
  size_t first = 0;
  size_t second = 0;
  const std::string out = test_support::captured_stdout([&] {
    first = db->use_cache().table().faces.size();
    FontDatabase::evict_check(db->slot_for_test(), UINT64_MAX);  // dropped
    second = db->use_cache().table().faces.size();
  });
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(e.builds, 2);
  EXPECT_EQ(count_of(out, "Save font cache failed: Not a directory (os error 20)"), 2u) << out;
  EXPECT_TRUE(e.leftovers().empty());

  // No cache path at all: a build on every fill, without a message.
  env.cache_path = [] { return std::optional<fs::path>(); };
  auto db2 = FontDatabase::create(env);
  EXPECT_EQ(test_support::captured_stdout([&] { (void)db2->use_cache(); }), "");
}

// A hard link or a symbolic link planted at the cache's name, at each name the earlier saves
// used ("font-cache.bin.<pid>.<n>.tmp") and at 2,000 names of the present pattern: each save
// creates its temporary exclusively, so the files they point to are never written.
TEST(FontCache, LinksPlantedAtTheSaveNamesLeaveTheirFilesUnchanged) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& victim, const fs::path& at)> plant;
  };
  const Case cases[] = {
      {"hard link", [](const fs::path& v, const fs::path& at) { fs::create_hard_link(v, at); }},
      {"symbolic link", [](const fs::path& v, const fs::path& at) { fs::create_symlink(v, at); }},
  };
  const FontCacheFile table = [] {
    CacheEnv e;
    return e.env().build();
  }();
  std::mt19937 rng(44);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheEnv e;
    const fs::path victims = e.fx.root() / "victims";
    fs::create_directories(victims);
    const fs::path cache = e.fx.cache_file();
    std::vector<std::pair<fs::path, std::string>> planted;
    auto plant = [&](const fs::path& at) {
      const fs::path victim = victims / std::to_string(planted.size());
      const std::string content = "the user's file " + std::to_string(planted.size());
      std::ofstream(victim, std::ios::binary) << content;
      c.plant(victim, at);
      planted.emplace_back(victim, content);
    };
    plant(cache);
    for (int n = 0; n < 64; ++n) {
      plant(cache.string() + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
    }
    for (int n = 0; n < 2000; ++n) {
      std::string name = cache.string() + ".";
      for (int k = 0; k < 6; ++k) name += alphabet[rng() % alphabet.size()];
      plant(name + ".tmp");
    }
    for (int round = 0; round < 8; ++round) {
      const std::string out =
          test_support::captured_stdout([&] { font_cache::save_to(cache, table); });
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(fs::symlink_status(cache).type(), fs::file_type::regular);
    std::ifstream in(cache, std::ios::binary);
    std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(saved, encode_font_cache(table));
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& [victim, content] : planted) {
      std::ifstream v(victim, std::ios::binary);
      std::string now((std::istreambuf_iterator<char>(v)), {});
      ASSERT_EQ(now, content) << victim;
    }
    // The planted names stay; no temporary of the saves is left beside them.
    EXPECT_EQ(e.leftovers().size(), planted.size() - 1);
  }
}

TEST(FontCache, IdleEvictionIsAFunctionOfTheSlotAndTheClock) {
  FontDbSlot slot;
  EXPECT_FALSE(FontDatabase::evict_check(slot, 10'000));  // empty: the task ends
  slot.loaded = FontDbLoaded{};
  slot.last_used = 10'000;
  EXPECT_TRUE(FontDatabase::evict_check(slot, 12'000));  // a use 2 s ago keeps it
  EXPECT_TRUE(FontDatabase::evict_check(slot, 12'999));
  EXPECT_TRUE(FontDatabase::evict_check(slot, 5'000));  // the clock went back: idle 0
  EXPECT_TRUE(slot.loaded.has_value());
  EXPECT_FALSE(FontDatabase::evict_check(slot, 13'000));  // 3,000 ms: dropped
  EXPECT_FALSE(slot.loaded.has_value());

  // Through the database: a held lock is a use, and the next use reads the file again.
  CacheEnv e;
  auto db = FontDatabase::create(e.env());
  {
    auto c = db->use_cache();
    std::thread([&] { EXPECT_TRUE(db->evict_tick(UINT64_MAX)); }).join();
  }
  EXPECT_TRUE(db->loaded_for_test());
  EXPECT_FALSE(db->evict_tick(UINT64_MAX));
  EXPECT_FALSE(db->loaded_for_test());
  (void)db->use_cache();
  EXPECT_EQ(e.builds, 1);  // read from the file
}

}  // namespace
}  // namespace orbgui
