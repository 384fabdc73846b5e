// hostwin-selftest: the native helper module from the command line.
//   hostwin-selftest selftest                         ok or fail per self-test entry
//   hostwin-selftest echo JSON                        the echo's reply
//   hostwin-selftest plist FILE [--mode 1|2|all] KEY… the property list as JSON (mode 1 default)
//   hostwin-selftest icon BUNDLE SIZE OUT.png         the bundle's icon as a straight-alpha PNG
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "native/host_handles.h"
#include "native/orbhost.h"

namespace {

using orbhost::BytesHandle;
using orbhost::StringHandle;

// Only borrows the characters: the text behind s must stay alive for as long as the callee uses
// the reference.
HostBytesRef as_bytes(std::string_view s) {
  return HostBytesRef{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Returns 2 so that callers can pass it straight on as the exit code, distinct from 1 for an
// operation that failed.
int usage() {
  std::fprintf(stderr,
               "usage: hostwin-selftest selftest\n"
               "       hostwin-selftest echo JSON\n"
               "       hostwin-selftest plist FILE [--mode 1|2|all] KEY...\n"
               "       hostwin-selftest icon BUNDLE SIZE OUT.png\n");
  return 2;
}

int selftest() {
  int failed = 0;
  // Counts failures without stopping, so one run reports every entry. The handles of each group
  // live in their own block and are released before the next group starts.
  auto report = [&](const char* name, bool ok) {
    std::printf("%s %s\n", ok ? "ok" : "fail", name);
    failed += ok ? 0 : 1;
  };
  {
    StringHandle empty(hostwin_bridge_echo_json(HostBytesRef{nullptr, 0}));
    StringHandle array(hostwin_bridge_echo_json(as_bytes("[1]")));
    StringHandle object(hostwin_bridge_echo_json(as_bytes(R"({"a":1})")));
    // The error replies are compared byte for byte, including the space after the colon that only
    // the first one has. "[1]" is valid JSON but is refused because it is not an object. The
    // successful reply is checked by fragments, since its timestamp changes from run to run.
    report("hostwin_bridge_echo_json",
           empty.view() == R"({"error": "Invalid input"})" &&
               array.view() == R"({"error":"Invalid JSON"})" &&
               object.view().find(R"("echo":true)") != std::string_view::npos &&
               object.view().find(R"("timestamp":)") != std::string_view::npos);
  }
  {
    const uint8_t in[] = {1, 2, 3};
    BytesHandle rev(hostwin_bytes_reverse(HostBytesRef{in, 3}));
    // Kept as a raw handle because the test is about the pointer itself: zero bytes in must give a
    // null pointer out.
    const HostBytesHandle none = hostwin_bytes_reverse(HostBytesRef{in, 0});
    report("hostwin_bytes_reverse", rev.bytes().size() == 3 && rev.bytes()[0] == 3 &&
                                        rev.bytes()[2] == 1 && none.ptr == nullptr);
  }
  {
    // The e is followed by the two bytes of a combining acute accent. Reversal must keep them
    // together, so a, é, z becomes z, é, a; reversing by code point would move the accent onto the
    // z.
    StringHandle rev(hostwin_string_reverse(hostwin_string_copy(orbhost::str_ref("ae\xCC\x81z"))));
    // The expected literal is split because a hex escape swallows every hex digit after it, and
    // the final a would become part of \x81.
    report("hostwin_string_reverse", rev.view() ==
                                         "ze\xCC\x81"
                                         "a");
  }
  {
    const HostStrView ab[] = {orbhost::str_view("a"), orbhost::str_view("b")};
    StringHandle joined(hostwin_strings_join(ab, 2));
    StringHandle none(hostwin_strings_join(nullptr, 0));
    report("hostwin_strings_join", joined.view() == "a|b" && none.view().empty());
  }
  {
    StringHandle copy(hostwin_string_copy(orbhost::str_ref("text")));
    // The byte FF never occurs in UTF-8, so the copy must come back empty.
    StringHandle bad(hostwin_string_copy(orbhost::str_ref("\xFF")));
    report("hostwin_string_copy", copy.view() == "text" && bad.view().empty());
  }
  {
    const HostBytesHandle zero = hostwin_bytes_copy(HostBytesRef{nullptr, 0});
    const bool ok = zero.len == 0;
    // Exercises the release function on the pointer of an empty buffer and on null; both calls
    // must be accepted.
    hostwin_free_buffer(zero.ptr);
    hostwin_free_buffer(nullptr);
    report("hostwin_bytes_copy", ok);
  }
  {
    // The input is a property list in the old text style. Data has no JSON form, so the bytes 00
    // ff are expected as the base64 string AP8=.
    StringHandle all(hostwin_plist_to_json_all(as_bytes("{ a = (b, <00ff>); }")));
    report("hostwin_plist_to_json_all", all.view() == R"({"a":["b","AP8="]})");
  }
  return failed == 0 ? 0 : 1;
}

int plist(int argc, char** argv) {
  if (argc < 3) return usage();
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "hostwin-selftest: cannot read %s\n", argv[2]);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  std::string mode = "1";
  std::vector<std::string> keys;
  for (int i = 3; i < argc; ++i) {
    // --mode may stand anywhere among the keys, and the last one wins. As the final argument, with
    // no value after it, it is taken as a key.
    if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
      mode = argv[++i];
    } else {
      keys.emplace_back(argv[i]);
    }
  }
  // Built only once keys is complete: the views point into its strings, and a growing vector would
  // move them.
  std::vector<HostStrView> views;
  for (const auto& k : keys) views.push_back(orbhost::str_view(k));
  StringHandle reply;
  if (mode == "all") {
    // This mode converts the whole list, so keys given on the command line have no effect.
    reply = StringHandle(hostwin_plist_to_json_all(as_bytes(data)));
  } else if (mode == "2") {
    reply = StringHandle(hostwin_plist_to_json_mode2(as_bytes(data), views.data(), views.size()));
  } else if (mode == "1") {
    reply = StringHandle(hostwin_plist_to_json(as_bytes(data), views.data(), views.size()));
  } else {
    return usage();
  }
  std::printf("%.*s\n", int(reply.view().size()), reply.view().data());
  return 0;
}

int icon(int argc, char** argv) {
  if (argc != 5) return usage();
  char* end = nullptr;
  const unsigned long size = std::strtoul(argv[3], &end, 10);
  // Rejects trailing characters, and an empty argument because it parses as 0. "-1" wraps round to
  // a huge value and fails the upper bound, which also keeps the size arithmetic below small.
  if (*end != '\0' || size == 0 || size > 4096) return usage();
  BytesHandle px(hostwin_file_icon_rgba(orbhost::str_ref(argv[2]), uint32_t(size)));
  // The reply is 8 leading bytes and then 4 bytes per pixel, so size 32 must give 8 + 4096 = 4104.
  // Any other length, an empty reply included, counts as no icon.
  if (px.bytes().size() != 8 + size * size * 4) {
    std::fprintf(stderr, "hostwin-selftest: no icon for %s\n", argv[2]);
    return 1;
  }
  // Straight alpha for the file: the module hands out premultiplied pixels.
  std::vector<uint8_t> rgba(px.bytes().begin() + 8, px.bytes().end());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    // Divides each colour by alpha, with a / 2 added to round to nearest: colour 64 at alpha 128
    // gives (16320 + 64) / 128 = 128. Alpha 0 is handled apart to avoid dividing by zero, and the
    // cap catches a colour larger than its alpha.
    const unsigned a = rgba[i + 3];
    for (int c = 0; c < 3; ++c)
      rgba[i + c] = a == 0 ? 0 : uint8_t(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = uint32_t(size);
  img.height = uint32_t(size);
  img.format = PNG_FORMAT_RGBA;
  // The row stride of 0 tells libpng that the rows are tightly packed. On failure it leaves the
  // reason in img.message.
  if (!png_image_write_to_file(&img, argv[4], 0, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "hostwin-selftest: cannot write %s: %s\n", argv[4], img.message);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "selftest" && argc == 2) return selftest();
  if (cmd == "echo" && argc == 3) {
    StringHandle reply(hostwin_bridge_echo_json(as_bytes(argv[2])));
    std::printf("%.*s\n", int(reply.view().size()), reply.view().data());
    return 0;
  }
  // plist and icon check their own argument counts.
  if (cmd == "plist") return plist(argc, argv);
  if (cmd == "icon") return icon(argc, argv);
  return usage();
}
