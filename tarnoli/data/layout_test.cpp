// The layout's JSON form (both readers, the writer) and its model (identity, queries, edits).
#include "tarnoli/data/layout.h"

#include <gtest/gtest.h>

#include <random>

#include "orbgui/app_utils/json_record.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace tarnoli::data {
namespace {

using nlohmann::json;

// The path is stored as given, without normalising. The cells' own == tells "/a/" from "/a" (a
// trailing separator counts as an empty last component), so tables comparing whole cells also
// check which spelling of a path was kept.
AppCell app_cell(std::string id, std::string path) {
  return {std::move(id), std::move(path)};
}
FolderApp member(std::string id, std::string path) {
  return {std::move(id), std::move(path)};
}

// Reads `text` both ways (the value as the import parses its file); both must agree on
// success and on the cells.
orblib::Result<LayoutCfg> read_both(std::string_view text) {
  // The text reader's answer is the one returned; the value reader is only held against it. When
  // the parse itself refuses the text there is no value to read, and the row then tests the text
  // reader alone.
  auto from_text = read_layout_text(text);
  auto parsed = orbgui::json_record::parse(text, kLayoutFieldNames,
                                           orbgui::json_record::DuplicateScope::EveryObject);
  if (parsed) {
    auto from_value = read_layout_value(*parsed);
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not
    // compile in a function that returns one.
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text && from_value) {
      // Only successful results are compared. If both readers refuse, their error messages may
      // differ here without failing the test.
      EXPECT_EQ(*from_text, *from_value) << text;
    }
  }
  return from_text;
}

TEST(LayoutJson, ReadersAcceptTheSameDocuments) {
  const LayoutCfg one_app{{app_cell("a.desktop", "/apps/a.desktop")}};
  const LayoutCfg one_folder{{FolderCell{7, "Games", {member("b", "/b"), member("c", "/c")}}}};
  // `want` without a value means the document must be refused. A row may leave `error_part` out,
  // and then an error with any wording passes.
  struct Case {
    std::string text;
    std::optional<LayoutCfg> want;  // none: refused
    std::string error_part = {};
  };
  // In the array form members are told by position: "[[]]" is a layout whose first element, the
  // order, is an empty array, while "[]" lacks that element and is refused with length 0. The two
  // large ids sit on either side of the 64-bit limit: 18446744073709551615 is UINT64_MAX and is
  // read, one more is refused.
  const std::vector<Case> cases = {
      {R"({"order":[]})", LayoutCfg{}},
      {R"([[]])", LayoutCfg{}},
      {R"([])", std::nullopt, "invalid length 0, expected struct LayoutCfg with 1 element"},
      {R"({})", std::nullopt, "missing field `order`"},
      {R"({"order":[],"order":[]})", std::nullopt, "duplicate field `order`"},
      {R"({"x":{"deep":[1,2]},"order":[],"y":null})", LayoutCfg{}},
      {R"({"order":[{"App":{"bundle_id":"a.desktop","app_path":"/apps/a.desktop"}}]})", one_app},
      {R"({"order":[{"App":{"app_path":"/apps/a.desktop","more":1,"bundle_id":"a.desktop"}}]})",
       one_app},
      {R"({"order":[{"App":["a.desktop","/apps/a.desktop"]}]})", one_app},
      {R"([[{"App":["a.desktop","/apps/a.desktop"]}]])", one_app},
      {R"({"order":[{"App":["a.desktop"]}]})", std::nullopt,
       "invalid length 1, expected struct variant LayoutCell::App with 2 elements"},
      {R"({"order":[{"App":{"bundle_id":"a"}}]})", std::nullopt, "missing field `app_path`"},
      {R"({"order":[{"App":{"bundle_id":"a","bundle_id":"b","app_path":"/a"}}]})", std::nullopt,
       "duplicate field `bundle_id`"},
      {R"({"order":[{"App":{"bundle_id":"a","app_path":3}}]})", std::nullopt,
       "expected path string"},
      {R"({"order":[{"Folder":{"id":7,"name":"Games","apps":[{"bundle_id":"b","app_path":"/b"},["c","/c"]]}}]})",
       one_folder},
      {R"({"order":[{"Folder":[7,"Games",[["b","/b"],["c","/c"]]]}]})", one_folder},
      {R"({"order":[{"Folder":[7,"Games"]}]})", std::nullopt,
       "expected struct variant LayoutCell::Folder with 3 elements"},
      {R"({"order":[{"Folder":{"id":1,"name":"","apps":[["b"]]}}]})", std::nullopt,
       "expected struct FolderApp with 2 elements"},
      {R"({"order":[{"Folder":{"id":-1,"name":"","apps":[]}}]})", std::nullopt, "expected u64"},
      {R"({"order":[{"Folder":{"id":1.5,"name":"","apps":[]}}]})", std::nullopt, "expected u64"},
      {R"({"order":[{"Folder":{"id":18446744073709551616,"name":"","apps":[]}}]})", std::nullopt},
      {R"({"order":[{"Folder":{"id":18446744073709551615,"name":"","apps":[]}}]})",
       LayoutCfg{{FolderCell{UINT64_MAX, "", {}}}}},
      {R"({"order":[{"Group":{"id":1}}]})", std::nullopt,
       "unknown variant `Group`, expected `App` or `Folder`"},
      {R"({"order":[{"App":["a","/a"],"Folder":[1,"",[]]}]})", std::nullopt,
       "map with a single key"},
      {R"({"order":[{}]})", std::nullopt, "map with a single key"},
      {R"({"order":["App"]})", std::nullopt, "expected struct variant LayoutCell::App"},
      {R"({"order":[3]})", std::nullopt, "expected string or map"},
      {R"({"order":{}})", std::nullopt, "expected a sequence"},
      {R"("order")", std::nullopt, "expected struct LayoutCfg"},
      {"{\"order\":[]} \n\t", LayoutCfg{}},
      {R"({"order":[]} x)", std::nullopt},
      {R"({"order":[)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_both(c.text);
    if (c.want) {
      // Fatal, because the next line reads the value. The streamed message is evaluated only when
      // the check fails, so error() is not called on a successful result.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Matching a part of the message leaves room for context around it, such as a position,
      // while still telling one refusal from another.
      EXPECT_NE(got.error().to_string().find(c.error_part), std::string::npos)
          << c.text << ": " << got.error().to_string();
    }
  }
}

TEST(LayoutJson, DeepNestingIsAnErrorNotACrash) {
  std::string deep = R"({"order":[{"Folder":{"id":1,"name":"","apps":)";
  // The brackets balance, so the text is well-formed JSON with 10000 nested arrays under `apps`.
  // What counts is that the reader comes back with an error instead of using up the stack; which
  // error it is stays open.
  deep += std::string(10000, '[') + std::string(10000, ']') + "}}]}";
  EXPECT_FALSE(read_layout_text(deep).has_value());
}

TEST(LayoutJson, WriterIsCompactInFieldOrderAndRoundTrips) {
  // The last path holds a single backslash, doubled here for C++. The expected text below is a raw
  // string, so the two backslashes in it are JSON's own escape. The folder without apps must be
  // written too, with an empty array, and not skipped.
  const LayoutCfg cfg{{app_cell("a.desktop", "/apps/a.desktop"), FolderCell{3, "", {}},
                       FolderCell{4, "Tools \"x\"", {member("b", "/b\\c")}}}};
  const std::string text = write_layout(cfg);
  EXPECT_EQ(
      text,
      R"({"order":[{"App":{"bundle_id":"a.desktop","app_path":"/apps/a.desktop"}},)"
      R"({"Folder":{"id":3,"name":"","apps":[]}},)"
      R"({"Folder":{"id":4,"name":"Tools \"x\"","apps":[{"bundle_id":"b","app_path":"/b\\c"}]}}]})");
  EXPECT_EQ(read_layout_text(text).value(), cfg);
  EXPECT_EQ(write_layout(LayoutCfg{}), R"({"order":[]})");
}

TEST(LayoutJson, GeneratedLayoutsRoundTrip) {
  // A fixed seed: std::mt19937 gives the same numbers on every platform, so a failing round comes
  // back on the next run.
  std::mt19937 rng(61);
  // The pieces mix characters JSON has to escape (quote, backslash, newline, a control character),
  // its structural signs and multi-byte text. Each piece is complete UTF-8, and must stay so: the
  // writer leaves out apps whose path is not, and the round trip would then lose cells.
  const std::vector<std::string> pieces = {"a", "\"", "\\",   "/", "é", "中文",
                                           " ", "\n", "\x01", "😀", "{", "]"};
  // Joins 0 to 5 pieces. The count is drawn once, in the loop's initialiser, and not again on each
  // pass.
  auto text = [&] {
    std::string s;
    for (int n = rng() % 6; n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    LayoutCfg cfg;
    for (int n = rng() % 5; n > 0; --n) {
      if (rng() % 2 == 0) {
        // Braced initialisers are evaluated left to right, so both texts take their random numbers
        // in a fixed order. Ordinary call arguments would leave that order to the compiler.
        cfg.order.push_back(AppCell{text(), text()});
      } else {
        // About one folder in three gets UINT64_MAX or the id just below it. Such ids would come
        // back changed if a reader or the writer passed them through a double or a signed integer.
        FolderCell f{rng() % 3 == 0 ? UINT64_MAX - rng() % 2 : rng() % 100, text(), {}};
        for (int m = rng() % 4; m > 0; --m) f.apps.push_back({text(), text()});
        cfg.order.push_back(std::move(f));
      }
    }
    const std::string written = write_layout(cfg);
    auto back = read_layout_text(written);
    // Fatal, so the run stops at the first layout that fails and prints the document that caused
    // it.
    ASSERT_TRUE(back.has_value()) << written << ": " << back.error().to_string();
    ASSERT_EQ(*back, cfg) << written;
  }
}

TEST(LayoutJson, PathThatIsNotUtf8IsLeftOutWithOneWarn) {
  // Byte 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here by
  // the end of the path. So both a wrong byte and an incomplete character are covered, one in an
  // app cell and one inside a folder.
  const LayoutCfg cfg{{app_cell("bad", "/apps/\xff.desktop"), app_cell("ok", "/apps/ok"),
                       FolderCell{2, "f", {member("x", "/x\xc3"), member("y", "/y")}}}};
  // The capture has to start before the write, as the warnings are looked for in what write_layout
  // prints to standard output.
  orblib::test_support::StdoutCapture capture;
  const std::string text = write_layout(cfg);
  const std::string log = capture.take();
  // Two apps are left out, one warning each. The next check looks for the four characters \xff,
  // the escaped form, and not for the raw byte.
  EXPECT_EQ(orblib::test_support::count_of(log, "not UTF-8"), 2u) << log;
  EXPECT_NE(log.find("/apps/\\xff.desktop"), std::string::npos) << log;
  // The folder loses only its bad member and stays a folder, even with a single app left: the
  // writer does not apply the rule by which move_app_out_of_folder turns such a folder into an app
  // cell.
  const LayoutCfg kept{{app_cell("ok", "/apps/ok"), FolderCell{2, "f", {member("y", "/y")}}}};
  EXPECT_EQ(read_layout_text(text).value(), kept);
}

TEST(LayoutImport, Conversions) {
  // 256 is one past the largest uint8_t, and further down 4294967296 is one past the largest
  // uint32_t. Both must be refused, not wrapped to 0.
  EXPECT_FALSE(import_opt_u8(json(256)).has_value());
  EXPECT_FALSE(import_opt_u8(json(1.5)).has_value());
  EXPECT_FALSE(import_opt_u8(json(-1)).has_value());
  EXPECT_FALSE(import_opt_u8(json("5")).has_value());
  // Two levels are at work: the outer result tells whether the conversion succeeded, the inner
  // optional whether there was a value. A null is a success without a value, unlike the refusals
  // above.
  EXPECT_EQ(import_opt_u8(json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(import_opt_u8(json(0)).value(), std::optional<uint8_t>(0));
  EXPECT_EQ(import_opt_u32(json(4294967295u)).value(), std::optional<uint32_t>(4294967295u));
  EXPECT_FALSE(import_opt_u32(json(4294967296ull)).has_value());
  EXPECT_EQ(import_opt_bool(json(true)).value(), std::optional(true));
  EXPECT_FALSE(import_opt_bool(json(1)).has_value());
  EXPECT_EQ(import_opt_text(json("Alt+F5")).value(), std::optional<std::string>("Alt+F5"));
  EXPECT_FALSE(import_opt_text(json(5)).has_value());
  EXPECT_EQ(import_opt_texts(json::parse(R"(["zh","en"])")).value(),
            std::optional(std::vector<std::string>{"zh", "en"}));
  // One element of the wrong type refuses the whole list; the strings before it are not kept.
  EXPECT_FALSE(import_opt_texts(json::parse(R"(["zh",1])")).has_value());
  EXPECT_EQ(import_opt_layout(json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(import_opt_layout(json::parse("[[]]")).value(), std::optional(LayoutCfg{}));
  EXPECT_FALSE(import_opt_layout(json::parse("[]")).has_value());
}

// --- model ---

TEST(LayoutModel, PathWiseEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // ".." is compared as an ordinary component, so "/a/../b" and "/b" differ, while "/a/./b" loses
  // its "." and equals "/a/b". A relative path differs from an absolute one with the same names,
  // because the root counts as well.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a//b", "/a/b", true}, {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true}, {"/a/B", "/a/b", false}, {"a/b", "/a/b", false},
      {"/a/../b", "/b", false}, {"/", "//", true},       {"", ".", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(paths_differ(c.a, c.b), !c.equal) << c.a << " vs " << c.b;
  }
}

TEST(LayoutModel, KeysAndQueries) {
  // Two folders share id 5 on purpose: a lookup by id must give the first, at index 1, and the
  // second can be reached by its name.
  const std::vector<LayoutCell> cells = {app_cell("a", "/a"),
                                         FolderCell{5, "F", {member("b", "/b"), member("c", "/c")}},
                                         FolderCell{5, "Twin", {}}};
  EXPECT_EQ(find_layout_cell(cells, LayoutCellKey::app("/a/")), std::optional<size_t>(0));
  EXPECT_EQ(find_layout_cell(cells, LayoutCellKey::folder(5)), std::optional<size_t>(1));
  // A folder key never matches an app cell; an app key never matches a folder holding it.
  EXPECT_EQ(find_layout_cell(cells, LayoutCellKey::app("/b")), std::nullopt);
  // An app cell has no id, and it must not be taken for folder 0.
  EXPECT_EQ(find_layout_cell(cells, LayoutCellKey::folder(0)), std::nullopt);
  // Unlike find_layout_cell, this query looks inside folders: "/b" was not found as a cell above
  // but is part of the layout.
  EXPECT_TRUE(layout_contains_app_path(cells, "/b"));
  EXPECT_TRUE(layout_contains_app_path(cells, "//a"));
  EXPECT_FALSE(layout_contains_app_path(cells, "/d"));
  EXPECT_EQ(find_layout_entry(cells, "Twin")->id, 5u);
  EXPECT_EQ(find_layout_entry(cells, "None"), std::nullopt);
}

TEST(LayoutModel, NextFolderId) {
  auto folder = [](uint64_t id) { return LayoutCell(FolderCell{id, "", {}}); };
  struct Case {
    std::vector<LayoutCell> cells;
    uint64_t want;
  };
  // Ids 3 and 9 give 10, and the gaps are not filled. After UINT64_MAX one more would wrap to 0,
  // so the smallest free id is taken: with 1, 2 and 4 in use that is 3, and with none of them 1.
  const std::vector<Case> cases = {
      {{}, 1},
      {{app_cell("a", "/a")}, 1},
      {{folder(3), folder(9)}, 10},
      {{folder(0)}, 1},
      {{folder(UINT64_MAX)}, 1},
      {{folder(UINT64_MAX), folder(1), folder(2), folder(4)}, 3},
      {{folder(7), folder(7)}, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(next_folder_id(c.cells), c.want);
}

TEST(LayoutModel, DropAppsOnCell) {
  struct Case {
    std::string what;
    std::vector<LayoutCell> cells;
    LayoutCellKey target;
    std::vector<FolderApp> dropped;
    bool ok;
    std::vector<LayoutCell> want;
  };
  // The drop edits only the target cell. In the first row "/b" ends up both in the new folder and
  // in its old cell, so a caller moving an app has to remove that cell itself. Whether an app is
  // already there depends on the path alone: "a2" at "/a/" counts as the "a" at "/a", and the
  // entry that came first is kept.
  const std::vector<Case> cases = {
      {"app cell becomes a folder of two, id 1",
       {app_cell("a", "/a"), app_cell("b", "/b")},
       LayoutCellKey::app("/a"),
       {member("b", "/b")},
       true,
       {FolderCell{1, "", {member("a", "/a"), member("b", "/b")}}, app_cell("b", "/b")}},
      {"new folder takes the largest id plus one",
       {FolderCell{41, "x", {}}, app_cell("a", "/a")},
       LayoutCellKey::app("/a"),
       {member("c", "/c")},
       true,
       {FolderCell{41, "x", {}}, FolderCell{42, "", {member("a", "/a"), member("c", "/c")}}}},
      {"the target itself dropped again makes a folder of one",
       {app_cell("a", "/a")},
       LayoutCellKey::app("/a"),
       {member("a2", "/a/")},
       true,
       {FolderCell{1, "", {member("a", "/a")}}}},
      {"a folder grows, without repeats",
       {FolderCell{2, "F", {member("b", "/b")}}},
       LayoutCellKey::folder(2),
       {member("b", "/b"), member("c", "/c"), member("c", "/c//")},
       true,
       {FolderCell{2, "F", {member("b", "/b"), member("c", "/c")}}}},
      {"an app already in the folder: unchanged, still true",
       {FolderCell{2, "F", {member("b", "/b")}}},
       LayoutCellKey::folder(2),
       {member("b", "/./b")},
       true,
       {FolderCell{2, "F", {member("b", "/b")}}}},
      {"missing target",
       {app_cell("a", "/a")},
       LayoutCellKey::folder(1),
       {member("b", "/b")},
       false,
       {app_cell("a", "/a")}},
  };
  // Copied from the table, because the call changes the cells in place and the table is const.
  for (auto c : cases) {
    EXPECT_EQ(drop_apps_on_cell(c.cells, c.target, c.dropped), c.ok) << c.what;
    EXPECT_EQ(c.cells, c.want) << c.what;
  }
}

TEST(LayoutModel, MoveAppOutOfFolder) {
  struct Case {
    std::string what;
    std::vector<LayoutCell> cells;
    uint64_t folder;
    std::string path;
    std::vector<LayoutCell> want;
    // In the order found, remains, appended, remaining paths.
    MoveOutResult result;
  };
  const auto b = member("b", "/b");
  const auto c = member("c", "/c");
  const auto d = member("d", "/d");
  // With b twice and c in the folder, taking out "/b" removes both copies but adds one cell at the
  // end; c is then alone and takes the folder's place. `appended` is false both when the path was
  // not in the folder and when a cell with that path already stands.
  const std::vector<Case> cases = {
      {"folder of two: the other app takes its place, the moved one goes last",
       {FolderCell{1, "F", {b, c}}, app_cell("a", "/a")},
       1,
       "/b",
       {app_cell("c", "/c"), app_cell("a", "/a"), app_cell("b", "/b")},
       {true, false, true, {"/c"}}},
      {"folder of three stays a folder",
       {FolderCell{1, "F", {b, c, d}}},
       1,
       "/c/",
       {FolderCell{1, "F", {b, d}}, app_cell("c", "/c")},
       {true, true, true, {"/b", "/d"}}},
      {"a path not in the folder: stored back unchanged",
       {FolderCell{1, "F", {b, c, d}}},
       1,
       "/x",
       {FolderCell{1, "F", {b, c, d}}},
       {true, true, false, {"/b", "/c", "/d"}}},
      {"the only app of a folder of one: the folder goes; an app cell already there stays single",
       {app_cell("b", "/b"), FolderCell{1, "F", {b}}},
       1,
       "/b",
       {app_cell("b", "/b")},
       {true, false, false, {}}},
      {"duplicate members all leave",
       {FolderCell{1, "F", {b, b, c}}},
       1,
       "/b",
       {app_cell("c", "/c"), app_cell("b", "/b")},
       {true, false, true, {"/c"}}},
      {"missing folder",
       {app_cell("a", "/a")},
       9,
       "/a",
       {app_cell("a", "/a")},
       {false, false, false, {}}},
  };
  for (auto cs : cases) {
    const MoveOutResult r = move_app_out_of_folder(cs.cells, cs.folder, cs.path);
    EXPECT_EQ(cs.cells, cs.want) << cs.what;
    // Compared member by member, since MoveOutResult has no operator==.
    EXPECT_EQ(r.folder_found, cs.result.folder_found) << cs.what;
    EXPECT_EQ(r.folder_remains, cs.result.folder_remains) << cs.what;
    EXPECT_EQ(r.appended, cs.result.appended) << cs.what;
    EXPECT_EQ(r.remaining, cs.result.remaining) << cs.what;
  }
}

TEST(LayoutModel, DissolveFolder) {
  // "/x" is both a cell and a member of the folder. Dissolving does not look for repeats, so it
  // appears twice afterwards, whereas move_app_out_of_folder would not add a second cell.
  std::vector<LayoutCell> cells = {
      app_cell("x", "/x"), app_cell("y", "/y"),
      FolderCell{4, "F", {member("b", "/b"), member("c", "/c"), member("x", "/x")}},
      app_cell("z", "/z")};
  ASSERT_TRUE(dissolve_folder(cells, 4));
  const std::vector<LayoutCell> want = {app_cell("x", "/x"), app_cell("y", "/y"),
                                        app_cell("b", "/b"), app_cell("c", "/c"),
                                        app_cell("x", "/x"), app_cell("z", "/z")};
  EXPECT_EQ(cells, want);
  // The folder is gone after the first call, so the same id now finds nothing and the cells must
  // stay as they are.
  EXPECT_FALSE(dissolve_folder(cells, 4));
  EXPECT_EQ(cells, want);
  // Duplicate ids, as an import may bring them: the first folder is the one edited.
  std::vector<LayoutCell> twins = {FolderCell{1, "A", {member("a", "/a")}},
                                   FolderCell{1, "B", {member("b", "/b")}}};
  ASSERT_TRUE(dissolve_folder(twins, 1));
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ(twins, (std::vector<LayoutCell>{app_cell("a", "/a"),
                                            FolderCell{1, "B", {member("b", "/b")}}}));
}

}  // namespace
}  // namespace tarnoli::data
