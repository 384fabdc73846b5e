// The module's X connections: opened lazily from $DISPLAY, the atoms it reads interned once,
// and property reads that always carry a length cap.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hostwin {

enum Atom : size_t {
  kUtf8String,
  kCompoundText,
  kNetSupportingWmCheck,
  kNetClientList,
  kNetClientListStacking,
  kNetCurrentDesktop,
  kNetActiveWindow,
  kNetWmName,
  kNetWmPid,
  kNetWmDesktop,
  kNetWmState,
  kNetWmStateHidden,
  kNetWmStateSkipTaskbar,
  kNetWmStateSkipPager,
  kNetWmWindowType,
  kNetWmIcon,
  kWmClientMachine,
  kTypeFirst,  // the window types, kTypeFirst..kTypeLast in this order
  kTypeNormal = kTypeFirst,
  kTypeDialog,
  kTypeDesktop,
  kTypeDock,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeSplash,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeNotification,
  kTypeCombo,
  kTypeDnd,
  kTypeLast = kTypeDnd,
  kHostwinTime,
  kAtomCount
};

struct FreeDeleter {
  void operator()(void* p) const;
};
template <typename T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// One connection with its atoms. Calls from several threads may share it (xcb locks);
// the time window's event wait is serialised by the caller.
class Session {
 public:
  // Null without $DISPLAY or when the server cannot be reached.
  static std::shared_ptr<Session> open();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(Atom a) const { return atoms_[a]; }
  uint32_t resource_mask() const { return resource_mask_; }
  bool has_xres() const { return has_xres_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  const std::string& display() const { return display_; }
  // An unmapped window of ours, created on first use, whose property changes give fresh
  // server times.
  xcb_window_t time_window();

 private:
  Session() = default;
  xcb_connection_t* c_ = nullptr;
  std::string display_;
  xcb_window_t root_ = 0;
  uint32_t resource_mask_ = 0;
  bool has_xres_ = false;
  xcb_window_t time_window_ = 0;
  xcb_atom_t atoms_[kAtomCount] = {};
};

// The process's request connection, reopened when it broke or $DISPLAY changed; null
// without a server.
std::shared_ptr<Session> request_session();

// A property reply checked against what was asked: `ok` when the window answered with the
// expected type and format; `gone` when the window no longer exists.
struct Prop {
  XReply<xcb_get_property_reply_t> reply;
  bool ok = false;
  bool gone = false;
  bool present = false;  // the property exists, whatever its type
  bool truncated = false;
  uint8_t format = 0;
  const uint8_t* data = nullptr;
  size_t items = 0;  // values of `format` bits

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data), items * (format / 8)};
  }
  uint32_t card(size_t i) const;
};

// Asks for at most `max_bytes` of the property (rounded up to whole 32-bit units).
xcb_get_property_cookie_t ask_prop(const Session& s, xcb_window_t w, xcb_atom_t prop,
                                   size_t max_bytes);
// Collects the reply; `type` 0 accepts any type; `format` 0 any format.
Prop take_prop(const Session& s, xcb_get_property_cookie_t cookie, xcb_atom_t type, uint8_t format);

// Whether a process of that id exists (also one of another user).
bool pid_alive(int64_t pid);
bool is_local_machine(std::string_view host);

}  // namespace hostwin
