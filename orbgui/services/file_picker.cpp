/*
 * Shows native file dialogs and hands the chosen path back through an answer slot. The public
 * functions fill a dbus::PortalRequest and pass it to start, which returns the receiver and has
 * pick run on the main thread, directly or as a main-queue job. pick tries the desktop portal over
 * a cached session bus and turns to zenity when there is no bus or no portal. zenity runs on a
 * detached thread, where a cancel, a failed launch and an unusable result all become the same
 * empty optional.
 */
#include "orbgui/services/file_picker.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "orbgui/platform/dbus/file_portal.h"
#include "orbgui/platform/main_queue.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

extern char** environ;

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::file_picker";

using Sender = AnswerSender<std::optional<std::string>>;

// Opens the bus on first use and keeps it for the thread. A failed open is not remembered, so the
// next dialog tries again.
std::shared_ptr<dbus::SessionBus> main_bus() {
  static thread_local std::shared_ptr<dbus::SessionBus> bus;
  if (!bus) {
    auto b = dbus::SessionBus::open();
    if (!b) return nullptr;
    bus = std::move(*b);
    bus->attach_to_main_loop();
  }
  return bus;
}

// Walks PATH by hand and skips empty entries: for "/usr/bin::/bin" it tests /usr/bin/zenity and
// /bin/zenity.
bool zenity_installed() {
  const char* path = getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir + "/zenity").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// zenity on a thread of its own: the dialog blocks until the user answers.
void run_zenity(std::vector<std::string> argv, Sender tx) {
  std::thread([argv = std::move(argv), tx = std::move(tx)]() mutable {
    int out[2];
    if (pipe(out) != 0) return tx.answer(std::nullopt);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child writes the chosen path to its stdout, which becomes the pipe's write end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // These pointers refer into argv's strings, which the closure owns, so argv must stay
    // unchanged until the spawn. The null ends the vector.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "zenity", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its own write end before reading, or read would never report end of
    // file.
    close(out[1]);
    std::string got;
    if (rc == 0) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = read(out[0], buf, sizeof buf)) > 0 && got.size() < 65536) {
        got.append(buf, static_cast<size_t>(n));
      }
    }
    close(out[0]);
    int status = 0;
    // Reaps the child so that it does not stay a zombie, and gets the exit status tested next.
    if (rc == 0) waitpid(pid, &status, 0);
    // zenity exits with a non-zero status when the user cancels, so a cancel and a failure share
    // this branch.
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return tx.answer(std::nullopt);
    while (!got.empty() && got.back() == '\n') got.pop_back();
    // Only an absolute path counts as a choice.
    if (got.empty() || got.front() != '/') return tx.answer(std::nullopt);
    tx.answer(std::move(got));
  }).detach();
}

void pick(dbus::PortalRequest req, Sender tx) {
  auto bus = main_bus();
  // Keeps its own copy of req, because the original is moved into the portal call below.
  auto fallback = [req](Sender tx) {
    if (!zenity_installed()) {
      ORB_WARN("no file chooser: neither the desktop portal nor zenity is available");
      return tx.answer(std::nullopt);
    }
    run_zenity(zenity_file_argv(req), std::move(tx));
  };
  if (!bus) return fallback(std::move(tx));
  // Both outcomes of the callback need the sender. Sharing it keeps the closure copyable and lets
  // the non-mutable lambda still move the sender out.
  auto shared = std::make_shared<Sender>(std::move(tx));
  dbus::portal_file_chooser(
      bus, std::move(req),
      [shared, fallback](dbus::PortalOutcome o, std::optional<std::string> path) {
        // Only a missing portal leads to zenity. Other outcomes, a cancel included, are answered
        // as they are, so the user is not shown a second dialog.
        if (o == dbus::PortalOutcome::NoPortal) return fallback(std::move(*shared));
        shared->answer(std::move(path));
      });
}

AnswerReceiver<std::optional<std::string>> start(dbus::PortalRequest req) {
  auto [tx, rx] = make_answer_slot<std::optional<std::string>>();
  if (is_main_thread()) {
    pick(std::move(req), std::move(tx));
  } else {
    MainQueue::post([req = std::move(req), tx = std::move(tx)]() mutable {
      pick(std::move(req), std::move(tx));
    });
  }
  // rx is a structured binding, which a plain return would not move from implicitly.
  return std::move(rx);
}

// Gives the window id in hex behind "x11:", so 0x1a00003 becomes "x11:1a00003"; 0 gives an empty
// string, meaning no parent.
std::string parent_of(uint32_t window) {
  return window == 0 ? std::string() : fmt::format("x11:{:x}", window);
}

}  // namespace

std::vector<std::string> zenity_file_argv(const dbus::PortalRequest& panel) {
  std::vector<std::string> argv{"zenity", "--file-selection"};
  if (!panel.title.empty()) {
    argv.push_back("--title");
    argv.push_back(panel.title);
  }
  if (panel.directory) argv.push_back("--directory");
  if (panel.save) argv.push_back("--save");
  std::string name = panel.file_name.value_or(std::string());
  if (panel.folder) {
    std::string dir = *panel.folder;
    // The slash keeps folder and name apart, and marks the path as a folder when no name follows.
    if (!dir.ends_with('/')) dir += '/';
    argv.push_back("--filename=" + dir + name);
  } else if (!name.empty()) {
    argv.push_back("--filename=" + name);
  }
  for (const dbus::PortalFilter& f : panel.filters) {
    // zenity splits the name from the patterns at the first '|'.
    std::string arg = "--file-filter=";
    for (char c : f.name) arg += c == '|' ? '/' : c;
    arg += " |";
    for (const std::string& e : f.extensions) arg += " *." + e;
    argv.push_back(std::move(arg));
  }
  return argv;
}

dbus::PortalRequest build_file_panel(const FilePanelRequest& request, bool save, uint32_t parent) {
  dbus::PortalRequest p;
  p.save = save;
  p.parent = parent_of(parent);
  if (request.title) p.title = *request.title;
  // D-Bus strings must be valid UTF-8, so a name in another encoding is left out and the panel
  // opens without it.
  if (request.file_name && orblib::utf8::is_valid(*request.file_name)) {
    p.file_name = *request.file_name;
  }
  p.folder = request.directory;
  for (const auto& f : request.filters) p.filters.push_back({f.name, f.extensions});
  return p;
}

AnswerReceiver<std::optional<std::string>> file_panel_show(dbus::PortalRequest panel) {
  return start(std::move(panel));
}

AnswerReceiver<std::optional<std::string>> file_picker_open(std::string_view title,
                                                            uint32_t parent) {
  dbus::PortalRequest req;
  req.title = std::string(title);
  req.parent = parent_of(parent);
  return start(std::move(req));
}

AnswerReceiver<std::optional<std::string>> file_picker_open_directory(std::string_view title,
                                                                      uint32_t parent) {
  dbus::PortalRequest req;
  req.title = std::string(title);
  req.parent = parent_of(parent);
  req.directory = true;
  return start(std::move(req));
}

AnswerReceiver<std::optional<std::string>> file_picker_save(
    std::string_view title, std::optional<std::string_view> file_name, uint32_t parent) {
  dbus::PortalRequest req;
  req.save = true;
  req.title = std::string(title);
  if (file_name) req.file_name = std::string(*file_name);
  req.parent = parent_of(parent);
  return start(std::move(req));
}

}  // namespace orbgui
