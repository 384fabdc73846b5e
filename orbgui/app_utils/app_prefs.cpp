#include "orbgui/app_utils/app_prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/app_utils/json_record.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::app_prefs";

// Preference files hold a handful of short texts; anything far larger is not one of ours
// and is refused before it is read into memory.
constexpr off_t kMaxPrefsFileBytes = 16 << 20;

std::unexpected<orblib::Error> os_error(std::string_view what, const std::filesystem::path& p,
                                        int err) {
  return orblib::make_error("{} {}: {} (os error {})", what, p.string(), std::strerror(err), err);
}

void warn_load(const PrefsFileInfo& info, const orblib::Error& e) {
  ORB_WARN("Failed to load ui prefs({}): {}", info.type_name, e);
}

// The file's path in the data directory (created 0700 when missing).
orblib::Result<std::filesystem::path> prefs_path(const PrefsFileInfo& info) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / info.file_name;
}

std::unexpected<orblib::Error> dangling_link(const std::filesystem::path& p) {
  return orblib::make_error("{} is a symbolic link to a missing file; left alone", p.string());
}

// The file's text. A missing file is created empty (0600), never through a symbolic link;
// anything but a regular file (a FIFO would block the open for ever, a device never ends) is
// refused before a byte is read.
orblib::Result<std::string> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0) return dangling_link(path);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return std::string();
    }
    // Another process made it first: read what it made.
    if (errno == EEXIST) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return os_error("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error("cannot stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return orblib::make_error("{} is not a regular file", path.string());
  }
  if (st.st_size > kMaxPrefsFileBytes) {
    ::close(fd);
    return orblib::make_error("{} is too large ({} bytes)", path.string(), st.st_size);
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return os_error("cannot read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxPrefsFileBytes)) {
      ::close(fd);
      return orblib::make_error("{} is too large", path.string());
    }
  }
  ::close(fd);
  return text;
}

// Where a save writes: a symbolic link to a regular file is written through (its target is
// replaced, so linked dotfiles stay linked); anything else is replaced at `path` itself. A
// dangling link is an error: its target's place is the user's, not ours.
orblib::Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return dangling_link(path);
    return os_error("cannot stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return path;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return os_error("cannot resolve", path, ec.value());
  return target;
}

// "0" to "255" as JSON writes an integer: no sign, no leading zero, no fraction.
std::optional<uint8_t> parse_member_name(std::string_view name) {
  if (name.empty() || name.size() > 3 || (name[0] == '0' && name.size() > 1)) return std::nullopt;
  unsigned v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::error_code fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::error_code(errno, std::generic_category());
  }
  return {};
}

// Temp file in the same directory, fsync, rename over the target, fsync the directory: a
// reader sees the old file or the new one.
orblib::Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.parent_path();
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string tmp = (dir / name).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return os_error("cannot create a temporary file in", dir, errno);
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(what, tmp, err);
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write", errno);
    if (n == 0) return fail("failed to write whole buffer to", EIO);
    done += static_cast<size_t>(n);
  }
  if (auto ec = fsync_retry(fd)) return fail("cannot sync", ec.value());
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error("cannot close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error("cannot rename over", path, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return os_error("cannot open", dir, errno);
  auto ec = fsync_retry(dfd);
  ::close(dfd);
  if (ec) return os_error("cannot sync", dir, ec.value());
  return {};
}

}  // namespace

orblib::TinyLockByte& lock_prefs_files() {
  static orblib::TinyLockByte lock;
  return lock;
}

namespace prefs_detail {

orblib::Result<PrefsMap> parse_prefs(std::string_view text) {
  PrefsMap out;
  if (text.empty()) return out;
  if (auto v = orblib::utf8::validate(text); !v) return std::unexpected(orblib::Error(v.error()));
  if (auto d = json_record::check_depth(text); !d) return std::unexpected(d.error());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return orblib::make_error("{}", e.what());
  }
  if (!j.is_object()) return orblib::make_error("expected a JSON object, found {}", j.type_name());
  // nlohmann keeps the later of two equal names, as the format asks.
  for (auto& [name, value] : j.items()) {
    auto key = parse_member_name(name);
    if (!key)
      return orblib::make_error("invalid key \"{}\": expected an integer from 0 to 255", name);
    if (!value.is_string()) {
      return orblib::make_error("invalid value of key {}: expected a string, found {}", name,
                                value.type_name());
    }
    out[*key] = value.get<std::string>();
  }
  return out;
}

orblib::Result<std::string> serialize_prefs(const PrefsMap& map) {
  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += std::to_string(k);
    out += "\":";
    try {
      out += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      return orblib::make_error("cannot serialize key {}: {}", k, e.what());
    }
  }
  out += '}';
  return out;
}

orblib::Result<PrefsMap> read_prefs(const PrefsFileInfo& info) {
  auto path = prefs_path(info);
  if (!path) return std::unexpected(path.error());
  auto text = read_all(*path);
  if (!text) return std::unexpected(text.error());
  return parse_prefs(*text);
}

PrefsMap load_prefs(const PrefsFileInfo& info) {
  auto m = read_prefs(info);
  if (m) return std::move(*m);
  warn_load(info, m.error());
  return {};
}

orblib::Result<void> save_prefs(const PrefsFileInfo& info, PrefsMap& loaded, PrefsMap& pending) {
  if (pending.empty()) return {};
  std::lock_guard guard(lock_prefs_files());
  auto read = read_prefs(info);
  const bool unreadable = !read;
  if (unreadable) warn_load(info, read.error());
  PrefsMap fresh = unreadable ? PrefsMap{} : std::move(*read);
  PrefsMap moved;
  moved.swap(pending);
  bool changed = false;
  for (auto& [k, v] : moved) {
    auto it = fresh.find(k);
    if (it != fresh.end() && it->second == v) continue;
    fresh[k] = std::move(v);
    changed = true;
  }
  if (!changed) return {};
  auto text = serialize_prefs(fresh);
  if (!text) return std::unexpected(text.error());
  auto link = prefs_path(info);
  if (!link) return std::unexpected(link.error());
  auto path = write_target(*link);
  if (!path) return std::unexpected(path.error());
  if (unreadable) {
    // The file holds settings we could not read; writing only the new values over it would
    // lose them for good, so it is kept beside the new one.
    std::filesystem::path kept = path->string() + std::string(kUnreadableSuffix);
    if (::rename(path->c_str(), kept.c_str()) != 0) return os_error("cannot keep", *path, errno);
    ORB_WARN("Kept the unreadable preference file as {}", kept.string());
  }
  if (auto w = replace_file(*path, *text); !w) return w;
  loaded = std::move(fresh);
  return {};
}

}  // namespace prefs_detail

orblib::Result<AppPrefs<UiPrefsKey>> read_ui_prefs_file() {
  return AppPrefs<UiPrefsKey>::read();
}

uint8_t load_tray_pref_mode() {
  auto prefs = AppPrefs<TrayPrefsKey>::load();
  auto v = prefs.get(TrayPrefsKey::DockIconMode);
  if (!v) return 0;
  std::string_view s = *v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 3) return 0;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n == 1 || n == 2 ? static_cast<uint8_t>(n) : 0;
}

bool load_tray_icon_shown() {
  auto prefs = AppPrefs<TrayPrefsKey>::load();
  auto v = prefs.get(TrayPrefsKey::TrayIconShown);
  return !v || *v == "true";
}

namespace {

// ICU's instance is made once, but behind its own once-flag, which the race checker cannot
// see through; a static publishes it to every thread that parses.
const icu::Normalizer2* nfkc_instance(UErrorCode& status) {
  static UErrorCode first = U_ZERO_ERROR;
  static const icu::Normalizer2* const instance = icu::Normalizer2::getNFKCInstance(first);
  status = first;
  return instance;
}

}  // namespace

orblib::Result<float> parse_normalized_number(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = nfkc_instance(status);
  if (U_FAILURE(status)) return orblib::make_error("NFKC unavailable: {}", u_errorName(status));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString n = nfkc->normalize(u, status);
  if (U_FAILURE(status)) return orblib::make_error("NFKC failed: {}", u_errorName(status));
  std::string s;
  n.toUTF8String(s);

  auto invalid = [] { return orblib::make_error("invalid float literal"); };
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return invalid();
  auto lower_eq = [&](std::string_view word) {
    if (body.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = body[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (lower_eq("inf") || lower_eq("infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (lower_eq("nan")) return negative ? -NAN : NAN;
  // from_chars would take "nan(…)" and the spelled-out words above; only numerals pass here.
  if (!(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) return invalid();
  float v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return invalid();
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity and too small zero, as for a float literal; strtod
    // saturates that way (the numeral is known to be well-formed here).
    v = static_cast<float>(std::strtod(std::string(body).c_str(), nullptr));
  } else if (ec != std::errc()) {
    return invalid();
  }
  return negative ? -v : v;
}

}  // namespace orbgui
