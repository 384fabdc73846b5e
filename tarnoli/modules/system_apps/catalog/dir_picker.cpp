/*
 * Asks for a folder through the file picker and packs its path and base64 bookmark token into one
 * JSON text. A call on the main thread, an absent or empty choice and a path that is not UTF-8 all
 * give the same "{}".
 */
#include "tarnoli/modules/system_apps/catalog/dir_picker.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "orbgui/app_utils/bookmark.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/services/file_picker.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"
#include "orblib/utils/base64/base64.h"

namespace tarnoli::system_apps {

namespace {
constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";
}

orblib::Future<std::string> pick_directory_json() {
  if (orbgui::is_main_thread()) {
    ORB_WARN("pick_directory_json called on the main thread; the chooser cannot run");
    co_return "{}";
  }
  auto rx = orbgui::file_picker_open_directory("Select");
  std::optional<std::optional<std::string>> got = co_await rx;
  if (!got || !*got || (*got)->empty()) co_return "{}";
  std::string path = std::move(**got);
  // The list stores UTF-8 paths only; such a folder could never be added.
  if (!orblib::utf8::is_valid(path)) {
    ORB_WARN("the chosen folder's path is not UTF-8");
    co_return "{}";
  }
  std::string b64;
  if (auto token = orbgui::make_bookmark(path)) b64 = orblib::base64::encode(*token);
  nlohmann::json j{{"path", std::move(path)}, {"bookmark_b64", std::move(b64)}};
  // dump() throws on a string that is not UTF-8, so the path check above has to stay ahead of it.
  co_return j.dump();
}

}  // namespace tarnoli::system_apps
