// orb-fontdb: the font database of the application's cache directory, seen from the shell.
//
//   orb-fontdb dump                              every face, the generic families, the cache state
//   orb-fontdb query FAMILY WEIGHT STYLE STRETCH the best face (style 0/1/2, stretch 1..9)
//   orb-fontdb match SCRIPT [FAMILY]             fontconfig's match for a script (ISO 15924: Hani)
//   orb-fontdb fallback TEXT                     the groups of TEXT shaped in Sans at 16 px
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "orbgui/text/font_system.h"
#include "orbgui/utils/log_escape.h"

namespace {

using namespace orbgui;

int usage() {
  std::fputs(
      "usage: orb-fontdb dump\n"
      "       orb-fontdb query FAMILY WEIGHT STYLE STRETCH\n"
      "       orb-fontdb match SCRIPT [FAMILY]\n"
      "       orb-fontdb fallback TEXT\n",
      stderr);
  return 2;
}

std::atomic<int> g_builds{0};

FontDbEnv counting_env() {
  FontDbEnv env = FontDbEnv::system();
  env.build = [inner = env.build] {
    ++g_builds;
    return inner();
  };
  env.evict_when_idle = false;
  return env;
}

void print_cache_state() {
  auto path = font_cache::cache_path();
  const std::string where = path ? path->string() : std::string("(no cache directory)");
  if (g_builds > 0) {
    fmt::print("table: built from the installed fonts, saved to {}\n", where);
  } else {
    fmt::print("table: read from {}\n", where);
  }
}

FamilyQuery family_arg(const std::string& s) {
  if (s == "serif") return FamilyQuery::of(FamilyQuery::Kind::Serif);
  if (s == "sans-serif") return FamilyQuery::of(FamilyQuery::Kind::SansSerif);
  if (s == "monospace") return FamilyQuery::of(FamilyQuery::Kind::Monospace);
  if (s == "cursive") return FamilyQuery::of(FamilyQuery::Kind::Cursive);
  if (s == "fantasy") return FamilyQuery::of(FamilyQuery::Kind::Fantasy);
  return FamilyQuery::named(s);
}

std::string style_name(uint8_t s) {
  return s == 1 ? "italic" : s == 2 ? "oblique" : "normal";
}

void print_face(uint32_t n, const CachedFace& f) {
  std::string fams;
  for (const auto& name : f.families) fams += (fams.empty() ? "" : ", ") + escape_for_log(name);
  fmt::print("{:5} {} #{} [{}] weight {} {} stretch {}\n", n, escape_for_log(f.path), f.face_index,
             fams, f.weight, style_name(f.style), f.stretch);
}

int dump() {
  auto db = FontDatabase::create(counting_env());
  auto cache = db->use_cache();
  const FontCacheFile& t = cache.table();
  for (uint32_t i = 0; i < t.faces.size(); ++i) print_face(i, t.faces[i]);
  const auto& d = t.default_families;
  fmt::print("generic: serif={} sans-serif={} monospace={} cursive={} fantasy={}\n", d.serif,
             d.sans_serif, d.monospace, d.cursive, d.fantasy);
  fmt::print("{} faces, {} font files, {} directories\n", t.faces.size(),
             t.file_fingerprints.size(), t.dir_fingerprints.size());
  const bool changed = fingerprints_changed(t.file_fingerprints, t.dir_fingerprints);
  print_cache_state();
  fmt::print("fonts changed since: {}\n", changed ? "yes" : "no");
  return 0;
}

int query(char** argv) {
  const std::string family = argv[0];
  const auto weight = static_cast<uint16_t>(std::stoul(argv[1]));
  const auto style = static_cast<uint8_t>(std::stoul(argv[2]));
  const auto stretch = static_cast<uint8_t>(std::stoul(argv[3]));
  auto db = FontDatabase::create(counting_env());
  auto cache = db->use_cache();
  auto hit = FontDatabase::query_face(cache.table(), cache.index(), family_arg(family), weight,
                                      style, stretch);
  if (!hit) {
    fmt::print("no face\n");
    return 1;
  }
  print_face(hit->number, *hit->face);
  return 0;
}

std::shared_ptr<SharedFontSystem> font_system(std::atomic<int>& changed) {
  FontSystemEnv env;
  env.db = counting_env();
  env.post_fonts_changed = [&changed] { ++changed; };
  return SharedFontSystem::init(std::move(env));
}

int match(int argc, char** argv) {
  const int code = u_getPropertyValueEnum(UCHAR_SCRIPT, argv[0]);
  if (code < 0) {
    fmt::print(stderr, "unknown script {}\n", argv[0]);
    return 2;
  }
  std::atomic<int> changed{0};
  auto shared = font_system(changed);
  auto fs = shared->lock();
  FontQuery q;
  q.language = fs->locale;
  q.script = static_cast<uint8_t>(code);
  std::optional<std::string_view> family;
  if (argc > 1) family = argv[1];
  const auto tag = language_tag_for_script(q.script, q.language);
  auto id = NativeFont::coretext_fallback_for_lang(*fs, family, q);
  fmt::print("language {} (fontconfig {})\n", tag, fc_language(tag));
  if (!id) {
    fmt::print("no match\n");
    return 1;
  }
  auto src = NativeFont::source_of_id(*fs, *id);
  fmt::print("{} #{}\n", escape_for_log(src->first.path), src->second);
  return 0;
}

void print_groups(const TextShapedRes& r) {
  for (const auto& g : r.groups) {
    fmt::print("  {:24} bytes {}..{} glyphs {} width {:.2f}{}\n",
               g.font ? escape_for_log(g.font->v->family()) : std::string("(placeholder)"),
               g.cluster, g.cluster + g.str_len, g.pos_list.size(), g.meta.total_width,
               g.meta.colored ? " colour" : "");
  }
}

int fallback(char** argv) {
  const std::string text = argv[0];
  std::atomic<int> changed{0};
  auto shared = font_system(changed);
  const std::vector<uint8_t> levels(text.size(), 0);
  auto shape = [&] {
    auto fs = shared->lock();
    return Font::resolve_runs(*fs, FontProperties{}, text, levels, 16.0f);
  };
  fmt::print("shaped:\n");
  print_groups(shape());
  if (shared->workers_started() > 0) {
    while (shared->pending().lock()->running)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the event follows the loop
    fmt::print("after the fallback worker ({}):\n",
               changed > 0 ? "fonts changed" : "nothing found");
    print_groups(shape());
  }
  print_cache_state();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "dump" && argc == 2) return dump();
  if (cmd == "query" && argc == 6) return query(argv + 2);
  if (cmd == "match" && (argc == 3 || argc == 4)) return match(argc - 2, argv + 2);
  if (cmd == "fallback" && argc == 3) return fallback(argv + 2);
  return usage();
}
