// The desktop portal's file chooser (org.freedesktop.portal.FileChooser) on the session
// bus, asynchronously: the request's Response signal answers. Response 0 gives the first
// URI as a local path; a cancel, a failure or a URI that is not a well-formed file URI give
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/platform/dbus/session_bus.h"

namespace orbgui::dbus {

enum class PortalOutcome : uint8_t { Chosen, Nothing, NoPortal };

// One entry of the chooser's filter list: a name and the extensions it shows ("png").
struct PortalFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct PortalRequest {
  bool save = false;
  std::string title;                     // empty: the chooser's own
  std::optional<std::string> file_name;  // SaveFile's proposed name
  std::string parent;                    // "x11:<window id in hex>" or empty
  bool directory = false;                // OpenFile chooses a folder
  std::vector<PortalFilter> filters;     // as globs "*.ext"
  std::optional<std::string> folder;     // the starting directory
};

// Starts the request; `done` runs on the bus's thread with the outcome and the path.
void portal_file_chooser(const std::shared_ptr<SessionBus>& bus, PortalRequest request,
                         std::function<void(PortalOutcome, std::optional<std::string>)> done);

// The local path of a "file://" URI (percent-decoded), or nothing for any other text.
std::optional<std::string> path_of_file_uri(std::string_view uri);

}  // namespace orbgui::dbus
