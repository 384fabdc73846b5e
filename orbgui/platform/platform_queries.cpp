#include "orbgui/platform/platform_queries.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "orbgui/platform/main_loop.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::platform_queries";

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::atomic<bool> g_dock_icon_visible{false};

struct IconState {
  std::optional<ApplicationIcon> icon;
  std::shared_ptr<std::move_only_function<void(const ApplicationIcon&)>> listener;
};
orblib::TinyLockRaw<IconState>& icon_state() {
  static auto* s = new orblib::TinyLockRaw<IconState>();
  return *s;
}

void notify_icon_listener() {
  auto g = icon_state().lock();
  auto listener = g->listener;
  std::optional<ApplicationIcon> icon = g->icon;
  g.unlock();
  if (listener && icon) (*listener)(*icon);
}

}  // namespace

bool is_main_thread() {
  return ::gettid() == ::getpid();
}

bool is_sandboxed_home(std::string_view home) {
  return home.find("/Library/Containers/") != std::string_view::npos;
}

bool is_sandboxed() {
  static const bool answer = is_sandboxed_home(home_dir());
  return answer;
}

bool is_app_bundle() {
  return is_sandboxed();
}

void set_dock_icon_visible(bool visible) {
  g_dock_icon_visible.store(visible, std::memory_order_release);
}

bool dock_icon_visible() {
  return g_dock_icon_visible.load(std::memory_order_acquire);
}

void set_application_icon(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  const uint64_t want = uint64_t{width} * uint64_t{height} * 4;
  if (width == 0 || height == 0 || rgba.size() != want) {
    ORB_WARN("Application icon refused: {} bytes for {}x{} pixels", rgba.size(), width, height);
    return;
  }
  icon_state().lock()->icon = ApplicationIcon{{rgba.begin(), rgba.end()}, width, height};
  if (is_main_thread()) {
    notify_icon_listener();
  } else if (MainLoop* loop = MainLoop::process_loop()) {
    loop->post_job([] { notify_icon_listener(); });
  }
}

std::optional<ApplicationIcon> application_icon() {
  return icon_state().lock()->icon;
}

void set_application_icon_listener(std::move_only_function<void(const ApplicationIcon&)> listener) {
  auto l =
      std::make_shared<std::move_only_function<void(const ApplicationIcon&)>>(std::move(listener));
  // The one replaced goes outside the lock.
  std::swap(icon_state().lock()->listener, l);
}

}  // namespace orbgui
