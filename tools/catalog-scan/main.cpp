// catalog-scan [--lang TAG] [--desktop NAMES] [--argv ID | --open ID] ROOT...
// catalog-scan --db FILE --icons DIR [--size N] ROOT...
//
// Scans the roots in order, as one scan (an id met in an earlier root hides later files with
// it), and prints one line per record, then one per failure:
//   entry vim "Vim" [de=Vim, zh-CN=Vim] exec=/usr/bin/vim.basic icon=gvim flags=terminal,icon
//   failure /apps/Bad.app: Missing CFBundleIdentifier in Info.plist of /apps/Bad.app
// --lang sets the user's language (a tag or a locale name), --desktop $XDG_CURRENT_DESKTOP.
// --argv prints the argument vector of the record with that id as JSON; --open starts it and
// prints its pid.
// With --db, one run of the scan driver (the roots as its default roots, the icon rows in
// FILE): the extracted icons as PNGs in DIR, then "N apps, N extracted, N stale, N writes".
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tools/catalog-scan/driver_mode.h"

namespace as = tarnoli::system_apps::app_scanner;

namespace {

int usage() {
  std::fputs(
      "usage: catalog-scan [--lang TAG] [--desktop NAMES] [--argv ID | --open ID] ROOT...\n"
      "       catalog-scan --db FILE --icons DIR [--size N] ROOT...\n",
      stderr);
  return 2;
}

void set_var(as::AppEnv& env, std::string_view name, const std::string& value) {
  std::vector<std::string> kept = env.without({name});
  kept.push_back(fmt::format("{}={}", name, value));
  env.env = std::move(kept);
}

std::string flags_of(const as::ParsedBundle& b) {
  std::vector<std::string> f;
  if (b.hidden) f.emplace_back("hidden");
  if (b.terminal) f.emplace_back("terminal");
  if (b.has_icon) f.emplace_back("icon");
  return f.empty() ? "-" : fmt::format("{}", fmt::join(f, ","));
}

}  // namespace

int main(int argc, char** argv) {
  as::AppEnv env = as::AppEnv::from_process();
  std::vector<std::string> roots;
  std::string argv_id, open_id;
  DriverModeArgs driver;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--lang" && has_value) {
      set_var(env, "LANGUAGE", argv[++i]);
    } else if (a == "--desktop" && has_value) {
      set_var(env, "XDG_CURRENT_DESKTOP", argv[++i]);
    } else if (a == "--argv" && has_value) {
      argv_id = argv[++i];
    } else if (a == "--open" && has_value) {
      open_id = argv[++i];
    } else if (a == "--db" && has_value) {
      driver.db = argv[++i];
    } else if (a == "--icons" && has_value) {
      driver.icons = argv[++i];
    } else if (a == "--size" && has_value) {
      driver.size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      roots.emplace_back(a);
    }
  }
  if (roots.empty()) return usage();
  if (!driver.db.empty() || !driver.icons.empty()) {
    if (driver.db.empty() || driver.icons.empty()) return usage();
    driver.roots = roots;
    return run_driver_mode(driver);
  }

  as::ScanContext cx = as::ScanContext::from_env(env);
  as::ScanOutput out;
  for (const auto& r : roots) as::scan_dir(r, out, cx);

  const std::string& wanted = argv_id.empty() ? open_id : argv_id;
  if (!wanted.empty()) {
    for (const auto& b : out.bundles) {
      if (b.bundle_id != wanted) continue;
      if (!argv_id.empty()) {
        auto v = as::app_argv(b, env);
        if (!v) {
          std::fprintf(stderr, "catalog-scan: %s\n", v.error().message().c_str());
          return 1;
        }
        std::printf("%s\n", nlohmann::json(*v).dump().c_str());
        return 0;
      }
      auto pid = as::open_app(b, env);
      if (!pid) {
        std::fprintf(stderr, "catalog-scan: %s\n", pid.error().message().c_str());
        return 1;
      }
      std::printf("pid %d\n", static_cast<int>(*pid));
      return 0;
    }
    std::fprintf(stderr, "catalog-scan: no record with id %s\n", wanted.c_str());
    return 1;
  }

  for (const auto& b : out.bundles) {
    std::vector<std::string> names;
    for (const auto& [tag, name] : b.display_names.by_lang) names.push_back(tag + "=" + name);
    std::printf("%s %s \"%s\" [%s] exec=%s icon=%s flags=%s\n",
                b.kind == as::AppKind::DesktopEntry ? "entry" : "bundle", b.bundle_id.c_str(),
                b.display_names.base.c_str(), fmt::format("{}", fmt::join(names, ", ")).c_str(),
                b.exec_path.c_str(), b.icon.empty() ? b.icon_path.c_str() : b.icon.c_str(),
                flags_of(b).c_str());
  }
  for (const auto& [path, message] : out.failures) {
    std::printf("failure %s: %s\n", path.c_str(), message.c_str());
  }
  return 0;
}
