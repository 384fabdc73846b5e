// Preference saves and translations against their floors, one run, plain output (use a
// Release build):
//  (a) AppPrefs::save of one changed key in a 20-key file beside one fsync'd 4 KiB write on
//      the same file system (the atomic replace syncs the file and the directory);
//  (b) TrTemplates rebuild of the framework's resource with a launcher-sized one, and a
//      translation of a two-placeholder key beside fmt::format of the same template.
//
//   build/release/bench/prefs_i18n_bench [--quick]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/app_utils/app_prefs.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "tools/i18n-pack/i18n_pack.h"

namespace {

using namespace orbgui;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void bench_save(int rounds, const fs::path& dir) {
  {
    auto p = AppPrefs<UiPrefsKey>::load();
    for (uint8_t k = 10; k < 30; ++k) p.set(static_cast<UiPrefsKey>(k), std::string(40, 'v'));
    if (!p.save()) std::abort();
  }
  std::vector<double> save, floor;
  const std::string block(4096, 'x');
  const fs::path plain = dir / "floor.bin";
  for (int i = 0; i < rounds; ++i) {
    save.push_back(time_us([&] {
      auto p = AppPrefs<UiPrefsKey>::load();
      p.set(static_cast<UiPrefsKey>(10), std::to_string(i));
      if (!p.save()) std::abort();
    }));
    floor.push_back(time_us([&] {
      int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, block.data(), block.size()) != 4096 || ::fsync(fd) != 0)
        std::abort();
      ::close(fd);
    }));
  }
  const double s = median(save), f = median(floor);
  fmt::print("(a) save of one changed key in a 20-key file: median {:.0f} us\n", s);
  fmt::print("    fsync'd 4 KiB write, same file system:     median {:.0f} us\n", f);
  fmt::print("    ratio {:.2f} (target <= 2.5)\n", s / f);
}

std::vector<uint8_t> launcher_sized_resource() {
  std::string en = "{", zh = "{";
  for (uint32_t k = 72; k < 150; ++k) {
    const char* sep = k == 72 ? "" : ",";
    en += fmt::format("{}\"{}\":\"Launcher text number {} with {{}} a value\"", sep, k, k);
    zh += fmt::format("{}\"{}\":\"启动器文本 {} 含 {{}} 一个值\"", sep, k, k);
  }
  en += "}";
  zh += "}";
  auto blob = i18n_pack::pack({{"zh-CN", zh}, {"en-US", en}}, {72, 149});
  if (!blob) std::abort();
  return *blob;
}

void bench_i18n(int rounds) {
  static const std::vector<uint8_t> launcher = launcher_sized_resource();
  TrTemplates::RebuildInputs in;
  in.resources = {launcher, framework_tr_resource()};
  std::vector<double> rebuild_en, rebuild_zh;
  std::shared_ptr<const TrTemplates> store;
  for (int i = 0; i < rounds; ++i) {
    in.chain = {"fr-CA", "en-US"};
    rebuild_en.push_back(time_us([&] { store = TrTemplates::build_store(in); }));
    in.chain = {"zh-Hans-CN", "en-US"};
    rebuild_zh.push_back(time_us([&] { store = TrTemplates::build_store(in); }));
  }
  fmt::print("(b) rebuild, framework + launcher-sized resources (156 keys):\n");
  fmt::print("    chain [fr-CA, en-US]:      median {:.1f} us (target <= 1000)\n",
             median(rebuild_en));
  fmt::print("    chain [zh-Hans-CN, en-US]: median {:.1f} us (target <= 1000)\n",
             median(rebuild_zh));

  in.chain = {"en-US"};
  store = TrTemplates::build_store(in);
  const std::string a = "disk full", b = "no space left on device";
  const std::string tpl = "Error: {}, reason: {}";
  constexpr int kInner = 20000;
  std::vector<double> tr, fm;
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    tr.push_back(
        time_us([&] {
          for (int j = 0; j < kInner; ++j) {
            sink += store->translate(LcText{23, {LcArg::string(a), LcArg::string(b)}}).size();
          }
        }) *
        1000 / kInner);
    fm.push_back(time_us([&] {
                   for (int j = 0; j < kInner; ++j) {
                     std::string x = a, y = b;  // the same two owned copies the LcText carries
                     sink += fmt::format(fmt::runtime(tpl), x, y).size();
                   }
                 }) *
                 1000 / kInner);
  }
  fmt::print("    translate of key 23 (two values): median {:.0f} ns\n", median(tr));
  fmt::print("    fmt::format of the same template:  median {:.0f} ns\n", median(fm));
  fmt::print("    ratio {:.2f} (target <= 1.5)   [{}]\n", median(tr) / median(fm), sink % 10);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  std::string tmpl = (fs::current_path() / "prefs_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", tmpl.c_str(), 1);
  fmt::print("data directory {} (the current directory's file system)\n", tmpl);
  bench_save(quick ? 10 : 60, fs::path(tmpl) / app_dir_name());
  bench_i18n(quick ? 5 : 40);
  fs::remove_all(tmpl);
  return 0;
}
