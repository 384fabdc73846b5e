// The interface's own entries: the free functions, byte copies, the self-test entries, and the
// permission status, which this desktop grants without asking.
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/host_text.h"
#include "native/orbhost.h"

namespace {

constexpr char kEchoInvalidInput[] = R"({"error": "Invalid input"})";
constexpr char kEchoNotObject[] = "Invalid JSON";
// The echo reads untrusted text: bounded like the property lists.
constexpr size_t kEchoMaxBytes = size_t{8} << 20;
constexpr int kEchoMaxDepth = 256;

// The error object of a failed echo: {"error":"<description>"}.
HostStringHandle echo_error(const std::string& description) {
  try {
    // A parser's description may quote the input's bytes, which need not be UTF-8.
    return orbhost::make_string(nlohmann::json{{"error", description}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    return orbhost::make_string("{}");
  }
}

// Nesting depth of a JSON text, strings skipped; the writer recurses once a level.
int json_depth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" {

void hostwin_free_string(char* ptr) {
  std::free(ptr);
}
void hostwin_free_bytes(uint8_t* ptr) {
  std::free(ptr);
}
void hostwin_free_buffer(void* ptr) {
  std::free(ptr);
}

HostBytesHandle hostwin_bytes_copy(HostBytesRef bytes) {
  return orbhost::make_bytes(orbhost::arg_bytes(bytes.ptr, bytes.len));
}

HostBytesHandle hostwin_bytes_reverse(HostBytesRef bytes) {
  const auto in = orbhost::arg_bytes(bytes.ptr, bytes.len);
  if (in.empty()) return HostBytesHandle{nullptr, 0};
  HostBytesHandle out = orbhost::make_bytes(in);
  if (out.ptr != nullptr) std::reverse(out.ptr, out.ptr + out.len);
  return out;
}

HostStringHandle hostwin_string_reverse(HostStringHandle text) {
  // The argument is ours to give back whatever happens below.
  const std::unique_ptr<char, decltype(&std::free)> owned(text.ptr, &std::free);
  const std::string_view in = orbhost::arg_string(text.ptr, text.len);
  try {
    std::string out;
    out.reserve(in.size());
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, in.data(), int64_t(in.size()), &status);
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
    if (U_SUCCESS(status)) {
      // UText over UTF-8 reports native (byte) offsets, so the clusters cut the bytes as they are.
      std::vector<std::pair<int32_t, int32_t>> clusters;
      int32_t start = ubrk_first(it);
      for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
        clusters.emplace_back(start, end);
      }
      for (auto c = clusters.rbegin(); c != clusters.rend(); ++c) {
        out.append(in.substr(size_t(c->first), size_t(c->second - c->first)));
      }
    }
    ubrk_close(it);
    utext_close(ut);
    if (U_FAILURE(status)) return orbhost::make_string("");
    return orbhost::make_string(out);
  } catch (...) {
    return HostStringHandle{nullptr, 0};
  }
}

HostStringHandle hostwin_strings_join(const HostStrView* items, size_t count) {
  try {
    std::string out;
    for (size_t i = 0; items != nullptr && i < count; ++i) {
      if (i > 0) out += '|';
      out += orbhost::arg_string(items[i].ptr, items[i].len);
    }
    return orbhost::make_string(out);
  } catch (...) {
    return HostStringHandle{nullptr, 0};
  }
}

HostStringHandle hostwin_string_copy(HostStrRef text) {
  return orbhost::make_string(orbhost::arg_string(text.ptr, text.len));
}

HostStringHandle hostwin_bridge_echo_json(HostBytesRef json) {
  const auto bytes = orbhost::arg_bytes(json.ptr, json.len);
  if (bytes.empty()) return orbhost::make_string(kEchoInvalidInput);
  try {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.size() > kEchoMaxBytes) return echo_error("JSON text too large");
    if (json_depth(text) > kEchoMaxDepth) return echo_error("JSON nesting too deep");
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return echo_error(e.what());
    }
    if (!doc.is_object()) return echo_error(kEchoNotObject);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    doc["timestamp"] = std::chrono::duration<double>(now).count();
    doc["echo"] = true;
    try {
      return orbhost::make_string(doc.dump());
    } catch (const nlohmann::json::exception& e) {
      return echo_error(e.what());
    }
  } catch (...) {
    // Out of memory on the way: the generic reply of a JSON entry that could not be written.
    return orbhost::make_string("{}");
  }
}

HostStringHandle hostwin_permission_status_json(void) {
  // X11 has no per-application gate on window titles, raising windows or reading keys.
  return orbhost::make_string(
      R"({"screen_recording":true,"accessibility":true,"input_monitoring":true})");
}

int32_t hostwin_open_privacy_settings(int32_t kind) {
  // Nothing to open on this desktop; the caller logs the pane it would have shown.
  (void)kind;
  return 0;
}

}  // extern "C"
