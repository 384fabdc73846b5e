/*
 * Supplies the non-template helpers the list template calls to start a load on a blocking thread
 * and to write its log lines.
 */
#include "orbgui/ui/ui_widgets/min_height_lazy_list.h"

#include "orblib/macros/logger.h"
#include "orblib/task/task.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_widgets::lazy_lists::min_height_lazy_list";
}

void lazy_list_spawn_load(std::function<void()> job) {
  // Nothing waits for the job; its batch reaches the list through the shared load cache.
  orblib::task::spawn_blocking(std::move(job)).detach();
}

void lazy_list_log_load_failure(const std::string& error) {
  ORB_WARN("Lazy list load failed: {}", error);
}

void lazy_list_log_load(size_t start, size_t count) {
  ORB_DEBUG("load {} rows from {}", count, start);
}

void lazy_list_log_build(size_t first, size_t count) {
  ORB_DEBUG("build {} rows from {}", count, first);
}

}  // namespace orbgui
