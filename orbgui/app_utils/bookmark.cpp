/*
 * Turns a path into a bookmark token and a token back into a file URL, and reads stored bookmark
 * rows from JSON. A token is one flat little-endian record of magic, version, device, inode, path
 * length and path. make_bookmark fills it from the resolved path; resolve_bookmark_url decodes it,
 * looks the path up again and compares device and inode to tell whether another file now stands
 * there. The row parser only carries the token bytes and does not check that they form a token.
 */
#include "orbgui/app_utils/bookmark.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "orbgui/app_utils/json_record.h"
#include "orblib/common/utf8.h"

namespace orbgui {

namespace {

constexpr uint8_t kMagic[4] = {'O', 'R', 'B', 'K'};
constexpr uint16_t kVersion = 1;
// Magic, version, device, inode and path length make 26 bytes. The fields start at 0, 4, 6, 14 and
// 22, the offsets decode() reads, so a change here must be made there too.
constexpr size_t kHeader = 4 + 2 + 8 + 8 + 4;

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must know that `at + sizeof(T)` lies within the bytes. Each
// byte is widened to T before the shift, since a plain int could not be shifted by 32 or more.
template <class T>
T get_le(std::span<const uint8_t> b, size_t at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[at + i]) << (8 * i);
  return v;
}

struct Token {
  uint64_t dev;
  uint64_t ino;
  // Points into the decoded bytes, so a Token must not outlive them.
  std::string_view path;
};

std::optional<Token> decode(std::span<const uint8_t> b) {
  if (b.size() < kHeader || std::memcmp(b.data(), kMagic, 4) != 0) return std::nullopt;
  if (get_le<uint16_t>(b, 4) != kVersion) return std::nullopt;
  const uint32_t len = get_le<uint32_t>(b, 22);
  // The length must match exactly, which refuses both a cut token and one with extra bytes. The
  // size check above keeps the subtraction from wrapping.
  if (len != b.size() - kHeader) return std::nullopt;
  const std::string_view path(reinterpret_cast<const char*>(b.data() + kHeader), len);
  // An embedded zero byte would end the path early in the C call that looks it up.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos ||
      !orblib::utf8::is_valid(path)) {
    return std::nullopt;
  }
  return Token{get_le<uint64_t>(b, 6), get_le<uint64_t>(b, 14), path};
}

bool is_path_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its list, hence the separate test for it.
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

// The loader logs these messages, and a token must not reach a log in any form: a string
// where token bytes belong is named, never quoted.
std::string describe_token_part(const json_record::json& v) {
  return v.is_string() ? "string" : json_record::describe(v);
}

}  // namespace

orblib::Result<BookMarkItem> parse_bookmark_item(std::string_view row) {
  using json_record::json;
  if (row.size() > kMaxBookmarkRowBytes) {
    return orblib::make_error("bookmark row is too large ({} bytes)", row.size());
  }
  auto parsed = json_record::parse(row, {"path", "bookmark", "app_perm_ver"});
  if (!parsed) {
    // The parser quotes the token it stopped in, which may be token bytes.
    std::string msg = parsed.error().message();
    if (auto at = msg.find("; last read:"); at != std::string::npos) msg.resize(at);
    return std::unexpected(orblib::Error(std::move(msg)));
  }
  auto f = json_record::fields(*parsed, "BookMarkItem", {"path", "bookmark", "app_perm_ver"});
  if (!f) return std::unexpected(f.error());
  // The indexes follow the order of the names passed to fields().
  const json& path = *(*f)[0];
  const json& bytes = *(*f)[1];
  if (!path.is_string()) {
    return orblib::make_error("invalid type: {}, expected a string", json_record::describe(path));
  }
  if (!bytes.is_array()) {
    return orblib::make_error("invalid type: {}, expected a sequence", describe_token_part(bytes));
  }
  BookMarkItem item;
  item.path = path.get<std::string>();
  item.bookmark.reserve(bytes.size());
  for (const json& b : bytes) {
    if (b.is_string())
      return orblib::make_error("invalid type: {}, expected u8", describe_token_part(b));
    auto v = json_record::integer<uint8_t>(b, "u8");
    if (!v) return std::unexpected(v.error());
    item.bookmark.push_back(*v);
  }
  auto ver = json_record::integer<uint32_t>(*(*f)[2], "u32");
  if (!ver) return std::unexpected(ver.error());
  item.app_perm_ver = *ver;
  return item;
}

orblib::Result<BookMarkItem> parse_bookmark_item(std::span<const uint8_t> row) {
  return parse_bookmark_item(
      std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
}

orblib::Result<std::vector<uint8_t>> make_bookmark(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  struct stat st {};
  if (!real || ::stat(real.get(), &st) != 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return orblib::make_error("Failed to make a bookmark of {}: {} (os error {})", path.string(),
                              std::strerror(err), err);
  }
  const std::string_view p(real.get());
  if (!orblib::utf8::is_valid(p)) {
    return orblib::make_error("Failed to make a bookmark of {}: the path is not UTF-8",
                              path.string());
  }
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.reserve(kHeader + p.size());
  put_le<uint16_t>(out, kVersion);
  put_le<uint64_t>(out, st.st_dev);
  put_le<uint64_t>(out, st.st_ino);
  put_le<uint32_t>(out, static_cast<uint32_t>(p.size()));
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string file_url_of(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + absolute_path.size());
  for (const char ch : absolute_path) {
    // char may be signed; without the cast a byte above 127 would give a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_path_char(c)) {
      url.push_back(ch);
    } else {
      // A space, 0x20, becomes "%20", and a two-byte UTF-8 character becomes two such groups.
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

std::optional<std::string> resolve_bookmark_url(std::span<const uint8_t> token, bool* stale) {
  const std::optional<Token> t = decode(token);
  if (!t) return std::nullopt;
  const std::string path(t->path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Written only when the path still exists. A file deleted and created again under the same name
  // usually has another inode and counts as stale.
  if (stale) *stale = static_cast<uint64_t>(st.st_dev) != t->dev || st.st_ino != t->ino;
  std::string url = file_url_of(path);
  // The root directory's URL already ends in a slash and gets no second one.
  if (S_ISDIR(st.st_mode) && url.back() != '/') url.push_back('/');
  return url;
}

}  // namespace orbgui
