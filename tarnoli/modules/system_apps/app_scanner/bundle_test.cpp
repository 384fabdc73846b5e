// Bundles over a fixture tree, with a stand-in for the native property-list bridge that
// reads JSON (behind an optional "bplist00" mark) and counts what it hands out.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orblib/macros/logger.h"
#ifdef ORB_HAVE_ORBHOST
#include <plist/plist.h>
#endif
#include "orblib/test_support/child_process.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tarnoli/modules/system_apps/app_scanner/plist_bridge.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int g_fake_live = 0;   // buffers handed out and not given back
int g_fake_calls = 0;  // conversions asked for

// The reply carries its length and no terminating zero. The spare byte keeps the request above
// zero, so even an empty reply, as "REPLY:" gives, does not rest on what malloc(0) returns; a null
// there would be counted here but not by fake_free_string.
NativeStringHandle fake_reply(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  ++g_fake_live;
  return {p, s.size()};
}

// The spare byte serves empty input as it does in fake_reply. The length test keeps memcpy from
// being handed a null source when there are no bytes.
NativeBytesHandle fake_copy(NativeBytesRef b) {
  auto* p = static_cast<uint8_t*>(std::malloc(b.len + 1));
  if (b.len != 0) std::memcpy(p, b.ptr, b.len);
  ++g_fake_live;
  return {p, b.len};
}

// Keys that the dictionary lacks are left out, not set to null, so a caller can test the result
// with empty(). The object sorts its members, so the order of `keys` does not show in the dumped
// text.
json fake_pick(const json& dict, const NativeStrView* keys, size_t n) {
  json out = json::object();
  for (size_t i = 0; i < n; ++i) {
    const std::string k(keys[i].ptr, keys[i].len);
    if (dict.contains(k)) out[k] = dict[k];
  }
  return out;
}

// Mode 1 filters the root's own members, as for Info.plist or a strings file. The other mode
// filters one level down, as for a loctable: {"de":{"CFBundleName":"Ort"},"es":"text"} keeps only
// "de", because "es" is not an object.
template <int Mode>
NativeStringHandle fake_convert(NativeBytesRef data, const NativeStrView* keys, size_t n) {
  // Counted before the input is looked at, so refused input counts too and an unchanged counter
  // proves that no conversion was asked for.
  ++g_fake_calls;
  std::string_view text(reinterpret_cast<const char*>(data.ptr), data.len);
  // The mark is eight characters long and is only cut off; what follows is still JSON. It lets a
  // test send a file down the path for binary property lists while keeping its content readable.
  if (text.starts_with("bplist00")) text.remove_prefix(8);
  // Lets a test dictate the exact reply. It comes after the mark is cut, so "bplist00REPLY:[1]"
  // answers "[1]".
  if (text.starts_with("REPLY:")) return fake_reply(text.substr(6));
  // The last argument turns exceptions off: bad text gives a discarded value, which the next line
  // turns into an error reply.
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return fake_reply(R"({"error":"Failed to parse plist: not JSON"})");
  if (!root.is_object())
    return fake_reply(R"({"error":"Invalid plist: root is not a dictionary"})");
  if (Mode == 1) return fake_reply(fake_pick(root, keys, n).dump());
  json out = json::object();
  for (const auto& [k, v] : root.items()) {
    if (!v.is_object()) continue;
    json inner = fake_pick(v, keys, n);
    // A table with none of the wanted keys disappears altogether. LocProvenance with only "x" in
    // it goes this way and never looks like a language.
    if (!inner.empty()) out[k] = inner;
  }
  return fake_reply(out.dump());
}

// Null is left out of the count, just as free ignores it, so g_fake_live falls only for a buffer
// that was really handed out.
void fake_free_string(char* p) {
  if (p != nullptr) --g_fake_live;
  std::free(p);
}
void fake_free_bytes(uint8_t* p) {
  if (p != nullptr) --g_fake_live;
  std::free(p);
}

// What `body` logs; standard output is given back before any check reports.
template <class F>
std::string bundle_log_of(F&& body) {
  orblib::logger::ensure_init();
  orblib::test_support::StdoutCapture cap;
  body();
  return cap.take();
}

// The five entries are positional: copy, the two conversions, then the two release functions.
// Tests that read property lists install the table they need first, since LinkedBridge puts a
// different one in place and no test should depend on the order they run in.
void use_fake_native() {
  set_plist_native(
      {fake_copy, fake_convert<1>, fake_convert<2>, fake_free_string, fake_free_bytes});
}

// A fresh directory for each object, removed with all its content when the object goes out of
// scope. Paths handed out by write and bundle are of no use after that.
class BundleTree {
 public:
  BundleTree() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/app_bundle_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~BundleTree() {
    // With an error code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Writing to a path that exists truncates that file in place and leaves its folder's entries
  // alone, which the cache test relies on. The temporary stream closes at the end of its
  // statement, so the content can be read once this returns.
  fs::path write(const std::string& rel, std::string_view content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Returns the bundle folder, not the plist, because that folder is what parse_app_bundle takes
  // and what failures are listed under.
  fs::path bundle(const std::string& rel, const json& info) {
    write(rel + "/Contents/Info.plist", info.dump());
    return root_ / rel;
  }

 private:
  fs::path root_;
};

// The smallest dictionary that parses as a bundle: one name and an identifier. The NoNames and
// NoId cases show what happens when either is absent.
json named(std::string name, std::string id) {
  return {{"CFBundleName", std::move(name)}, {"CFBundleIdentifier", std::move(id)}};
}

// Puts a zero after each input byte, which is right UTF-16 for ASCII only: "ab" becomes FF FE 61
// 00 62 00. With `odd` a seventh byte follows, and the content no longer divides into 16-bit
// units.
std::string u16le(std::string_view ascii, bool odd) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  if (odd) out += '\0';
  return out;
}

// The pointer leads into out.bundles and lasts only while that vector is left unchanged. It is
// null when no bundle has the id.
const ParsedBundle* find_bundle(const ScanOutput& out, std::string_view id) {
  for (const auto& b : out.bundles) {
    if (b.bundle_id == id) return &b;
  }
  return nullptr;
}

// The marker text for a path without a failure makes a broken expectation print something readable
// instead of an empty string.
std::string failure_of(const ScanOutput& out, const fs::path& p) {
  for (const auto& [path, msg] : out.failures) {
    if (path == p.string()) return msg;
  }
  return "<none>";
}

// One scan has to sort the whole tree into seven bundles and three failures. Entries that the walk
// passes over, such as .Dot.app and the app inside Plug.bundle, must appear in neither list.
TEST(Bundles, TheScannerCasesOverOneTree) {
  orblib::logger::ensure_init();
  use_fake_native();
  BundleTree t;
  const fs::path apps = t.root() / "Applications";
  // NoPlist.app has no Contents folder of its own, so the walk goes on inside it and finds
  // Inner.app; NoPlist.app itself is not counted as a failure.
  const fs::path inner =
      t.bundle("Applications/NoPlist.app/Inner.app", named("Inner", "com.inner"));
  t.bundle("Applications/Plug.bundle/Hidden.app", named("H", "com.hidden"));
  t.bundle("Applications/Kit.framework/Versions/A/Helper.app", named("Helper", "com.helper"));
  t.bundle("Applications/.Dot.app", named("Dot", "com.dot"));
  // The version is a number where a string is expected. That refuses the whole bundle, though its
  // name and identifier are fine.
  const fs::path numver =
      t.bundle("Applications/NumVer.app",
               {{"CFBundleName", "N"}, {"CFBundleIdentifier", "com.n"}, {"CFBundleVersion", 3}});
  t.bundle("Applications/DisplayOnly.app",
           {{"CFBundleDisplayName", "Shown"}, {"CFBundleIdentifier", "com.shown"}});
  // With everything absent the message is about the names, so they are checked before the
  // identifier. NoId has a name and so gets as far as the identifier message.
  const fs::path nonames = t.bundle("Applications/NoNames.app", json::object());
  const fs::path noid = t.bundle("Applications/NoId.app", {{"CFBundleName", "X"}});
  // The blanks and capitals around YES check that the flag is trimmed and compared without regard
  // to case. The icon name has no extension, so that icon_file_with_icns_ext has one to add.
  t.bundle("Applications/Agent.app", {{"CFBundleName", "Agent"},
                                      {"CFBundleIdentifier", "com.agent"},
                                      {"LSUIElement", " YES "},
                                      {"CFBundleExecutable", "agent"},
                                      {"CFBundleIconFile", "Agent"},
                                      {"CFBundleShortVersionString", "2.1"}});
  t.bundle("Applications/Bg.app",
           {{"CFBundleName", "Bg"}, {"CFBundleIdentifier", "com.bg"}, {"LSBackgroundOnly", 1.0}});
  // Untrusted names joined to the bundle path: one component or nothing.
  t.bundle("Applications/Escape.app", {{"CFBundleName", "E"},
                                       {"CFBundleIdentifier", "com.escape"},
                                       {"CFBundleExecutable", "../../../bin/sh"},
                                       {"CFBundleIconFile", ".."}});
  // Names: a loctable, language folders, an odd-length UTF-16 file, a binary strings file.
  const fs::path loc = t.bundle("Applications/Loc.app", named("Loc", "com.loc"));
  t.write("Applications/Loc.app/Contents/Resources/InfoPlist.loctable",
          json{{"LocProvenance", {{"x", 1}}},
               {"de", {{"CFBundleName", "Ort"}, {"CFBundleDisplayName", "Ort!"}}},
               {"fr", {{"CFBundleName", "Lieu"}}},
               {"es", "not a table"}}
              .dump());
  t.write("Applications/Loc.app/Contents/Resources/fr.lproj/InfoPlist.strings",
          "\"CFBundleDisplayName\" = \"Endroit\";");
  t.write("Applications/Loc.app/Contents/Resources/zh_CN.lproj/InfoPlist.strings",
          "CFBundleName = \"位置\";");
  // The Japanese text does not survive u16le as proper UTF-16, but that has no bearing here: the
  // file is refused for its odd length.
  t.write("Applications/Loc.app/Contents/Resources/ja.lproj/InfoPlist.strings",
          u16le("\"CFBundleName\" = \"場所\";", true));
  // A strings file that starts with the mark goes through the native conversion instead of the
  // text parser. "Other" is not a wanted key and is filtered out.
  t.write("Applications/Loc.app/Contents/Resources/pt.lproj/InfoPlist.strings",
          "bplist00" + json{{"CFBundleName", "Local"}, {"Other", "x"}}.dump());
  t.write("Applications/Loc.app/Contents/Resources/it.lproj/InfoPlist.strings",
          "bplist00REPLY:[1]");
  t.write("Applications/Loc.app/Contents/Resources/Base.lproj.lproj/InfoPlist.strings",
          "\"CFBundleName\" = \"Basis\";");

  // An English system language sets no filter, so names in every readable language are expected
  // below. The next test uses a Chinese one for contrast.
  ScanContext cx = ScanContext::from_env(AppEnv{{"LANG=en_US.UTF-8"}});
  ScanOutput out;
  const std::string log = bundle_log_of([&] { scan_dir(apps, out, cx); });

  // Sorted before comparing, because a directory walk promises no order.
  std::vector<std::string> ids;
  for (const auto& b : out.bundles) ids.push_back(b.bundle_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"com.agent", "com.bg", "com.escape", "com.helper",
                                           "com.inner", "com.loc", "com.shown"}));
  EXPECT_EQ(out.failures.size(), 3u);
  EXPECT_EQ(failure_of(out, numver),
            "Failed to parse plist: invalid type: integer `3`, expected a string");
  EXPECT_EQ(failure_of(out, nonames),
            "Missing CFBundleName and CFBundleDisplayName in Info.plist of " + nonames.string());
  EXPECT_EQ(failure_of(out, noid), "Missing CFBundleIdentifier in Info.plist of " + noid.string());

  EXPECT_EQ(find_bundle(out, "com.inner")->path, inner.string());
  EXPECT_EQ(find_bundle(out, "com.shown")->display_names.base, "Shown");
  const ParsedBundle* agent = find_bundle(out, "com.agent");
  EXPECT_TRUE(agent->hidden);
  EXPECT_EQ(agent->exec_path, (apps / "Agent.app/Contents/MacOS/agent").string());
  EXPECT_EQ(agent->icon_path, (apps / "Agent.app/Contents/Resources/Agent").string());
  // The parsed path keeps the name as the plist gives it; the extension is added only by this
  // helper.
  EXPECT_EQ(icon_file_with_icns_ext(agent->icon_path),
            apps / "Agent.app/Contents/Resources/Agent.icns");
  EXPECT_TRUE(agent->has_icon);
  EXPECT_EQ(agent->short_version, "2.1");
  EXPECT_EQ(agent->kind, AppKind::Bundle);
  // The expected time is cut to whole seconds and then scaled, so a folder changed at 12.7 s
  // counts as 12000 ms and not 12700.
  struct stat st {};
  ::stat((apps / "Agent.app").c_str(), &st);
  EXPECT_EQ(agent->mtime_ms, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000);
  EXPECT_FALSE(find_bundle(out, "com.bg")->hidden);  // 1.0 is not the integer 1
  const ParsedBundle* escape = find_bundle(out, "com.escape");
  // A name with separators and the name ".." are both refused. The path stays empty rather than
  // pointing outside the bundle, and the bundle itself is still reported.
  EXPECT_EQ(escape->exec_path, "");
  EXPECT_EQ(escape->icon_path, "");
  EXPECT_FALSE(escape->has_icon);

  // Of the languages offered, "es", "ja" and "it" must be missing: the first is no table, the
  // second has an odd length, and the third converts to an array. For "de" the display name wins
  // over the plain name.
  const LocalizedNames& names = find_bundle(out, "com.loc")->display_names;
  EXPECT_EQ(names.base, "Loc");
  // fr: the folder's table replaces the loctable's whole, though it holds the other key.
  EXPECT_EQ(names.by_lang, (std::map<std::string, std::string, std::less<>>{
                               {"Base", "Basis"},  // a repeated suffix comes off each time
                               {"de", "Ort!"},
                               {"fr", "Endroit"},
                               {"pt", "Local"},
                               {"zh-CN", "位置"}}));
  // A bad strings file costs only its own language. It shows up in the log, not in out.failures.
  EXPECT_NE(log.find("Failed to parse " +
                     (loc / "Contents/Resources/ja.lproj/InfoPlist.strings").string() +
                     ": Invalid UTF-16 content in"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("it.lproj/InfoPlist.strings: strings plist root is not a dictionary"),
            std::string::npos)
      << log;
  // Each reply and copy was given back over the whole scan, those from refused bundles and the odd
  // "[1]" reply included.
  EXPECT_EQ(g_fake_live, 0);
}

// When the system language is Chinese, only Chinese, English, Japanese and Korean names are kept,
// so "Base" and "fr" must drop out. The broken loctable adds a warning but must not cost the names
// from the language folders.
TEST(Bundles, NamesUnderTheChineseFilterAndAFailingLoctable) {
  orblib::logger::ensure_init();
  use_fake_native();
  BundleTree t;
  const fs::path app = t.bundle("Zh.app", named("Zh", "com.zh"));
  for (const char* lang : {"Base", "fr", "en", "zh_CN", "ja", "ko", "zh-Hant"}) {
    t.write(fmt::format("Zh.app/Contents/Resources/{}.lproj/InfoPlist.strings", lang),
            fmt::format("\"CFBundleName\" = \"{}\";", lang));
  }
  // Not JSON, so the fake answers with an error reply and the loctable fails in conversion, not in
  // reading.
  t.write("Zh.app/Contents/Resources/InfoPlist.loctable", "this is not a plist");
  ScanContext cx = ScanContext::from_env(AppEnv{{"LANGUAGE=zh_CN:en"}});
  orblib::Result<ParsedBundle> b;
  const std::string log = bundle_log_of([&] { b = parse_app_bundle(app, cx); });
  // An assertion and not an expectation, since the lines below dereference the result.
  ASSERT_TRUE(b) << b.error().message();
  std::vector<std::string> tags;
  // by_lang is an ordered map, so the tags come out sorted without help; "zh-CN" precedes
  // "zh-Hant" because C sorts before H.
  for (const auto& [tag, name] : b->display_names.by_lang) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"en", "ja", "ko", "zh-CN", "zh-Hant"}));
  EXPECT_NE(
      log.find(
          "WARN  [tarnoli::modules::app_scanner::scanner] app_scanner: failed to parse loctable " +
          (app / "Contents/Resources/InfoPlist.loctable").string()),
      std::string::npos)
      << log;
}

// One ScanContext serves all the parses, as it carries the cache from one to the next. The folder
// times are set by hand, so the outcome does not depend on how fast the test runs.
TEST(Bundles, CacheHitWhileTheFolderKeepsItsTimeAndFailuresAreNotCached) {
  use_fake_native();
  BundleTree t;
  const fs::path app = t.bundle("Cached.app", named("Before", "com.cached"));
  ScanContext cx = ScanContext::from_env(AppEnv{});
  struct stat st {};
  ::stat(app.c_str(), &st);
  ASSERT_EQ(parse_app_bundle(app, cx)->display_names.base, "Before");
  // Info.plist rewritten in place: the folder's own time does not change.
  t.write("Cached.app/Contents/Info.plist", named("After", "com.cached").dump());
  // Both of the folder's times are put back explicitly, so the second parse sees the very time the
  // first one saw. Below, the modification time moves by a full second because fractions do not
  // reach mtime_ms.
  struct timespec keep[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, app.c_str(), keep, 0);
  // Taken after the first parse and before the second, so the comparison covers the second one
  // alone.
  const int calls = g_fake_calls;
  EXPECT_EQ(parse_app_bundle(app, cx)->display_names.base, "Before");
  EXPECT_EQ(g_fake_calls, calls);  // nothing of the bundle was read
  // The folder's time moves by a whole second: read again.
  keep[1].tv_sec += 1;
  ::utimensat(AT_FDCWD, app.c_str(), keep, 0);
  EXPECT_EQ(parse_app_bundle(app, cx)->display_names.base, "After");

  // An empty dictionary fails for want of a name. The file is then corrected while the folder
  // keeps its time: a remembered failure would come back here, so getting "Fixed" proves that the
  // file was read again.
  const fs::path bad = t.bundle("Bad.app", json::object());
  EXPECT_FALSE(parse_app_bundle(bad, cx));
  t.write("Bad.app/Contents/Info.plist", named("Fixed", "com.fixed").dump());
  ::stat(bad.c_str(), &st);
  struct timespec same[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, bad.c_str(), same, 0);
  EXPECT_EQ(parse_app_bundle(bad, cx)->display_names.base, "Fixed");

  // A folder with the right suffix but no Contents fails with its own message, and is_app_bundle
  // turns it down too.
  fs::create_directories(t.root() / "Empty.app");
  EXPECT_EQ(parse_app_bundle(t.root() / "Empty.app", cx).error().message(),
            "Contents directory not found");
  EXPECT_FALSE(is_app_bundle(t.root() / "Empty.app"));
  EXPECT_TRUE(is_app_bundle(app));
}

// The file is 8388609 bytes, one more than 8 MiB. The message speaks of reading and not of
// parsing, so the size stops it before its content, all blanks, is judged.
TEST(Bundles, OversizedInfoPlistIsRefusedWithAWarning) {
  orblib::logger::ensure_init();
  use_fake_native();
  BundleTree t;
  const fs::path big = t.root() / "Big.app";
  t.write("Big.app/Contents/Info.plist", std::string(8 * 1024 * 1024 + 1, ' '));
  ScanContext cx = ScanContext::from_env(AppEnv{});
  orblib::Result<ParsedBundle> r;
  const std::string log = bundle_log_of([&] { r = parse_app_bundle(big, cx); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Failed to read plist file"), std::string::npos);
  EXPECT_NE(log.find("app_scanner: skip bundle " + big.string()), std::string::npos) << log;
}

// Calls the bridge directly with "A" as the only wanted key, to pin down which replies become
// errors and which pass through as text.
TEST(PlistBridge, RepliesAndBuffersGivenBack) {
  use_fake_native();
  const std::vector<std::string_view> keys{"A"};
  auto run = [&](std::string_view in) {
    return plist_bytes_to_json(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()),
                               keys, 1);
  };
  const int calls = g_fake_calls;
  EXPECT_EQ(run("").error().message(), "Empty plist data");
  EXPECT_EQ(g_fake_calls, calls);  // no native call
  EXPECT_EQ(*run(R"({"A":1,"B":2})"), R"({"A":1})");
  // Only a reply that parses as an object with a string under "error" turns into a failure. The
  // three cases after it, a broken object, a numeric error and an empty reply, come back unchanged
  // as successes.
  EXPECT_EQ(run(R"(REPLY:{"error":"boom"})").error().message(), "native error: boom");
  EXPECT_EQ(*run(R"(REPLY:{"error" oops)"), R"({"error" oops)");
  EXPECT_EQ(*run(R"(REPLY:{"error":5})"), R"({"error":5})");
  EXPECT_EQ(*run("REPLY:"), "");
  EXPECT_EQ(g_fake_live, 0);
}

TEST(PlistValues, TruthAndLanguageHelpers) {
  // The numbers go through json::parse to get the types a real reply would have: "1" is an integer
  // and "1.0" a float. Of the numbers tried, only the integer 1 counts as true.
  const struct {
    json v;
    bool truthy;
  } cases[] = {{true, true},
               {false, false},
               {json::parse("1"), true},
               {json::parse("1.0"), false},
               {json::parse("-1"), false},
               {json::parse("2"), false},
               {" YES ", true},
               {"True", true},
               {"1", true},
               {"no", false},
               {nullptr, false},
               {json::array({1}), false},
               {json::object(), false}};
  for (const auto& c : cases) EXPECT_EQ(plist_truthy(c.v), c.truthy) << c.v.dump();
  EXPECT_EQ(normalize_lang_tag("zh_Hant_TW"), "zh-Hant-TW");
  // An extension already there is replaced, a missing one is added, and .icns stays as it is.
  EXPECT_EQ(icon_file_with_icns_ext("a/b.png"), "a/b.icns");
  EXPECT_EQ(icon_file_with_icns_ext("a/b"), "a/b.icns");
  EXPECT_EQ(icon_file_with_icns_ext("a/b.icns"), "a/b.icns");
  // "de" has an empty display name and falls back to "N", and "it" has nothing but an empty name
  // and drops out. "zz-" is no proper tag but is kept as written.
  NameTables tables{{"de", {{"CFBundleName", "N"}, {"CFBundleDisplayName", ""}}},
                    {"fr", {{"CFBundleDisplayName", "D"}, {"CFBundleName", "N"}}},
                    {"zz-", {{"CFBundleName", "bad tag"}}},
                    {"it", {{"CFBundleName", ""}}}};
  // The order is the priority: for each language the first key with a non-empty value gives the
  // name, so "fr" yields "D" and not "N".
  const std::vector<std::string_view> keys{"CFBundleDisplayName", "CFBundleName"};
  EXPECT_EQ(merge_localized_names("B", tables, keys, std::nullopt).by_lang,
            (std::map<std::string, std::string, std::less<>>{
                {"de", "N"}, {"fr", "D"}, {"zz-", "bad tag"}}));
  // The same tables under the "zh" filter leave nothing, since none of them is Chinese, English,
  // Japanese or Korean.
  EXPECT_TRUE(merge_localized_names("B", tables, keys, "zh").by_lang.empty());
}

// The first case skips the empty element before fr_CA; the second passes over an empty LANGUAGE
// and takes LC_ALL ahead of LANG. The C locale names no language, so it gives no tag rather than a
// default one.
TEST(SystemLanguage, FirstSetVariableNoneStaysNone) {
  const struct {
    std::vector<std::string> env;
    std::optional<std::string> tag;
  } cases[] = {
      {{"LANGUAGE=:fr_CA:de", "LANG=en_US.UTF-8"}, "fr-CA"},
      {{"LANGUAGE=", "LC_ALL=sr_RS@latin", "LANG=de_DE"}, "sr-Latn-RS"},
      {{"LC_MESSAGES=zh_CN.UTF-8", "LANG=de_DE"}, "zh-CN"},
      {{"LANG=C.UTF-8"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto lang = system_language_from(AppEnv{c.env});
    // Both sides become an optional string, so a missing language and a wrong one are caught by
    // the same comparison.
    EXPECT_EQ(lang ? std::optional(lang->to_string()) : std::nullopt, c.tag);
  }
  const auto loc = PosixLocale::parse("sr_RS.UTF-8@latin");
  ASSERT_TRUE(loc);
  // Ordered from the most specific to the least, with the encoding dropped.
  EXPECT_EQ(loc->candidates(),
            (std::vector<std::string>{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}));
  EXPECT_EQ(PosixLocale::parse("zh-Hant-TW")->candidates(),
            (std::vector<std::string>{"zh_TW", "zh"}));  // no glibc modifier for Hant
  // The reverse of the sr_RS@latin case above: the script Latn turns back into the modifier.
  EXPECT_EQ(PosixLocale::parse("sr-Latn-RS")->modifier, "latin");
}

#ifdef ORB_HAVE_ORBHOST
// ---- the linked native module ----------------------------------------------------------

// A dictionary of strings (and one integer or boolean) in the forms libplist writes.
enum class PlistForm : uint8_t { Xml, Binary };

// Any value that is not a string, boolean or integer is taken as a flat dictionary of strings,
// which is the shape of one language in a loctable; a nested value of another type would make get
// throw.
std::string plist_bytes(const std::vector<std::pair<std::string, json>>& members, PlistForm form) {
  plist_t dict = plist_new_dict();
  for (const auto& [k, v] : members) {
    plist_t item = nullptr;
    if (v.is_string()) {
      item = plist_new_string(v.get<std::string>().c_str());
    } else if (v.is_boolean()) {
      item = plist_new_bool(v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer()) {
      item = plist_new_uint(v.get<uint64_t>());
    } else {
      plist_t inner = plist_new_dict();
      for (const auto& [ik, iv] : v.items()) {
        plist_dict_set_item(inner, ik.c_str(), plist_new_string(iv.get<std::string>().c_str()));
      }
      item = inner;
    }
    // The dictionary takes ownership of the item, so plist_free on the root releases the whole
    // tree and items must not be freed on their own.
    plist_dict_set_item(dict, k.c_str(), item);
  }
  char* buf = nullptr;
  uint32_t len = 0;
  std::string out;
  // libplist allocates the buffer, so its bytes are copied into `out` first and the buffer then
  // goes back through the release call that matches the writer.
  if (form == PlistForm::Xml) {
    plist_to_xml(dict, &buf, &len);
    out.assign(buf, len);
    plist_to_xml_free(buf);
  } else {
    plist_to_bin(dict, &buf, &len);
    out.assign(buf, len);
    plist_to_bin_free(buf);
  }
  plist_free(dict);
  return out;
}

// Repeats the main cases against the real native module, with one dictionary as XML, as binary and
// as old-style text. All three must give the same bundle.
TEST(LinkedBridge, InfoPlistInEveryFormLoctablesAndStringsFiles) {
  orblib::logger::ensure_init();
  const PlistNative* linked = linked_plist_native();
  ASSERT_NE(linked, nullptr);
  set_plist_native(*linked);
  BundleTree t;
  const std::vector<std::pair<std::string, json>> info{{"CFBundleName", "Calc"},
                                                       {"CFBundleIdentifier", "com.calc"},
                                                       {"CFBundleExecutable", "calc"},
                                                       {"LSUIElement", true},
                                                       {"NSOther", "ignored"}};
  t.write("A/Xml.app/Contents/Info.plist", plist_bytes(info, PlistForm::Xml));
  t.write("A/Bin.app/Contents/Info.plist", plist_bytes(info, PlistForm::Binary));
  t.write("A/Text.app/Contents/Info.plist",
          "{ CFBundleName = Calc; CFBundleIdentifier = \"com.calc\"; CFBundleExecutable = calc;"
          " LSUIElement = <*BY>; NSOther = (1, 2); }");
  t.write(
      "A/NumVer.app/Contents/Info.plist",
      plist_bytes({{"CFBundleName", "N"}, {"CFBundleIdentifier", "com.n"}, {"CFBundleVersion", 3}},
                  PlistForm::Xml));
  // Names: a binary loctable, a binary strings file, UTF-16 text files, and an odd one.
  t.write("A/Bin.app/Contents/Resources/InfoPlist.loctable",
          plist_bytes({{"de", json{{"CFBundleName", "Rechner"}}},
                       {"fr", json{{"CFBundleDisplayName", "Calculette"}}},
                       {"LocProvenance", json{{"x", "y"}}}},
                      PlistForm::Binary));
  t.write("A/Bin.app/Contents/Resources/ja.lproj/InfoPlist.strings",
          plist_bytes({{"CFBundleName", "電卓"}, {"NSOther", "x"}}, PlistForm::Binary));
  // An even length this time, so the little-endian text must be accepted. The Italian file below
  // is built the same way with one byte more and must be refused.
  t.write("A/Bin.app/Contents/Resources/ko.lproj/InfoPlist.strings",
          u16le("\"CFBundleName\" = \"Gyesangi\";", false));
  // Big-endian: the mark is reversed and the zero comes before each character, not after it. u16le
  // cannot make this form.
  std::string be = "\xFE\xFF";
  for (char c : std::string_view("CFBundleDisplayName = \"Kalk\";")) {
    be += '\0';
    be += c;
  }
  t.write("A/Bin.app/Contents/Resources/sv.lproj/InfoPlist.strings", be);
  t.write("A/Bin.app/Contents/Resources/it.lproj/InfoPlist.strings",
          u16le("\"CFBundleName\" = \"Calcolatrice\";", true));
  ScanContext cx = ScanContext::from_env(AppEnv{});
  ScanOutput out;
  const std::string log = bundle_log_of([&] { scan_dir(t.root() / "A", out, cx); });

  ASSERT_EQ(out.bundles.size(), 3u);
  for (const auto& b : out.bundles) {
    EXPECT_EQ(b.bundle_id, "com.calc") << b.path;
    EXPECT_EQ(b.display_names.base, "Calc") << b.path;
    EXPECT_TRUE(b.hidden) << b.path;
    EXPECT_EQ(b.exec_path, b.path + "/Contents/MacOS/calc");
  }
  // All three bundles share the id com.calc, so find_bundle could return any of them; the path
  // tells them apart.
  const ParsedBundle* bin = nullptr;
  for (const auto& b : out.bundles) {
    if (b.path.ends_with("Bin.app")) bin = &b;
  }
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->display_names.by_lang,
            (std::map<std::string, std::string, std::less<>>{{"de", "Rechner"},
                                                             {"fr", "Calculette"},
                                                             {"ja", "電卓"},
                                                             {"ko", "Gyesangi"},
                                                             {"sv", "Kalk"}}));
  // Stops the test here if the count is wrong, because the next line reads the first element.
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0].second,
            "Failed to parse plist: invalid type: integer `3`, expected a string");
  EXPECT_NE(log.find("it.lproj/InfoPlist.strings: Invalid UTF-16 content in"), std::string::npos)
      << log;
}
#endif

}  // namespace
}  // namespace tarnoli::system_apps::app_scanner
