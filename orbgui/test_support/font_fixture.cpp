#include "orbgui/test_support/font_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "orblib/common/fatal.h"
#include "orblib/test_support/child_process.h"

namespace orbgui::test_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Oblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-BoldOblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf",
};

std::string conf_text(const fs::path& root) {
  std::string s =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n";
  s += "  <dir>" + (root / "fonts").string() + "</dir>\n";
  s += "  <cachedir>" + (root / "fc-cache").string() + "</cachedir>\n";
  for (auto [generic, family] :
       {std::pair{"serif", "DejaVu Serif"}, std::pair{"sans-serif", "DejaVu Sans"},
        std::pair{"monospace", "DejaVu Sans Mono"}}) {
    s += std::string("  <alias binding=\"same\"><family>") + generic + "</family><prefer><family>" +
         family + "</family></prefer></alias>\n";
  }
  s += "</fontconfig>\n";
  return s;
}

// Links and fonts.conf in `root`; the configuration names `conf_root` as the fixture's place.
void populate(const fs::path& root, const std::vector<std::string>& files,
              const fs::path& conf_root) {
  fs::create_directories(root / "fonts");
  for (const auto& f : files) {
    std::error_code ec;
    fs::create_symlink(f, root / "fonts" / fs::path(f).filename(), ec);
    ORB_ASSERT(!ec, "font fixture: cannot link {}: {}", f, ec.message());
  }
  std::ofstream(root / "fonts.conf") << conf_text(conf_root);
}

fs::path temp_base() {
  const char* t = std::getenv("TMPDIR");
  return fs::path(t != nullptr && t[0] == '/' ? t : "/tmp");
}

fs::path make_temp_dir(const char* prefix) {
  std::string tmpl = (temp_base() / (std::string(prefix) + "XXXXXX")).string();
  ORB_ASSERT(::mkdtemp(tmpl.data()) != nullptr, "font fixture: mkdtemp failed");
  return tmpl;
}

}  // namespace

std::string captured_stdout(const std::function<void()>& body) {
  orblib::test_support::StdoutCapture capture;
  body();
  return capture.take();
}

const std::vector<std::string>& fixture_font_files() {
  static const auto* files = [] {
    auto* v = new std::vector<std::string>();
    for (const char* f : kFiles) {
      ORB_ASSERT(fs::exists(f), "font fixture: {} is missing (scripts/install-deps)", f);
      v->emplace_back(f);
    }
    return v;
  }();
  return *files;
}

std::string installed_font(std::string_view file_name) {
  for (const auto& f : fixture_font_files()) {
    if (fs::path(f).filename() == file_name) return f;
  }
  ORB_FATAL("font fixture: no file {}", file_name);
}

FontFixture::FontFixture(const std::vector<std::string>& files)
    : root_(make_temp_dir("orbgui-fonts-")) {
  populate(root_, files, root_);
}

FontFixture::FontFixture(Shared, fs::path root) : root_(std::move(root)), owned_(false) {}

FontFixture::~FontFixture() {
  if (!owned_) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::string> FontFixture::font_paths() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fonts_dir())) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

const FontFixture& shared_font_fixture() {
  static const FontFixture* shared = [] {
    // One stable directory per user and file set: fontconfig's cache of it stays valid across
    // the test processes. Built aside and renamed into place, so racing processes agree.
    const fs::path root = temp_base() / ("orbgui-font-fixture-" + std::to_string(::getuid()) +
                                         "-v1-" + std::to_string(std::size(kFiles)));
    bool complete = fs::exists(root / "fonts.conf");
    for (const auto& f : fixture_font_files()) {
      complete = complete && fs::exists(root / "fonts" / fs::path(f).filename());
    }
    if (!complete) {
      std::error_code ec;
      fs::remove_all(root, ec);
      const fs::path tmp = make_temp_dir("orbgui-font-fixture-new-");
      populate(tmp, fixture_font_files(), root);
      fs::rename(tmp, root, ec);
      if (ec) fs::remove_all(tmp, ec);  // another process put its own in place first
    }
    return new FontFixture(FontFixture::Shared{}, root);
  }();
  return *shared;
}

TestFontSystem::TestFontSystem(const FontFixture& fx, const FallbackFamilyTable* families,
                               std::optional<fs::path> cache_file)
    : temp_(make_temp_dir("orbgui-fontsys-")),
      cache_file_(cache_file ? *cache_file : temp_ / "font-cache.bin") {
  FontSystemEnv env;
  env.fc = fx.fc();
  env.db.cache_path = [p = cache_file_] { return std::optional(p); };
  env.db.build = [fc = fx.fc()] { return FontDatabase::build_from_system(fc); };
  env.db.evict_when_idle = false;
  env.families = families;
  env.post_fonts_changed = [n = fonts_changed_] { ++*n; };
  env.fingerprint_check_done = &check_done_;
  env.start_rebuild = [n = rebuilds_, db = env.db] {
    ++*n;
    refresh_font_cache_of(db);  // at once, on the calling thread
  };
  shared_ = SharedFontSystem::init(std::move(env));
}

TestFontSystem::~TestFontSystem() {
  wait_workers_idle();
  std::error_code ec;
  fs::remove_all(temp_, ec);
}

bool TestFontSystem::wait_workers_idle() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shared_->pending().lock()->running) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void install_font_fixture_env() {
  ::setenv("FONTCONFIG_FILE", shared_font_fixture().conf_file().c_str(), 1);
}

}  // namespace orbgui::test_support
