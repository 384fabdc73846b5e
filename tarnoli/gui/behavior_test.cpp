// The behaviour settings against real files in a data directory of the test's own, and the
// hotkey flows that need no X server.
#include "tarnoli/gui/behavior.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"
#include "tarnoli/gui/hotkey.h"

namespace tarnoli::gui::behavior {
namespace {

namespace fs = std::filesystem;
using K = BehaviorPrefsKey;

// XDG_DATA_HOME in a fresh directory (on /dev/shm when there is one: the saves sync).
class BehaviorFiles : public ::testing::Test {
 protected:
  // Each test gets a data directory of its own, since the getters and setters take no path and
  // find their file through the environment.
  void SetUp() override {
    // Stays empty when the variable was not set, which tells TearDown to unset it instead of
    // leaving an empty value behind.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_env_ = old;
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string and not a constant.
    std::string tmpl = (base / "tarnoli_behavior_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // Only the path is worked out here. The file does not exist until a test writes it or the code
    // under test creates it.
    file_ = root_ / orbgui::app_dir_name() / "behavior.json";
    // The key binding is process state outside the data directory, so a value left by an earlier
    // test would otherwise carry over into this one.
    hotkey::set_window_switch_key_binding(std::nullopt);
  }
  void TearDown() override {
    if (saved_env_) {
      ::setenv("XDG_DATA_HOME", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Replaces the whole file. The directory is made first because a stream does not create one, and
  // the temporary stream closes at the end of the statement, so the next getter sees the full
  // text.
  void write(std::string_view text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  // A missing file gives "" as well, so a test that cares about the difference has to check that
  // the file exists.
  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Throws on an empty or broken file, so it belongs after a setter that has written or a valid
  // write().
  nlohmann::json stored_json() const { return nlohmann::json::parse(contents()); }

  std::optional<std::string> saved_env_;
  fs::path root_;
  fs::path file_;
};

// Every getter's result, in one printable record.
struct Getters {
  std::optional<uint8_t> auto_close;
  bool ime;
  std::optional<std::string> hotkey;
  bool window_search;
  std::optional<std::string> switch_hotkey;
  bool other_desktops;
  // Only the number of cells is compared; which cells they are is left to the setter test.
  size_t layout_cells;
  uint32_t icon_size;
  PinyinSearchMode pinyin;
  std::optional<std::vector<std::string>> langs;
  friend bool operator==(const Getters&, const Getters&) = default;
  // The values are positional and must follow the order of the fields: two swapped bool getters
  // would still compile. The file is read once per getter, ten times in all.
  static Getters now() {
    return {behavior_auto_close_secs(),
            behavior_search_ime_enabled(),
            behavior_hotkey(),
            behavior_window_search_enabled(),
            behavior_window_switch_hotkey(),
            behavior_show_other_desktop_windows(),
            behavior_layout().order.size(),
            behavior_app_icon_size(),
            behavior_search_pinyin(),
            behavior_search_langs()};
  }
};
// Also positional: IME and window search default to true, other desktops to false, the layout to
// no cells and the icon size to 128.
const Getters kUnset{
    std::nullopt,           true,        std::nullopt, true, std::nullopt, false, 0, 128,
    PinyinSearchMode::Auto, std::nullopt};

TEST_F(BehaviorFiles, MissingFileIsCreatedAndEveryGetterGivesItsUnsetResult) {
  // This call is what creates the file, so it has to come before the checks on the file. The file
  // it creates is empty, and an empty file counts as unset and not as broken.
  EXPECT_EQ(Getters::now(), kUnset);
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(contents(), "");
  auto p = behavior_prefs_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, file_);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts into the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BehaviorFiles, StoredTextsToGetterResults) {
  struct Case {
    // The whole file as written. Member names are the numbers of BehaviorPrefsKey, so "7" is the
    // icon size.
    std::string file;
    // Takes the whole record, so that one case can check several settings at once.
    std::function<bool(const Getters&)> check;
    std::string what;
  };
  // Numbers must fill the text and fit their type: "255" is a delay but "256" is unset, and
  // 4294967296, one above the 32-bit maximum, falls back to 128. A leading plus is accepted, a
  // blank or a suffix is not. The layout and the language list are JSON inside a JSON text, hence
  // the escaped quotes.
  const std::vector<Case> cases = {
      {R"({"0":"off"})", [](const Getters& g) { return !g.auto_close; }, "off"},
      {R"({"0":"0"})", [](const Getters& g) { return g.auto_close == 0; }, "zero is a delay"},
      {R"({"0":"+64"})", [](const Getters& g) { return g.auto_close == 64; }, "plus sign"},
      {R"({"0":"255"})", [](const Getters& g) { return g.auto_close == 255; }, "u8 max"},
      {R"({"0":"256"})", [](const Getters& g) { return !g.auto_close; }, "256"},
      {R"({"0":"abc"})", [](const Getters& g) { return !g.auto_close; }, "abc"},
      {R"({"0":"-1"})", [](const Getters& g) { return !g.auto_close; }, "-1"},
      {R"({"0":" 5"})", [](const Getters& g) { return !g.auto_close; }, "blank"},
      {R"({"0":"+"})", [](const Getters& g) { return !g.auto_close; }, "bare plus"},
      {R"({"1":"0","3":"0","5":"1"})",
       [](const Getters& g) { return !g.ime && !g.window_search && g.other_desktops; }, "flags"},
      {R"({"1":"true","3":"yes","5":"true"})",
       [](const Getters& g) { return !g.ime && !g.window_search && !g.other_desktops; },
       "flags other than 1 are false"},
      {R"({"2":"Alt+Space","4":""})",
       [](const Getters& g) { return g.hotkey == "Alt+Space" && !g.switch_hotkey; }, "texts"},
      {R"({"7":"+64"})", [](const Getters& g) { return g.icon_size == 64; }, "icon plus"},
      {R"({"7":"4294967295"})", [](const Getters& g) { return g.icon_size == 4294967295u; },
       "u32 max"},
      {R"({"7":"4294967296"})", [](const Getters& g) { return g.icon_size == 128; }, "overflow"},
      {R"({"7":"12px"})", [](const Getters& g) { return g.icon_size == 128; }, "suffix"},
      {R"({"8":"on"})", [](const Getters& g) { return g.pinyin == PinyinSearchMode::On; }, "on"},
      {R"({"8":"off"})", [](const Getters& g) { return g.pinyin == PinyinSearchMode::Off; }, "off"},
      {R"({"8":"ON"})", [](const Getters& g) { return g.pinyin == PinyinSearchMode::Auto; },
       "ON is auto"},
      {R"({"8":"yes"})", [](const Getters& g) { return g.pinyin == PinyinSearchMode::Auto; },
       "yes is auto"},
      {R"({"9":"[]"})", [](const Getters& g) { return g.langs == std::vector<std::string>{}; },
       "empty list"},
      {R"({"9":"[\"fr\",\"en\"]"})",
       [](const Getters& g) {
         return g.langs == std::vector<std::string>{"fr", "en"};
       },
       "list"},
      {R"({"9":"[\"fr\",1]"})", [](const Getters& g) { return !g.langs; }, "non-string"},
      {R"({"9":"[] x"})", [](const Getters& g) { return !g.langs; }, "trailing"},
      {R"({"9":"{}"})", [](const Getters& g) { return !g.langs; }, "object"},
      {R"({"6":"{\"order\":[{\"App\":[\"a\",\"/a\"]}]}"})",
       [](const Getters& g) { return g.layout_cells == 1; }, "layout"},
      {R"({"6":"{\"order\":[{\"Group\":1}]}"})",
       [](const Getters& g) { return g.layout_cells == 0; }, "broken layout"},
      {R"({"12":"kept","0":"5"})", [](const Getters& g) { return g.auto_close == 5; },
       "other numbers beside"},
      {R"({"0":"5","0":"7"})", [](const Getters& g) { return g.auto_close == 7; },
       "the later of two"},
  };
  // Each write replaces the file, so no case sees a key from the case before.
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_TRUE(c.check(Getters::now())) << c.what << ": " << c.file;
  }
}

TEST_F(BehaviorFiles, BrokenFilesGiveUnsetResultsOneWarnAndStayUnchanged) {
  // The value is an array instead of a text and is nested 10000 deep, so the reader must turn it
  // down without exhausting the stack.
  const std::string deep_layout =
      "{\"6\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // One bad member makes the whole file unreadable: in the second entry the valid "0":"5" is lost
  // beside "x3". Member names must be plain decimal numbers that fit uint8_t, so "03", "+3", "256"
  // and "-1" are broken, whereas an unknown but well-formed "12" is kept. The rest have a value
  // that is no text, a byte that is not UTF-8, a top level that is no object, or a missing end.
  const std::vector<std::string> files = {
      R"({"0":5})",    R"({"x3":"1","0":"5"})", "{\"2\":\"Alt+\xff\"}", deep_layout,
      R"({"03":"1"})", R"({"+3":"1"})",         R"({"256":"1"})",       R"({"-1":"1"})",
      R"([1,2])",      R"({"0":"5")",
  };
  for (const auto& f : files) {
    write(f);
    orblib::test_support::StdoutCapture capture;
    // The message is cut to 40 characters to keep the 20000 brackets of the nested file out of the
    // test output.
    EXPECT_EQ(behavior_auto_close_secs(), std::nullopt) << f.substr(0, 40);
    std::string log = capture.take();
    // Exactly one line per getter call, so that a broken file does not flood the log.
    EXPECT_EQ(orblib::test_support::count_of(log, "Failed to load ui prefs"), 1u)
        << f.substr(0, 40) << log;
    EXPECT_NE(log.find("tarnoli::gui::behavior::BehaviorPrefsKey"), std::string::npos) << log;
    // A second capture keeps the setter's lines apart from the getter's, so each count covers one
    // call.
    orblib::test_support::StdoutCapture capture2;
    set_behavior_auto_close_secs(3);
    log = capture2.take();
    EXPECT_EQ(orblib::test_support::count_of(log, "Failed to persist auto-close setting: "), 1u)
        << log;
    EXPECT_EQ(contents(), f) << "a setter must not overwrite what it could not read";
    // The broken file is not moved aside under another name either; it stays where the user can
    // repair it.
    EXPECT_FALSE(fs::exists(file_.string() + ".unreadable"));
  }
}

TEST_F(BehaviorFiles, SettersStoreTheirTexts) {
  set_behavior_auto_close_secs(0);
  set_behavior_search_ime_enabled(false);
  set_behavior_hotkey("Alt+Space");
  set_behavior_window_search_enabled(true);
  set_behavior_window_switch_hotkey("Alt+Tab");
  set_behavior_show_other_desktop_windows(true);
  // The cell is written as an object with named members, while the getter case above reads the
  // positional form ["a","/a"].
  persist_layout(data::LayoutCfg{{data::AppCell{"a", "/a"}}});
  set_behavior_app_icon_size(64);
  set_behavior_search_pinyin(PinyinSearchMode::Off);
  persist_search_langs({"zh", "en"});
  // Compared as parsed JSON, so the order of the members in the file does not matter. Every value
  // is a text, including the numbers and flags.
  const nlohmann::json want = {
      {"0", "0"},
      {"1", "0"},
      {"2", "Alt+Space"},
      {"3", "1"},
      {"4", "Alt+Tab"},
      {"5", "1"},
      {"6", R"({"order":[{"App":{"bundle_id":"a","app_path":"/a"}}]})"},
      {"7", "64"},
      {"8", "off"},
      {"9", R"(["zh","en"])"},
  };
  EXPECT_EQ(stored_json(), want);
  // None of the values stored above contains a blank, so any blank found would come from the
  // formatting.
  EXPECT_EQ(contents().find(' '), std::string::npos) << "compact";
  // A delay of 0 is a real value and must not read back as switched off.
  EXPECT_EQ(behavior_auto_close_secs(), std::optional<uint8_t>(0));

  // Auto is also what an absent key means, yet choosing it over a stored "off" writes the text
  // "auto" and does not remove the key.
  set_behavior_search_pinyin(PinyinSearchMode::Auto);
  EXPECT_EQ(stored_json()["8"], "auto");
  // No delay is stored as "off", which the getter turns back into nullopt.
  set_behavior_auto_close_secs(std::nullopt);
  EXPECT_EQ(stored_json()["0"], "off");
  // The key stays in the file with an empty text, and the getters treat that as no hotkey.
  clear_window_switch_hotkey();
  EXPECT_EQ(stored_json()["4"], "");
  EXPECT_FALSE(has_window_switch_hotkey());
}

TEST_F(BehaviorFiles, UnknownMembersSurviveAWriteAndUnchangedSetsDoNotTouchTheFile) {
  // "12" is no BehaviorPrefsKey. A setter that rewrote only the keys it knows would drop it.
  write(R"({"12":"kept","0":"5"})");
  set_behavior_hotkey("Alt+F5");
  EXPECT_EQ(stored_json(), (nlohmann::json{{"12", "kept"}, {"0", "5"}, {"2", "Alt+F5"}}));

  const std::string before = contents();
  struct stat st0 {};
  ASSERT_EQ(::stat(file_.c_str(), &st0), 0);
  // Same value again, and the icon size at its unset default: nothing is written.
  set_behavior_hotkey("Alt+F5");
  set_behavior_auto_close_secs(5);
  // The file has no "7", but 128 equals what the getter gives without it, so the set counts as
  // unchanged and adds no key.
  set_behavior_app_icon_size(128);
  struct stat st1 {};
  ASSERT_EQ(::stat(file_.c_str(), &st1), 0);
  EXPECT_EQ(contents(), before);
  // An atomic replacement puts a new file in place of the old one, so the same inode shows that no
  // save took place, even one with identical text.
  EXPECT_EQ(st1.st_ino, st0.st_ino) << "the file was replaced";
  // Both parts of the time are compared, since a rewrite within the same second changes only the
  // nanoseconds.
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
}

// Each set reads the file, merges one key and replaces it. Without a lock around the whole
// sequence, one thread could write back a file read before the other's save and so undo it.
TEST_F(BehaviorFiles, TwoThreadsSettingDifferentKeysKeepBoth) {
  constexpr int kRounds = 1000;
  std::thread a([] {
    // The sizes run from 200 to 1199, so they differ each round and never equal the default 128;
    // no set is skipped as unchanged.
    for (int i = 0; i < kRounds; ++i) set_behavior_app_icon_size(static_cast<uint32_t>(i + 200));
  });
  std::thread b([] {
    for (int i = 0; i < kRounds; ++i) set_behavior_hotkey(fmt::format("Alt+F{}", i));
  });
  a.join();
  b.join();
  // Each key has a single writer, so its last round must be what remains: 999 + 200 = 1199 here
  // and "Alt+F999" for the hotkey.
  EXPECT_EQ(behavior_app_icon_size(), static_cast<uint32_t>(kRounds - 1 + 200));
  EXPECT_EQ(behavior_hotkey(), fmt::format("Alt+F{}", kRounds - 1));
}

TEST_F(BehaviorFiles, SwitchingAutoCloseOffCancelsAWaitingClose) {
  // Set by hand to stand for a close that is already waiting.
  orbgui::panel_auto_close().store(true);
  const uint64_t gen = orbgui::panel_generation().load();
  set_behavior_auto_close_secs(9);
  // Storing a delay leaves the waiting close alone; only switching the setting off clears the flag
  // and moves the generation on by one.
  EXPECT_TRUE(orbgui::panel_auto_close().load());
  EXPECT_EQ(orbgui::panel_generation().load(), gen);
  set_behavior_auto_close_secs(std::nullopt);
  EXPECT_FALSE(orbgui::panel_auto_close().load());
  EXPECT_EQ(orbgui::panel_generation().load(), gen + 1);
}

TEST(SearchLangs, EffectiveListAndNativeNames) {
  using V = std::vector<std::string>;
  // `stored` and `system` are the rule's two inputs, so the cases do not depend on the language of
  // the machine.
  struct Case {
    std::optional<V> stored;
    std::optional<std::string> system;
    V want;
  };
  // A stored empty list is a choice and stays empty; only an absent one falls back to the system
  // language. With "en" as the system language the list holds it once, not twice.
  const std::vector<Case> cases = {
      {V{}, "fr", V{}},
      {V{"ja"}, "zh", V{"ja"}},
      {std::nullopt, "zh", V{"zh", "en", "ja", "ko"}},
      {std::nullopt, "fr", V{"fr", "en"}},
      {std::nullopt, "en", V{"en"}},
      {std::nullopt, std::nullopt, V{"en"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_search_langs_for(c.stored, c.system), c.want) << c.system.value_or("-");
  }
  // The last three entries are not among the 21 codes and come back unchanged: the lookup is
  // case-sensitive and does not shorten "zh-Hans" to "zh".
  const std::pair<const char*, const char*> names[] = {
      {"zh", "中文"},      {"en", "English"},  {"ja", "日本語"},       {"ko", "한국어"},
      {"fr", "Français"},  {"de", "Deutsch"},  {"es", "Español"},      {"ru", "Русский"},
      {"pt", "Português"}, {"it", "Italiano"}, {"nl", "Nederlands"},   {"sv", "Svenska"},
      {"pl", "Polski"},    {"tr", "Türkçe"},   {"ar", "العربية"},      {"he", "עברית"},
      {"hi", "हिन्दी"},     {"th", "ไทย"},      {"vi", "Tiếng Việt"},   {"id", "Bahasa Indonesia"},
      {"el", "Ελληνικά"},  {"EN", "EN"},       {"zh-Hans", "zh-Hans"}, {"", ""},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(search_lang_native_name(code), name) << code;
}

// --- hotkeys without an X server ---

using hotkey::SwitchModifier;
using hotkey::WindowSwitchKeyBinding;

TEST(HotkeyNames, ParseKeyName) {
  // value() throws for an unknown name, so a misspelt expectation fails the test instead of
  // matching a rejected shortcut.
  auto code = [](std::string_view name) {
    return static_cast<int16_t>(orbgui::key_code_from_name(name).value());
  };
  // A default-made binding is what the parser returns for a text it rejects.
  const WindowSwitchKeyBinding none{};
  struct Case {
    std::string text;
    WindowSwitchKeyBinding want;
  };
  // A binding needs a modifier and a key, in either order, and holds one modifier: Ctrl+Shift
  // gives Shift. Case and blanks around the plus are ignored. Letters and digits need their full
  // names, so "KeyA" and "Digit7" pass while "A" and "7" do not, and function keys run from F1 to
  // F12 without a leading zero.
  const std::vector<Case> cases = {
      {"Ctrl+Shift+KeyA", {SwitchModifier::Shift, code("KeyA")}},
      {"Cmd + Space", {SwitchModifier::Command, code("Space")}},
      {"Super+Tab", {SwitchModifier::Command, code("Tab")}},
      {"meta+return", {SwitchModifier::Command, code("Enter")}},
      {"Option+esc", {SwitchModifier::Alt, code("Escape")}},
      {"Alt+Tab", {SwitchModifier::Alt, code("Tab")}},
      {"control+F12", {SwitchModifier::Control, code("F12")}},
      {"control+F1", {SwitchModifier::Control, code("F1")}},
      {"Alt+Digit7", {SwitchModifier::Alt, code("Digit7")}},
      {"Alt+dot", {SwitchModifier::Alt, code("Period")}},
      {"Alt+leftbracket", {SwitchModifier::Alt, code("BracketLeft")}},
      {"Alt+Up", {SwitchModifier::Alt, code("ArrowUp")}},
      {"Alt+capslock", {SwitchModifier::Alt, code("CapsLock")}},
      // First recognised key wins; an unknown piece before it does not stop the search.
      {"Alt+Foo+Tab+Space", {SwitchModifier::Alt, code("Tab")}},
      {"Tab+Alt", {SwitchModifier::Alt, code("Tab")}},
      {"Alt+A", none},
      {"Alt+7", none},
      {"Alt+F13", none},
      {"Alt+F0", none},
      {"Alt+F01", none},
      {"Alt+KeyAB", none},
      {"Alt+Shift", none},
      {"Tab", none},
      {"ctrl+", none},
      {"", none},
      {"+", none},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey::parse_key_name(c.text), c.want) << c.text;
}

// With the service reset, a shortcut that passes the checks still fails to register. The error
// text then shows how far a flow got.
class HotkeyFlows : public BehaviorFiles {
 protected:
  void SetUp() override {
    // The base comes first, so that the hotkey code finds the test's own data directory from the
    // start.
    BehaviorFiles::SetUp();
    orbgui::reset_hotkey_service_for_tests();  // "global hotkey not initialized yet"
  }
};

TEST_F(HotkeyFlows, RegisterWindowSwitchChecksBothGrammarsBeforeStoring) {
  struct Case {
    std::string text;
    std::string error;
    bool stored;
  };
  // The first three texts fail parse_key_name. The next two parse there but are refused by the
  // second check, which gives the longer message. The last two pass both and reach the service;
  // their text is already stored when that fails, so storing comes before registering.
  const std::vector<Case> cases = {
      {"Alt+A", "invalid window-switch shortcut `Alt+A`", false},
      {"Alt+Shift", "invalid window-switch shortcut `Alt+Shift`", false},
      {"Tab", "invalid window-switch shortcut `Tab`", false},
      {"Shift+KeyA",
       "invalid or unsafe window-switch shortcut `Shift+KeyA`: needs a modifier plus a real key",
       false},
      {"Cmd + Space",
       "invalid or unsafe window-switch shortcut `Cmd + Space`: needs a modifier plus a real key",
       false},
      {"Control+KeyA", "global hotkey not initialized yet", true},
      {"Alt+F5", "global hotkey not initialized yet", true},
  };
  for (const auto& c : cases) {
    // Clears what the case before may have stored, so that `stored` speaks for this text alone.
    set_behavior_window_switch_hotkey("");
    auto r = orblib::block_on(hotkey::register_window_switch_hotkey(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(behavior_window_switch_hotkey().has_value(), c.stored) << c.text;
    // Even where the text was stored, a failed registration sets no binding.
    EXPECT_TRUE(hotkey::window_switch_key_binding().is_none()) << c.text;
  }
  // The summon hotkey is stored only once registered.
  auto s = orblib::block_on(hotkey::register_summon_hotkey("Alt+F5"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(behavior_hotkey(), std::nullopt);
}

TEST_F(HotkeyFlows, RestoreWindowSwitchSetsTheBindingEvenWhenRegistrationFails) {
  // A valid binding, passed with both texts below so that only the text decides the outcome.
  const auto b = hotkey::parse_key_name("Alt+F5");
  orblib::test_support::StdoutCapture capture;
  // The text is refused, so the binding is not set although b itself is valid.
  orblib::block_on(hotkey::restore_window_switch_hotkey("Shift+KeyA", b));
  EXPECT_TRUE(hotkey::window_switch_key_binding().is_none());
  // Registration fails here too, but unlike register_window_switch_hotkey the restore keeps the
  // binding.
  orblib::block_on(hotkey::restore_window_switch_hotkey("Alt+F5", b));
  EXPECT_EQ(hotkey::window_switch_key_binding(), b);
  orblib::block_on(hotkey::restore_summon_hotkey("Alt+F6"));
  // This form gets no binding beside the text, so a text that does not parse is reported with a
  // message of its own.
  orblib::block_on(hotkey::restore_window_switch_hotkey_task("Alt+A"));
  const std::string log = capture.take();
  EXPECT_NE(log.find("Invalid or unsafe persisted window-switch hotkey `Shift+KeyA`; ignoring it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to register window-switch hotkey `Alt+F5`: global hotkey not "
                     "initialized yet"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to register persisted hotkey `Alt+F6`: global hotkey not "
                     "initialized yet"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to restore window-switch hotkey `Alt+A`: invalid window-switch "
                     "shortcut `Alt+A`"),
            std::string::npos)
      << log;
  EXPECT_EQ(behavior_hotkey(), std::nullopt) << "a restore stores nothing";
  // Clearing has to work without a running service as well.
  clear_window_switch_hotkey();
  EXPECT_TRUE(hotkey::window_switch_key_binding().is_none());
}

// --- hotkeys against a real X server, grabbed on the main thread ---

class HotkeyX11Flows : public BehaviorFiles {
 protected:
  // One server serves the whole suite. A failed start leaves the pointer null, which SetUp turns
  // into a test failure.
  static void SetUpTestSuite() { server_ = orbgui::test_support::XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    BehaviorFiles::SetUp();
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    orbgui::reset_hotkey_service_for_tests();
    auto g = orbgui::x11::HotkeyGrabber::open(server_->display().c_str());
    ASSERT_TRUE(g.has_value()) << g.error();
    // Taken before the move below hands the grabber to the service. The object itself stays where
    // it is, so the pointer holds until the service is reset in TearDown.
    grabber_ = g->get();
    ASSERT_TRUE(orbgui::init_hotkey_service(std::move(*g)).has_value());
    // Only presses are recorded; otherwise the release of the same key would add a second id.
    orbgui::set_hotkey_action_handler([this](uint32_t id, orbgui::HotkeyState s) {
      if (s == orbgui::HotkeyState::Pressed) pressed_.push_back(id);
    });
  }
  void TearDown() override {
    // The handler captures this fixture, so it goes first, before the service and the test's
    // directory.
    orbgui::set_hotkey_action_handler({});
    orbgui::reset_hotkey_service_for_tests();
    BehaviorFiles::TearDown();
  }
  // Types the key and reads the grabber's events until a press arrives (10 s at most: a
  // real event arrives well before).
  std::vector<uint32_t> type(const std::string& key) {
    // Drops presses from an earlier call, which would end the wait at once with the wrong id.
    pressed_.clear();
    // The key is written in xdotool's own spelling, not in that of the stored setting.
    EXPECT_EQ(server_->xdotool({"key", key}), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pressed_.empty() && std::chrono::steady_clock::now() < deadline) {
      // Waits at most 20 ms at a time, so that the deadline is checked again even when no event
      // arrives.
      pollfd p{grabber_->fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
      grabber_->dispatch();
    }
    return pressed_;
  }

  static orbgui::test_support::XServer* server_;
  // Not owned: the hotkey service holds the grabber.
  orbgui::x11::HotkeyGrabber* grabber_ = nullptr;
  std::vector<uint32_t> pressed_;
};
orbgui::test_support::XServer* HotkeyX11Flows::server_ = nullptr;

TEST_F(HotkeyX11Flows, SummonHotkeyReachesTheHandlerAndIsStored) {
  auto r = orblib::block_on(hotkey::register_summon_hotkey("Alt+F5"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The registry is asked by name after registering; an id of 0 means that nothing is registered.
  const uint32_t id = orbgui::HotkeyRegistry::get(hotkey::kSummonHotkeyName).id;
  ASSERT_NE(id, 0u);
  // The list must hold this one id, so a key delivered twice at once would fail too.
  EXPECT_EQ(type("alt+F5"), std::vector<uint32_t>{id});
  EXPECT_EQ(stored_json()["2"], "Alt+F5");
  EXPECT_EQ(behavior_hotkey(), "Alt+F5");
}

TEST_F(HotkeyX11Flows, WindowSwitchBindingFollowsTheWindowSwitchingSetting) {
  // With window switching off the shortcut is still registered and stored, but no binding is set.
  set_behavior_window_search_enabled(false);
  auto r = orblib::block_on(hotkey::register_window_switch_hotkey("Alt+F6"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(hotkey::window_switch_key_binding().is_none());
  EXPECT_EQ(behavior_window_switch_hotkey(), "Alt+F6");

  set_behavior_window_search_enabled(true);
  // Registers under the same name while Alt+F6 is still in place, so the new shortcut has to take
  // over from the old one.
  r = orblib::block_on(hotkey::register_window_switch_hotkey("Alt+F7"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(hotkey::window_switch_key_binding(), hotkey::parse_key_name("Alt+F7"));
  // Looked up after the second registration, so that it is the id belonging to Alt+F7.
  const uint32_t id = orbgui::HotkeyRegistry::get(hotkey::kWindowSwitchHotkeyName).id;
  EXPECT_EQ(type("alt+F7"), std::vector<uint32_t>{id});

  clear_window_switch_hotkey();
  EXPECT_TRUE(hotkey::window_switch_key_binding().is_none());
  EXPECT_EQ(orbgui::HotkeyRegistry::get(hotkey::kWindowSwitchHotkeyName).id, 0u);
  EXPECT_FALSE(has_window_switch_hotkey());
}

}  // namespace
}  // namespace tarnoli::gui::behavior
