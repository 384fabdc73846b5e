// Fonts for the text tests, independent of the machine: chosen font files of Debian packages
// (scripts/deps/fonts.txt) symlinked into a fixture directory, with a private fonts.conf that
// lists only that directory, keeps fontconfig's cache beside it and aliases serif, sans-serif
// and monospace to DejaVu. The test main points FONTCONFIG_FILE at the shared fixture before
// any fontconfig call; tests that change the font set make fixtures of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orbgui/text/font_db/fc_env.h"
#include "orbgui/text/font_system.h"
#include "orbgui/text/layout/shaper.h"

namespace orbgui::test_support {

// What `body` writes to standard output (log lines); assertions after it report normally.
std::string captured_stdout(const std::function<void()>& body);

// The fixture's font files as installed (absolute paths).
const std::vector<std::string>& fixture_font_files();
// The installed path of one fixture file by its file name ("DejaVuSans.ttf").
std::string installed_font(std::string_view file_name);

// A fixture directory; removed with the value unless it is the shared one.
class FontFixture {
 public:
  // A fresh fixture in a new temporary directory holding links to `files`.
  explicit FontFixture(const std::vector<std::string>& files = fixture_font_files());
  FontFixture(FontFixture&&) = delete;
  ~FontFixture();

  const std::filesystem::path& root() const { return root_; }
  // The directory of the font links.
  std::filesystem::path fonts_dir() const { return root_ / "fonts"; }
  std::filesystem::path conf_file() const { return root_ / "fonts.conf"; }
  std::filesystem::path cache_file() const { return root_ / "font-cache.bin"; }
  FcSetup fc() const { return FcSetup{conf_file().string()}; }
  // The fixture's font paths (links), sorted.
  std::vector<std::string> font_paths() const;

 private:
  struct Shared {};
  FontFixture(Shared, std::filesystem::path root);
  friend const FontFixture& shared_font_fixture();
  std::filesystem::path root_;
  bool owned_ = true;
};

// The fixture shared by the tests of a process (and across processes of one user, so that
// fontconfig's cache of it stays valid); FONTCONFIG_FILE names its fonts.conf.
const FontFixture& shared_font_fixture();
void install_font_fixture_env();

// A font system over a fixture's fonts, with a cache file of its own, a fingerprint flag of
// its own, and counters in place of app event 24 and of the background rebuild (which runs
// at once, on the calling thread).
class TestFontSystem {
 public:
  explicit TestFontSystem(
      const FontFixture& fx,
      const FallbackFamilyTable* families = &FallbackFamilyTable::linux_default(),
      std::optional<std::filesystem::path> cache_file = std::nullopt);
  ~TestFontSystem();

  SharedFontSystem& shared() { return *shared_; }
  FontSystem::Lock::Guard lock() { return shared_->lock(); }
  // Waits until no fallback worker runs; false after the bound.
  bool wait_workers_idle();

  int fonts_changed() const { return fonts_changed_->load(); }
  int rebuilds() const { return rebuilds_->load(); }
  const std::filesystem::path& cache_file() const { return cache_file_; }

 private:
  std::filesystem::path temp_;
  std::filesystem::path cache_file_;
  std::shared_ptr<std::atomic<int>> fonts_changed_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> rebuilds_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> check_done_{false};
  std::shared_ptr<SharedFontSystem> shared_;
};

// Shapes with a test font system's real faces, under its lock for the call only.
class FixtureShaper final : public Shaper {
 public:
  explicit FixtureShaper(TestFontSystem& ts) : ts_(ts) {}
  TextShapedRes shape(const FontProperties& font, std::string_view text,
                      std::span<const uint8_t> levels, float font_size) override {
    auto fs = ts_.lock();
    return Font::resolve_runs(*fs, font, text, levels, font_size);
  }

 private:
  TestFontSystem& ts_;
};

}  // namespace orbgui::test_support
