#include "orbgui/text/font_db/font_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <unordered_set>

#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/text/font_db/face_facts.h"
#include "orbgui/text/font_db/mapped_file.h"
#include "orbgui/utils/log_escape.h"
#include "orblib/common/fatal.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"
#include "orblib/task/future.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "orblib/time/timestamp.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::text::font_db::font_cache";
constexpr uint64_t kIdleDropMs = 3000;
// A cache file larger than this is not ours: 5,000 faces take about 1 MB.
constexpr size_t kMaxCacheFileBytes = 64u << 20;

std::optional<std::vector<uint8_t>> read_cache_file(const std::filesystem::path& path,
                                                    bool& too_large) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxCacheFileBytes) {
      too_large = true;
    } else {
      std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
      size_t got = 0;
      for (;;) {
        if (got == bytes.size()) bytes.resize(got + 4096);  // the file may have grown
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n == 0) {
            bytes.resize(got);
            out = std::move(bytes);
          }
          break;
        }
        got += static_cast<size_t>(n);
        if (got > kMaxCacheFileBytes) {
          too_large = true;
          break;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

orblib::Future<void> eviction_task(std::shared_ptr<FontDatabase> db) {
  for (;;) {
    auto nap = orblib::task::sleep_for(std::chrono::seconds(3));
    co_await nap;
    if (!db->evict_tick(orblib::timestamp_ms_now())) co_return;
  }
}

uint64_t file_mtime_ms(const struct stat& st) {
  return stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back("/");
    i = 1;
  }
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Style preference order for a wanted style.
std::array<uint8_t, 3> style_order(uint8_t wanted) {
  if (wanted == kFaceStyleItalic) return {kFaceStyleItalic, kFaceStyleOblique, kFaceStyleNormal};
  if (wanted == kFaceStyleOblique) return {kFaceStyleOblique, kFaceStyleItalic, kFaceStyleNormal};
  return {kFaceStyleNormal, kFaceStyleOblique, kFaceStyleItalic};
}

uint8_t face_style(uint8_t s) {
  return s == kFaceStyleItalic || s == kFaceStyleOblique ? s : kFaceStyleNormal;
}

}  // namespace

uint64_t stat_time_ms(int64_t sec, int64_t nsec) {
  if (sec < 0) return 0;
  return static_cast<uint64_t>(sec) * 1000 + static_cast<uint64_t>(nsec) / 1'000'000;
}

bool path_component_less(std::string_view a, std::string_view b) {
  const auto ca = components(a);
  const auto cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

FontDbEnv FontDbEnv::system(FcSetup fc) {
  FontDbEnv env;
  env.cache_path = [] { return font_cache::cache_path(); };
  env.build = [fc = std::move(fc)] { return FontDatabase::build_from_system(fc); };
  return env;
}

std::shared_ptr<FontDatabase> FontDatabase::create(FontDbEnv env) {
  std::shared_ptr<FontDatabase> db(new FontDatabase(std::move(env)));
  db->self_ = db;
  return db;
}

FontDatabase::CacheGuard FontDatabase::use_cache() {
  auto g = lock_.lock();
  if (!g->loaded) {
    fill(*g);
    if (env_.evict_when_idle) {
      // Detached: the task ends by itself once the slot is empty.
      if (auto self = self_.lock()) (void)orblib::task::spawn(eviction_task(std::move(self)));
    }
  }
  g->last_used = orblib::timestamp_ms_now();
  ORB_ASSERT(g->loaded.has_value(), "cache loaded by use_cache");
  return CacheGuard(std::move(g));
}

void FontDatabase::fill(FontDbSlot& slot) {
  const std::optional<std::filesystem::path> path =
      env_.cache_path ? env_.cache_path() : std::nullopt;
  std::optional<FontCacheFile> table;
  if (path) {
    bool too_large = false;
    auto bytes = read_cache_file(*path, too_large);
    if (bytes || too_large) {
      auto decoded = too_large ? orblib::pot::PotResult<FontCacheFile>(std::unexpected(
                                     orblib::pot::PotErr::of(orblib::pot::PotErr::Kind::TooLarge)))
                               : decode_font_cache(*bytes);
      if (!decoded) {
        ORB_WARN("Font cache corrupt, will rebuild");
        ::unlink(path->c_str());
      } else if (decoded->version != kFontCacheVersion) {
        ORB_WARN("Font cache outdated, will rebuild");
        ::unlink(path->c_str());
      } else {
        table = std::move(*decoded);
      }
    }
  }
  if (!table) {
    table = env_.build ? env_.build() : FontCacheFile{};
    font_cache::save_to(path, *table);
  }
  FamilyIndex index = FamilyIndex::build(*table);
  slot.loaded = FontDbLoaded{std::move(*table), std::move(index)};
  slot.last_used = orblib::timestamp_ms_now();
}

bool FontDatabase::evict_check(FontDbSlot& slot, uint64_t now_ms) {
  if (!slot.loaded) return false;
  const uint64_t idle = now_ms >= slot.last_used ? now_ms - slot.last_used : 0;
  if (idle >= kIdleDropMs) {
    slot.loaded.reset();
    return false;
  }
  return true;
}

bool FontDatabase::evict_tick(uint64_t now_ms) {
  // A database held right now is in use: nothing to drop, and the task's thread must not
  // wait behind a build that takes seconds.
  auto g = lock_.try_lock();
  if (!g.owns()) return true;
  return evict_check(*g, now_ms);
}

bool FontDatabase::loaded_for_test() {
  return lock_.lock()->loaded.has_value();
}

// ---- building -----------------------------------------------------------------------------

FontCacheFile FontDatabase::build_from_system(const FcSetup& fc) {
  DefaultFamilies defaults{"Times New Roman", "Arial", "Courier New", "Comic Sans MS", "Papyrus"};
  FcConfigPtr config = load_fc_config(fc);
  std::vector<std::string> paths = fc_list_files(config.get());
  // The generic families: the family that fontconfig's best match reports, when it loads.
  std::string* slots[] = {&defaults.serif, &defaults.sans_serif, &defaults.monospace};
  const char* generic[] = {"serif", "sans-serif", "monospace"};
  for (int k = 0; k < 3; ++k) {
    auto m = fc_match_family(config.get(), generic[k]);
    if (!m) continue;
    auto file = MappedFile::open(m->path);
    if (!file) continue;
    hb_blob_t* blob = borrowed_blob((*file)->bytes());
    hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(m->index));
    if (auto facts = read_face_facts(face)) *slots[k] = facts->families[0];
    hb_face_destroy(face);
    hb_blob_destroy(blob);
  }
  return build_from_paths(std::move(paths), std::move(defaults));
}

FontCacheFile FontDatabase::build_from_paths(std::vector<std::string> paths,
                                             DefaultFamilies defaults) {
  FontCacheFile table;
  table.default_families = std::move(defaults);
  {
    std::unordered_set<std::string> seen;
    std::erase_if(paths, [&](const std::string& p) { return !seen.insert(p).second; });
  }
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return path_component_less(a, b); });
  for (const auto& path : paths) {
    if (!orblib::utf8::is_valid(path)) {
      // Stored as text, such a path could never be opened again.
      ORB_WARN("Font path is not UTF-8, left out: {}", LogEscaped{path});
      continue;
    }
    auto file = MappedFile::open(path);
    if (!file) {
      ORB_ERROR("Failed to load font file ({}): {}", LogEscaped{path}, file.error());
      continue;
    }
    hb_blob_t* blob = borrowed_blob((*file)->bytes());
    const unsigned count = hb_face_count(blob);
    if (count == 0) {
      ORB_WARN("Failed to load a font face {} from '{}' cause {}.", 0, LogEscaped{path},
               "not a font file");
    }
    for (unsigned i = 0; i < count; ++i) {
      hb_face_t* face = hb_face_create(blob, i);
      auto facts = read_face_facts(face);
      hb_face_destroy(face);
      if (!facts) {
        ORB_WARN("Failed to load a font face {} from '{}' cause {}.", i, LogEscaped{path},
                 facts.error());
        continue;
      }
      table.faces.push_back(CachedFace{path, i, std::move(facts->families), facts->weight,
                                       facts->style, facts->stretch});
    }
    hb_blob_destroy(blob);
  }
  std::unordered_set<std::string_view> files;
  std::unordered_set<std::string> dirs;
  for (const auto& f : table.faces) {
    if (files.insert(f.path).second) {
      FileFingerprint fp{f.path, 0, 0};
      struct stat st {};
      if (::stat(f.path.c_str(), &st) == 0) {
        fp.mtime = file_mtime_ms(st);
        fp.size = static_cast<uint64_t>(st.st_size);
      }
      table.file_fingerprints.push_back(std::move(fp));
    }
    const size_t slash = f.path.rfind('/');
    if (slash == std::string::npos) continue;
    std::string dir = slash == 0 ? std::string("/") : f.path.substr(0, slash);
    if (!dirs.insert(dir).second) continue;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    table.dir_fingerprints.push_back(DirFingerprint{std::move(dir), file_mtime_ms(st)});
  }
  table.version = kFontCacheVersion;
  return table;
}

// ---- queries --------------------------------------------------------------------------

std::optional<std::string_view> FontDatabase::family_name(const FontCacheFile& table,
                                                          FamilyQuery q) {
  std::string_view name;
  const auto& d = table.default_families;
  switch (q.kind) {
    case FamilyQuery::Kind::Named:
      name = q.name;
      break;
    case FamilyQuery::Kind::Serif:
      name = d.serif;
      break;
    case FamilyQuery::Kind::SansSerif:
      name = d.sans_serif;
      break;
    case FamilyQuery::Kind::Cursive:
      name = d.cursive;
      break;
    case FamilyQuery::Kind::Fantasy:
      name = d.fantasy;
      break;
    case FamilyQuery::Kind::Monospace:
      name = d.monospace;
      break;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<FontDatabase::FaceHit> FontDatabase::query_face(const FontCacheFile& table,
                                                              const FamilyIndex& index,
                                                              FamilyQuery family, uint16_t weight,
                                                              uint8_t style, uint8_t stretch) {
  auto name = family_name(table, family);
  if (!name) return std::nullopt;
  auto it = index.by_name.find(*name);
  if (it == index.by_name.end() || it->second.empty()) return std::nullopt;
  // Each step keeps the candidates of one value; the passes below test those values in turn
  // instead of copying the list, so a query allocates nothing.
  const std::vector<uint32_t>& cand = it->second;
  const size_t n_faces = table.faces.size();
  auto face = [&](uint32_t n) -> const CachedFace& { return table.faces[n]; };

  // Width.
  bool exact = false;
  int below = -1;
  int above = 1000;
  bool any = false;
  for (uint32_t n : cand) {
    if (n >= n_faces) continue;  // an index of another table is not trusted blindly
    any = true;
    const int w = face(n).stretch;
    if (w == stretch) exact = true;
    if (w < stretch && w > below) below = w;
    if (w > stretch && w < above) above = w;
  }
  if (!any) return std::nullopt;
  int width = stretch;
  if (!exact) {
    if (stretch <= 5) {
      width = below >= 0 ? below : above;
    } else {
      width = above < 1000 ? above : below;
    }
  }
  auto width_ok = [&](uint32_t n) { return n < n_faces && face(n).stretch == width; };

  // Style.
  uint8_t chosen_style = kFaceStyleNormal;
  for (uint8_t s : style_order(face_style(style))) {
    if (std::any_of(cand.begin(), cand.end(),
                    [&](uint32_t n) { return width_ok(n) && face_style(face(n).style) == s; })) {
      chosen_style = s;
      break;
    }
  }
  auto style_ok = [&](uint32_t n) {
    return width_ok(n) && face_style(face(n).style) == chosen_style;
  };

  // Weight.
  bool has_exact = false;
  bool has_400 = false;
  bool has_500 = false;
  int lighter = -1;
  int heavier = 1 << 20;
  for (uint32_t n : cand) {
    if (!style_ok(n)) continue;
    const int w = face(n).weight;
    has_exact |= w == weight;
    has_400 |= w == 400;
    has_500 |= w == 500;
    if (w < weight && w > lighter) lighter = w;
    if (w > weight && w < heavier) heavier = w;
  }
  int chosen;
  if (has_exact) {
    chosen = weight;
  } else if (weight >= 400 && weight < 450 && has_500) {
    chosen = 500;
  } else if (weight >= 450 && weight <= 500 && has_400) {
    chosen = 400;
  } else if (weight <= 500) {
    chosen = lighter >= 0 ? lighter : heavier;
  } else {
    chosen = heavier < (1 << 20) ? heavier : lighter;
  }
  for (uint32_t n : cand) {
    if (style_ok(n) && face(n).weight == chosen) return FaceHit{&face(n), n};
  }
  return std::nullopt;
}

// ---- the cache file -------------------------------------------------------------------

namespace font_cache {

std::optional<std::filesystem::path> cache_path() {
  auto dir = app_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / "font-cache.bin";
}

void save(const FontCacheFile& table) {
  save_to(cache_path(), table);
}

// The temporary is made with O_EXCL under a random name beside the cache: a file or link
// planted at any name the save could pick is never opened, so it cannot be overwritten.
void save_to(const std::optional<std::filesystem::path>& path, const FontCacheFile& table) {
  if (!path) return;
  if (path->has_parent_path()) (void)create_dirs_0700(path->parent_path());
  std::string tmp = path->string() + ".XXXXXX.tmp";
  const std::vector<uint8_t> bytes = encode_font_cache(table);
  int err = 0;
  const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    err = errno;
    tmp.clear();
  } else {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(w);
    }
    while (err == 0 && ::fsync(fd) != 0) {
      if (errno != EINTR) err = errno;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path->c_str()) != 0) err = errno;
  }
  if (err != 0) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    ORB_WARN("Save font cache failed: {}", os_error_text(err));
  }
}

}  // namespace font_cache

}  // namespace orbgui
