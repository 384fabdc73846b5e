// The scanner over generated fixture trees: key files, Exec splitting, strings files,
// desktop entries (skips, shadowing, ids, names, links) and bundles through a stand-in of the
// native property-list bridge.
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orblib/macros/logger.h"
#include "orblib/test_support/child_process.h"
#include "tarnoli/modules/system_apps/app_scanner/desktop_exec.h"
#include "tarnoli/modules/system_apps/app_scanner/key_file.h"
#include "tarnoli/modules/system_apps/app_scanner/plist_bridge.h"
#include "tarnoli/modules/system_apps/app_scanner/strings_file.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Each instance owns a fresh directory, so tests can reuse the same file names without seeing each
// other's files. Everything below the root goes with the object, so paths handed out by write and
// dir must not be used after it.
class ScanTree {
 public:
  ScanTree() {
    // mkdtemp writes the chosen suffix over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/app_scanner_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~ScanTree() {
    // The error_code overload reports failure through ec, where the other one would throw out of a
    // destructor. Symlinks are removed as links and not followed, so a link cycle built by a test
    // does not trouble the cleanup.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Creates missing parent folders, and an existing file is truncated first, so a second write to
  // the same path replaces its content.
  fs::path write(const std::string& rel, std::string_view content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file before a caller scans or stats it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }

 private:
  fs::path root_;
};

std::string entry(std::string_view extra, std::string_view name = "App",
                  std::string_view exec = "app") {
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\n{}", name, exec, extra);
}

// The environment is given as NAME=value strings, so a test decides the desktop, PATH and locale
// by what it lists here.
ScanContext scan_cx(std::vector<std::string> env) {
  return ScanContext::from_env(AppEnv{std::move(env)});
}

// All roots share one output and one context, and they are scanned in the order given. Shadowing
// between roots depends on both: the root listed first claims an id.
ScanOutput scan_roots(const std::vector<fs::path>& roots, ScanContext& cx) {
  ScanOutput out;
  for (const auto& r : roots) scan_dir(r, out, cx);
  return out;
}

std::vector<std::string> ids_of(const ScanOutput& out) {
  std::vector<std::string> ids;
  for (const auto& b : out.bundles) ids.push_back(b.bundle_id);
  // A directory listing has no guaranteed order, so the ids are sorted to let tests compare whole
  // lists.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Returns the first match or null. The pointer points into out.bundles, so out must outlive it and
// must not be changed meanwhile.
const ParsedBundle* by_id(const ScanOutput& out, std::string_view id) {
  for (const auto& b : out.bundles) {
    if (b.bundle_id == id) return &b;
  }
  return nullptr;
}

// ---- key files -------------------------------------------------------------------------

TEST(KeyFile, GroupsLocalesEscapesListsAndBooleans) {
  // The input mixes the tolerated forms: a comment, a blank line, spaces around the equals sign
  // and one line ending in \r\n. The doubled backslashes are C++ escapes, so the file itself holds
  // a\sb\nc and so on.
  auto kf = KeyFile::parse(
      "# comment\n\n[Desktop Entry]\nName = Files\nName[de]=Dateien\r\n"
      "Comment=a\\sb\\nc\\td\\re\\\\f\\;g\nKeywords=one;two\\;three;;\nHidden=true\n"
      "NoDisplay=True\nName=Later\n[Desktop Action new]\nName=New\n");
  ASSERT_TRUE(kf) << kf.error().message();
  ASSERT_EQ(kf->groups().size(), 2u);
  const KeyFileGroup* g = kf->group("Desktop Entry");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->string("Name"), "Later");  // a repeated key counts by its last line
  // The \r before the newline is not part of the value.
  EXPECT_EQ(g->find("Name", "de")->raw, "Dateien");
  EXPECT_EQ(g->string("Comment"), "a b\nc\td\re\\f\\;g");
  // The raw value is one;two\;three;; and its escaped semicolon joins two and three. Each plain
  // semicolon ends an item, so the last two give one empty item and not two.
  EXPECT_EQ(g->list("Keywords"), (Argv{"one", "two;three", ""}));
  EXPECT_EQ(g->boolean("Hidden"), true);
  EXPECT_EQ(g->boolean("NoDisplay"), std::nullopt);  // only "true" and "false"
  EXPECT_EQ(kf->group("Desktop Action new")->string("Name"), "New");
  // The last item counts even without a closing semicolon, while an empty value has no items at
  // all.
  EXPECT_EQ(key_file_list("a;b"), (Argv{"a", "b"}));
  EXPECT_EQ(key_file_list(""), Argv{});
}

// Two grades of damage are told apart: a line with broken syntax refuses the whole file, while a
// value that is not UTF-8 costs only its own key.
TEST(KeyFile, RefusedLinesAndDroppedValues) {
  const struct {
    const char* why;
    std::string text;
  } refused[] = {
      {"a key before any group", "Name=x\n[Desktop Entry]\n"},
      {"a line that is no key", "[Desktop Entry]\njust words\n"},
      {"an unclosed header", "[Desktop Entry\n"},
      {"a header with a bracket inside", "[a]b]\n"},
      {"a bad key character", "[g]\nNa me=x\n"},
      {"an empty key", "[g]\n=x\n"},
      {"an unclosed locale", "[g]\nName[de=x\n"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(KeyFile::parse(c.text)) << c.why;
  }
  // The bytes FF and FE cannot occur in UTF-8. They sit on the third line, which is the number
  // expected in the dropped list below.
  auto kf = KeyFile::parse("[g]\nName=ok\nName[fr]=\xff\xfe\n");
  ASSERT_TRUE(kf);
  // The note carries the line number and the key without its locale, so Name[fr] is reported as
  // Name.
  EXPECT_EQ(kf->dropped(), Argv{"line 3: Name"});
  EXPECT_EQ(kf->group("g")->find("Name", "fr"), nullptr);
  // The unlocalized Name survives the loss of its French variant, so the entry can still be shown.
  EXPECT_EQ(kf->group("g")->string("Name"), "ok");
}

// ---- Exec ------------------------------------------------------------------------------

TEST(Exec, ArgumentVectors) {
  // The cases below fix the meaning of the three fields in order: %c gives the first, %i the
  // second after --icon, and %k the third.
  const ExecFields fields{"My App", "foo", "/usr/share/applications/my.desktop"};
  // File and URL codes expand to nothing, since no file is passed at launch. As a whole word such
  // a code leaves no argument, so vim %F gives one word, but inside a word the rest stays, so
  // --file=%f gives --file=. An explicitly quoted empty string does remain as an empty argument.
  const struct {
    const char* exec;  // after the key-file unescape
    Argv argv;
  } cases[] = {
      {"vim %F", {"vim"}},
      {"\"/opt/My App/run\" --x %u", {"/opt/My App/run", "--x"}},
      {"app %i", {"app", "--icon", "foo"}},
      {"app --name=%c", {"app", "--name=My App"}},
      {"app %k", {"app", "/usr/share/applications/my.desktop"}},
      {"app 100%%", {"app", "100%"}},
      {"app \"%f\" --file=%f", {"app", "--file="}},  // a code inside quotes is dropped too
      {"app %d %D %n %N %v %m x", {"app", "x"}},
      {"app \"a \\\"q\\\" \\$HOME \\` \\\\ b\"", {"app", "a \"q\" $HOME ` \\ b"}},
      {"app a|b;c>d", {"app", "a|b;c>d"}},  // no shell: taken literally
      {"app \"\"", {"app", ""}},
      {"app  \t x", {"app", "x"}},
      {"app x%iy", {"app", "xy"}},  // %i expands only as a whole argument
      {"app \\ x", {"app", " x"}},
  };
  for (const auto& c : cases) {
    auto argv = split_exec(c.exec, fields);
    // This must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(argv) << c.exec << ": " << argv.error().message();
    EXPECT_EQ(*argv, c.argv) << c.exec;
  }
  EXPECT_EQ(*split_exec("app %i", {"n", "", "p"}), Argv{"app"});  // no Icon, no --icon
  // In order: a quote never closed, a backslash with nothing after it, an unknown code, and a
  // percent sign at the very end. Each fails the whole line and returns no partial argument list.
  for (const char* bad : {"app \"open", "app x\\", "app %z", "app %"}) {
    EXPECT_FALSE(split_exec(bad, fields)) << bad;
  }
  // The exact texts matter, because the scanner puts them into its own log line; the malformed
  // entry test looks for the quote message there.
  EXPECT_EQ(split_exec("app %z", fields).error().message(), "unknown field code %z");
  EXPECT_EQ(split_exec("app \"x", fields).error().message(), "unterminated quote");
}

TEST(Exec, TwoLayersOfEscapes) {
  // Four backslashes in the file are two after the key-file unescape and one argument
  // backslash after the Exec quoting.
  auto kf = KeyFile::parse("[Desktop Entry]\nExec=app \"a\\\\\\\\b\" \\s\n");
  ASSERT_TRUE(kf);
  const std::string exec = *kf->group("Desktop Entry")->string("Exec");
  // Each pair of backslashes has become one, so two are left between a and b. The \s became a
  // space, which gives the two spaces at the end.
  EXPECT_EQ(exec, "app \"a\\\\b\"  ");
  // The trailing spaces only separate arguments, so they do not add an empty third one.
  EXPECT_EQ(*split_exec(exec, {}), (Argv{"app", "a\\b"}));
}

// ---- strings files ---------------------------------------------------------------------

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Writes a byte order mark and then two bytes per character, the zero byte second for
// little-endian and first for big-endian. That is right only for ASCII input, where the high byte
// of each unit is zero.
std::vector<uint8_t> utf16(std::string_view ascii, bool little, bool odd = false) {
  std::vector<uint8_t> out =
      little ? std::vector<uint8_t>{0xFF, 0xFE} : std::vector<uint8_t>{0xFE, 0xFF};
  for (char c : ascii) {
    if (little) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(0);
    } else {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(c));
    }
  }
  // One byte more leaves half a code unit at the end, which the decoder has to refuse.
  if (odd) out.push_back(0);
  return out;
}

TEST(StringsFile, QuotedTokens) {
  // The token must start at the first character and ends at the next unescaped quote; what follows
  // it is ignored.
  EXPECT_EQ(strings_quoted_token("\"abc\" = x"), "abc");
  // Escapes are stepped over but not resolved, so the backslash is still in the result.
  EXPECT_EQ(strings_quoted_token(R"("a\"b")"), R"(a\"b)");
  // The two backslashes escape each other, so the quote after them closes the token. Looking only
  // at the one character before the quote would run on into the tail.
  EXPECT_EQ(strings_quoted_token(R"("a\\" tail")"), R"(a\\)");
  EXPECT_EQ(strings_quoted_token("\"\""), "");
  EXPECT_EQ(strings_quoted_token("abc\""), std::nullopt);
  EXPECT_EQ(strings_quoted_token("\"open"), std::nullopt);
}

TEST(StringsFile, TextForms) {
  const struct {
    const char* why;
    std::vector<uint8_t> bytes;
    NameTable table;
  } cases[] = {
      {"escaped quotes in the value",
       bytes_of(R"("CFBundleName" = "Say \"hi\"";)"),
       {{"CFBundleName", "Say \"hi\""}}},
      {"an unquoted key",
       bytes_of("CFBundleDisplayName = \"Rechner\";"),
       {{"CFBundleDisplayName", "Rechner"}}},
      {"an unquoted value is skipped", bytes_of("CFBundleName = Rechner;"), {}},
      {"a block comment around the old line",
       bytes_of("/* \"CFBundleName\" = \"Old\"; */\n\"CFBundleName\" = \"New\";"),
       {{"CFBundleName", "New"}}},
      {"a comment cut even inside quotes",
       bytes_of("\"CFBundleName\" = \"a/*b\";\n\"CFBundleDisplayName\" = \"c*/d\";"),
       {{"CFBundleName", "ad"}}},
      {"an unterminated comment drops the rest",
       bytes_of("\"CFBundleName\"=\"A\";/*\n\"CFBundleDisplayName\"=\"B\";"),
       {{"CFBundleName", "A"}}},
      {"one \\r trimmed and line comments",
       bytes_of("// x\r\n\"CFBundleName\"=\"A\";\r\n"),
       {{"CFBundleName", "A"}}},
      {"other keys are not kept", bytes_of("\"NSHumanReadableCopyright\" = \"c\";"), {}},
      {"empty values are stored",
       bytes_of("\"CFBundleName\"=\"A\";\n\"CFBundleName\"=\"\";"),
       {{"CFBundleName", ""}}},
      {"the unescape table",
       bytes_of(R"("CFBundleName" = "a\nb\tc\/d\\e\qf\"g";)"),
       {{"CFBundleName", "a\nb\tc/d\\e\\qf\"g"}}},
      {"UTF-16 little-endian", utf16("\"CFBundleName\" = \"LE\";", true), {{"CFBundleName", "LE"}}},
      {"UTF-16 big-endian", utf16("\"CFBundleName\" = \"BE\";", false), {{"CFBundleName", "BE"}}},
      {"invalid UTF-8 replaced",
       bytes_of("\"CFBundleName\" = \"a\xff\";"),
       {{"CFBundleName", "a\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) {
    auto t = parse_strings_text(c.bytes, "x.strings");
    ASSERT_TRUE(t) << c.why;
    EXPECT_EQ(*t, c.table) << c.why;
  }
  // The file name passed in serves the error text, which is why a longer path is used here than in
  // the table.
  auto odd =
      parse_strings_text(utf16("\"CFBundleName\" = \"X\";", true, true), "p/InfoPlist.strings");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "Invalid UTF-16 content in p/InfoPlist.strings");
  // An unpaired surrogate becomes U+FFFD.
  std::vector<uint8_t> lone = utf16("\"CFBundleName\" = \"?\";", true);
  // The text ends in a question mark, a quote and a semicolon, two bytes each, so the question
  // mark starts six bytes from the end. Writing 00 D8 there makes the unit D800, a high surrogate,
  // and the quote after it is no low surrogate.
  lone[lone.size() - 6] = 0x00;
  lone[lone.size() - 5] = 0xD8;
  // Only the lone unit is replaced. The quote behind it still closes the value, so the result is
  // exactly one replacement character.
  EXPECT_EQ(parse_strings_text(lone, "x")->at("CFBundleName"), "\xef\xbf\xbd");
}

// ---- desktop entries -------------------------------------------------------------------

TEST(DesktopEntries, EachSkipAndWhatIsKept) {
  ScanTree t;
  // A TryExec program has to be executable to count, hence the mode set on the next line.
  t.write("bin/present", "#!/bin/sh\n");
  ::chmod((t.root() / "bin/present").c_str(), 0755);
  const fs::path apps = t.dir("apps");
  t.write("apps/plain.desktop", entry(""));
  t.write("apps/nodisplay.desktop", entry("NoDisplay=true\n"));
  t.write("apps/hidden.desktop", entry("Hidden=true\n"));
  t.write("apps/gnome-only.desktop", entry("OnlyShowIn=GNOME;\n"));
  t.write("apps/kde-only.desktop", entry("OnlyShowIn=GNOME;KDE;\n"));
  t.write("apps/not-kde.desktop", entry("NotShowIn=KDE;\n"));
  t.write("apps/missing-tryexec.desktop", entry("TryExec=surely-not-installed-here\n"));
  t.write("apps/present-tryexec.desktop", entry("TryExec=present\n"));
  t.write("apps/link.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=https://x\n");
  t.write("apps/notes.txt", entry(""));
  t.write("apps/.hidden-dot.desktop", entry(""));
  // An entry in a subfolder takes the folder into its id, joined with a dash: kde4/foo.desktop
  // becomes kde4-foo.
  t.write("apps/kde4/foo.desktop", entry(""));
  // PATH names only the fixture's bin folder, so the TryExec results do not depend on what the
  // machine has installed.
  const std::string path = "PATH=" + (t.root() / "bin").string();

  // The variable is a colon-separated list and one matching name is enough: KDE in second place
  // admits kde-only and shuts out not-kde.
  ScanContext kde = scan_cx({"XDG_CURRENT_DESKTOP=ubuntu:KDE", path});
  const ScanOutput out = scan_roots({apps}, kde);
  EXPECT_EQ(ids_of(out), (Argv{"kde-only", "kde4-foo", "plain", "present-tryexec"}));
  // An entry left out on purpose is not a failure.
  EXPECT_TRUE(out.failures.empty());

  // Without XDG_CURRENT_DESKTOP every OnlyShowIn entry is skipped.
  ScanContext none = scan_cx({path});
  // With no desktop name NotShowIn has nothing to match, so not-kde appears now, while kde-only
  // goes.
  EXPECT_EQ(ids_of(scan_roots({apps}, none)),
            (Argv{"kde4-foo", "not-kde", "plain", "present-tryexec"}));
}

TEST(DesktopEntries, RecordFields) {
  ScanTree t;
  t.write("bin/tool", "#!/bin/sh\n");
  ::chmod((t.root() / "bin/tool").c_str(), 0755);
  // PATH will lead through this link, so the name found by the lookup differs from the real path
  // of the program.
  fs::create_directory_symlink(t.root() / "bin", t.root() / "linkbin");
  const fs::path apps = t.dir("apps");
  const fs::path file =
      t.write("apps/tool.desktop",
              entry("Icon=/opt/icons/tool.png\nPath=/srv\nTerminal=true\nStartupWMClass=Tool\n"
                    "TryExec=tool\nGenericName=Never searched\nKeywords=nope;\n",
                    "Tool", "tool --go %U"));
  t.write("apps/themed.desktop", entry("Icon=accessories-text-editor\n", "Ed", "/no/such/ed %f"));
  ScanContext cx = scan_cx({"PATH=" + (t.root() / "linkbin").string()});
  const ScanOutput out = scan_roots({apps}, cx);
  const ParsedBundle* b = by_id(out, "tool");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->kind, AppKind::DesktopEntry);
  EXPECT_EQ(b->path, file.string());
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The time is cut to whole seconds before it is scaled, so the last three digits are always
  // zero.
  EXPECT_EQ(b->mtime_ms, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000);
  // Through PATH and realpath: the link directory is resolved, as /proc/<pid>/exe shows it.
  EXPECT_EQ(b->exec_path, fs::canonical(t.root() / "bin/tool").string());
  // The command is kept as written, field codes included; the resolved program is in exec_path.
  EXPECT_EQ(b->exec, "tool --go %U");
  EXPECT_EQ(b->icon, "/opt/icons/tool.png");
  // An absolute Icon value is already a path and is copied as it stands.
  EXPECT_EQ(b->icon_path, "/opt/icons/tool.png");
  EXPECT_TRUE(b->has_icon);
  EXPECT_EQ(b->work_dir, "/srv");
  EXPECT_TRUE(b->terminal);
  EXPECT_EQ(b->startup_wm_class, "Tool");
  EXPECT_EQ(b->try_exec, "tool");
  // GenericName and Keywords do not reach the names, and without a Name[...] line the language map
  // stays empty.
  EXPECT_EQ(b->display_names, (LocalizedNames{"Tool", {}}));
  EXPECT_FALSE(b->hidden);
  EXPECT_TRUE(b->short_version.empty());
  const ParsedBundle* ed = by_id(out, "themed");
  ASSERT_NE(ed, nullptr);
  EXPECT_EQ(ed->icon_path, "");  // a theme name is looked up later
  // has_icon says that an icon is named, not that a file for it was found, so it can be true while
  // icon_path is empty.
  EXPECT_TRUE(ed->has_icon);
  EXPECT_EQ(ed->exec_path, "/no/such/ed");  // unresolved: the word itself
}

TEST(DesktopEntries, UserHiddenCopyShadowsTheSystemsAcrossRoots) {
  ScanTree t;
  const fs::path user = t.dir("user");
  const fs::path sys = t.dir("sys");
  t.write("user/gone.desktop", "[Desktop Entry]\nHidden=true\n");  // no Name or Exec needed
  t.write("sys/gone.desktop", entry(""));
  t.write("sys/kept.desktop", entry(""));
  t.write("user/mine.desktop", entry("", "Mine"));
  t.write("sys/mine.desktop", entry("", "Theirs"));
  ScanContext cx = scan_cx({});
  // The user root has to come first. Its entry takes the id even when it is hidden and yields no
  // record, so the system copy of gone stays out.
  const ScanOutput out = scan_roots({user, sys}, cx);
  EXPECT_EQ(ids_of(out), (Argv{"kept", "mine"}));
  EXPECT_EQ(by_id(out, "mine")->display_names.base, "Mine");
}

TEST(DesktopEntries, LocalizedNames) {
  ScanTree t;
  const fs::path apps = t.dir("apps");
  // Eleven localized lines: eight give a tag with a name, C and x give no tag, and fr has an empty
  // value. The tag stored for the user's own locale brings the eight to the nine counted below.
  t.write("apps/n.desktop",
          entry("Name[zh_CN]=计算器\nName[zh_TW]=小算盤\nName[sr@latin]=Kalkulator\n"
                "Name[sr]=Калкулатор\nName[de.UTF-8]=Rechner\nName[ja]=電卓\nName[ko]=계산기\n"
                "Name[en_GB]=Calculator\nName[C]=none\nName[x]=no tag\nName[fr]=\n",
                "Calc"));
  {
    ScanContext cx = scan_cx({"LANG=de_DE.UTF-8"});
    const auto out = scan_roots({apps}, cx);
    ASSERT_EQ(out.bundles.size(), 1u);
    const auto& names = out.bundles[0].display_names.by_lang;
    EXPECT_EQ(names.at("zh-CN"), "计算器");
    EXPECT_EQ(names.at("zh-TW"), "小算盤");
    EXPECT_EQ(names.at("sr-Latn"), "Kalkulator");
    EXPECT_EQ(names.at("sr"), "Калкулатор");
    EXPECT_EQ(names.at("de"), "Rechner");
    // The user's own choice (de_DE -> de) stored under the exact tag.
    EXPECT_EQ(names.at("de-DE"), "Rechner");
    EXPECT_EQ(names.size(), 9u);  // C and x give no tag; an empty value is not kept
  }
  {
    // sr_RS@latin: sr_RS@latin, sr_RS, sr@latin, sr -> sr@latin wins over sr.
    ScanContext cx = scan_cx({"LANGUAGE=sr_RS@latin:de", "LANG=de_DE.UTF-8"});
    const auto out = scan_roots({apps}, cx);
    EXPECT_EQ(out.bundles[0].display_names.by_lang.at("sr-Latn-RS"), "Kalkulator");
  }
  {
    // With the system language zh only zh, en, ja and ko are kept.
    ScanContext cx = scan_cx({"LC_ALL=zh_CN.UTF-8"});
    const auto out = scan_roots({apps}, cx);
    Argv tags;
    for (const auto& [tag, name] : out.bundles[0].display_names.by_lang) tags.push_back(tag);
    // The tags are compared in the order the map yields them, so this also relies on sorted
    // iteration.
    EXPECT_EQ(tags, (Argv{"en-GB", "ja", "ko", "zh-CN", "zh-TW"}));
  }
}

TEST(DesktopEntries, MalformedAndOversizedWarnAndSkip) {
  // The logger has to be up before output is captured, or the expected warnings could be missed.
  orblib::logger::ensure_init();
  ScanTree t;
  const fs::path apps = t.dir("apps");
  t.write("apps/good.desktop", entry(""));
  t.write("apps/second-group.desktop", "[Other]\nA=b\n" + entry(""));
  t.write("apps/garbage.desktop", "[Desktop Entry]\nthis is not a key\n");
  t.write("apps/noname.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
  t.write("apps/noexec.desktop", "[Desktop Entry]\nType=Application\nName=x\n");
  t.write("apps/badexec.desktop", entry("", "B", "app \"open"));
  t.write("apps/badutf.desktop", entry("Name[fr]=\xc3\x28\n", "U"));
  // The padding alone is 1 MiB, so the lines before it push the file over that size. It is a
  // single comment line, so only the size can be the reason for skipping it.
  t.write("apps/huge.desktop", entry(std::string(1024 * 1024, '#')));
  ASSERT_EQ(::mkfifo((apps / "fifo.desktop").c_str(), 0600), 0);  // never opened: no hang
  ScanContext cx = scan_cx({});
  // Result and log are declared outside the block, so the capture has ended before the assertions
  // run and their output goes to the real stdout.
  ScanOutput out;
  std::string log;
  {
    orblib::test_support::StdoutCapture cap;
    out = scan_roots({apps}, cx);
    log = cap.take();
  }
  // C3 opens a two-byte sequence that 28 cannot continue, so badutf loses its French name only and
  // is still listed.
  EXPECT_EQ(ids_of(out), (Argv{"badutf", "good"}));
  EXPECT_TRUE(out.failures.empty());
  for (const char* what :
       {"second-group.desktop: [Desktop Entry] is not the first group",
        "garbage.desktop: line 2: not a group, key or comment", "noname.desktop: no Name",
        "noexec.desktop: no Exec", "badexec.desktop: malformed Exec: unterminated quote"}) {
    // Joining an empty path adds the trailing slash, so the text is the full path of the file
    // followed by its reason.
    EXPECT_NE(log.find(std::string("app_scanner: skip malformed desktop entry ") +
                       (apps / "").string() + what),
              std::string::npos)
        << what << "\n"
        << log;
  }
  // The size case has a wording of its own, without the word malformed, and the log level and
  // target are checked along with it.
  EXPECT_NE(
      log.find("WARN  [tarnoli::modules::app_scanner::scanner] app_scanner: skip desktop entry " +
               (apps / "huge.desktop").string()),
      std::string::npos);
  EXPECT_NE(log.find("badutf.desktop: value not UTF-8, key dropped (line 5: Name)"),
            std::string::npos)
      << log;
}

TEST(DesktopEntries, LinksAreFollowedOnceAndCyclesEnd) {
  ScanTree t;
  const fs::path apps = t.dir("apps");
  t.write("apps/sub/a.desktop", entry(""));
  t.write("elsewhere/b.desktop", entry(""));
  fs::create_directory_symlink(t.root() / "elsewhere", apps / "linked");
  // Without a record of the folders already entered, the walk would go round through sub/loop/sub
  // again and again.
  fs::create_directory_symlink(apps, apps / "sub/loop");       // back to the root
  fs::create_directory_symlink(apps / "sub", apps / "again");  // the same folder twice
  // A link to a file counts as an entry under the link's own name, although the same target is
  // also reached through the linked folder.
  fs::create_symlink(t.root() / "elsewhere/b.desktop", apps / "file-link.desktop");
  fs::create_symlink(t.root() / "nowhere", apps / "dangling.desktop");
  ScanContext cx = scan_cx({});
  const auto out = scan_roots({apps}, cx);
  const auto ids = ids_of(out);
  // "sub" and "again" are one folder: whichever the listing gives first is walked.
  ASSERT_EQ(ids.size(), 3u) << fmt::format("{}", fmt::join(ids, ","));
  EXPECT_TRUE(ids[0] == "again-a" || ids[0] == "sub-a");
  EXPECT_EQ(ids[1], "file-link");
  EXPECT_EQ(ids[2], "linked-b");
  // The dangling link is passed over without being recorded as a failure.
  EXPECT_TRUE(out.failures.empty());
}

TEST(DesktopEntries, CacheKeepsEntriesUntilTheFileChangesButRechecksTryExec) {
  ScanTree t;
  const fs::path apps = t.dir("apps");
  const fs::path file = t.write("apps/c.desktop", entry("TryExec=later\n", "First"));
  const fs::path later = t.root() / "bin/later";
  const std::string path = "PATH=" + (t.root() / "bin").string();
  // Each call builds a new context, so the parse cache is all that carries over from one scan to
  // the next.
  auto scan = [&] {
    ScanContext cx = scan_cx({path});
    return scan_roots({apps}, cx);
  };
  // The entry is parsed and cached although it is not listed, which is what lets the second scan
  // answer from the cache.
  EXPECT_TRUE(scan().bundles.empty());  // TryExec not there yet
  t.write("bin/later", "#!/bin/sh\n");
  ::chmod(later.c_str(), 0755);
  // The cache is shared by the whole process and other tests may have raised the counter, so only
  // the difference is checked. The mutex guards every access to it.
  size_t hits = 0;
  {
    std::lock_guard lock(parse_cache().mu);
    hits = parse_cache().entry_hits;
  }
  auto out = scan();
  ASSERT_EQ(out.bundles.size(), 1u);  // answered from the cache, TryExec checked again
  {
    std::lock_guard lock(parse_cache().mu);
    EXPECT_EQ(parse_cache().entry_hits, hits + 1);
  }
  // Rewritten within the same second: the nanoseconds and the size tell.
  struct stat before {};
  ::stat(file.c_str(), &before);
  // Second! is two characters longer than First, so the size changes along with the content.
  t.write("apps/c.desktop", entry("TryExec=later\n", "Second!"));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // The old seconds are put back and only the nanoseconds move by one. The modulo keeps the field
  // in its legal range: 999,999,999 becomes 0 and not a billion, which utimensat would reject.
  times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1'000'000'000;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  out = scan();
  ASSERT_EQ(out.bundles.size(), 1u);
  EXPECT_EQ(out.bundles[0].display_names.base, "Second!");
}

}  // namespace
}  // namespace tarnoli::system_apps::app_scanner
