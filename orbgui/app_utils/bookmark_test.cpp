/*
 * Checks bookmarks from three sides: stored rows read by parse_bookmark_item, tokens made and
 * resolved against real files in a temporary directory, and paths turned into file URLs. The token
 * tests compare make_bookmark with bytes from token_of, a second writer of the same layout, and
 * then use that writer to build tokens with one part damaged. Refusals by the record checks are
 * compared as whole messages, so a change of wording fails here too.
 */
#include "orbgui/app_utils/bookmark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orbdb/test_support/temp_dir.h"

namespace orbgui {
namespace {

namespace fs = std::filesystem;

TEST(BookMarkItem, RowTable) {
  // The rows are views, so the texts built at run time below are named locals that outlive the
  // table; a temporary string would leave its view dangling.
  struct Case {
    std::string_view row;
    std::string_view error;  // empty: read as `want`
    BookMarkItem want{};
  };
  const BookMarkItem item{"/home/u/Apps", {1, 0, 255}, 3};
  const std::string good = R"({"path":"/home/u/Apps","bookmark":[1,0,255],"app_perm_ver":3})";
  // Puts an unknown member before two of the known ones, so the reader has to get past its value.
  // The text ahead of the brackets is 27 bytes long: with 64 brackets the last one stands at
  // column 91 and, counting the row's object, at depth 65.
  auto nested = [&](size_t levels) {
    return R"({"path":"/home/u/Apps","x":)" + std::string(levels, '[') + std::string(levels, ']') +
           R"(,"bookmark":[1,0,255],"app_perm_ver":3})";
  };
  const std::string deep_63 = nested(63);  // 64 levels with the row's own object
  const std::string deep_64 = nested(64);
  // Trailing blanks are valid JSON, so the padding changes nothing but the size. Exactly 65536
  // bytes must pass and one more must not, which fixes the limit as inclusive.
  const std::string at_cap = good + std::string(kMaxBookmarkRowBytes - good.size(), ' ');
  const std::string over_cap = at_cap + " ";
  // Limits are tried from both sides: 4294967295 fits app_perm_ver and 4294967296 does not. The
  // repeated names inside the unknown member are accepted, because the rule against repeats covers
  // the row's own members alone.
  const Case cases[] = {
      {deep_63, "", item},
      {deep_64, "JSON nested deeper than 64 levels at line 1 column 91"},
      {at_cap, "", item},
      {over_cap, "bookmark row is too large (65537 bytes)"},
      {R"({"path":"/home/u/Apps","bookmark":[1,0,255],"app_perm_ver":3})", "", item},
      {R"({"app_perm_ver":3,"bookmark":[1,0,255],"path":"/home/u/Apps"})", "", item},
      {R"({"path":"/home/u/Apps","x":{"path":1,"x":2,"x":3},"bookmark":[1,0,255],"app_perm_ver":3})",
       "", item},
      {R"(["/home/u/Apps",[1,0,255],3])", "", item},
      {R"({"path":"","bookmark":[],"app_perm_ver":4294967295})", "", {"", {}, 4294967295u}},
      {R"(["/a",[1]])", "invalid length 2, expected struct BookMarkItem with 3 elements"},
      {R"(["/a",[1],3,4])", "invalid length 4, expected struct BookMarkItem with 3 elements"},
      {R"({"path":"/a","bookmark":[1]})", "missing field `app_perm_ver`"},
      {R"({"bookmark":[1],"app_perm_ver":3})", "missing field `path`"},
      {R"({"path":"/a","bookmark":[1],"bookmark":[2],"app_perm_ver":3})",
       "duplicate field `bookmark`"},
      {R"({"path":"/a","bookmark":[1,256],"app_perm_ver":3})",
       "invalid value: integer `256`, expected u8"},
      {R"({"path":"/a","bookmark":[-1],"app_perm_ver":3})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"path":"/a","bookmark":[1.5],"app_perm_ver":3})",
       "invalid type: floating point `1.5`, expected u8"},
      // Strings where token bytes belong are not quoted: the messages reach the log.
      {R"({"path":"/a","bookmark":["1"],"app_perm_ver":3})", "invalid type: string, expected u8"},
      {R"({"path":"/a","bookmark":"AQI=","app_perm_ver":3})",
       "invalid type: string, expected a sequence"},
      {R"({"path":"/a","bookmark":[1],"app_perm_ver":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"path":7,"bookmark":[1],"app_perm_ver":3})",
       "invalid type: integer `7`, expected a string"},
      {"3", "invalid type: integer `3`, expected struct BookMarkItem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto r = parse_bookmark_item(c.row);
    // A failed ASSERT leaves the test at once, so the result is not dereferenced while it holds an
    // error, nor asked for an error while it holds a value.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Not JSON at all, or not UTF-8: the parser's own text.
  for (std::string_view bad :
       {std::string_view(R"({"path":)"), std::string_view("{\"path\":\"\xff\"}"),
        std::string_view(R"({"bookmark":[12,34x]})")}) {
    auto r = parse_bookmark_item(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("parse_error"), std::string::npos) << r.error().message();
    // The JSON library's syntax errors can quote the text last read, which for the third input
    // would come from inside the bookmark array. Token bytes must not reach a message, so that
    // excerpt has to be absent.
    EXPECT_EQ(r.error().message().find("last read"), std::string::npos) << r.error().message();
  }
}

// The token's bytes, written out here by hand from its documented layout.
std::vector<uint8_t> token_of(uint64_t dev, uint64_t ino, std::string_view path,
                              uint16_t version = 1, std::string_view magic = "ORBK",
                              std::optional<uint32_t> len = std::nullopt) {
  std::vector<uint8_t> t(magic.begin(), magic.end());
  // Appends the lowest n bytes of v, lowest first: version 1 becomes 01 00. Shifting keeps the
  // result independent of the host's byte order.
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) t.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(version, 2);
  le(dev, 8);
  le(ino, 8);
  // A given len replaces the true path size, so a case can claim more or fewer bytes than really
  // follow.
  le(len.value_or(static_cast<uint32_t>(path.size())), 4);
  t.insert(t.end(), path.begin(), path.end());
  return t;
}

class BookmarkTest : public ::testing::Test {
 protected:
  // Tokens carry canonical paths, so expected paths must start from a resolved root; a link in the
  // temporary directory's own path would otherwise make them differ.
  fs::path root() const { return fs::canonical(dir_.path()); }
  orbdb::test_support::TempDir dir_;
};

TEST_F(BookmarkTest, TheTokenLayout) {
  // The folder has to exist although the token is for its parent: resolving "Apps/./.." passes
  // through it.
  fs::create_directory(root() / "Apps");
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  // Made for the canonical path.
  auto t = make_bookmark(root() / "Apps" / "." / "..");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, token_of(st.st_dev, st.st_ino, root().string()));
  EXPECT_FALSE(make_bookmark(root() / "missing"));
}

TEST_F(BookmarkTest, ResolutionTable) {
  const fs::path dir = root() / "a b" / "漢字";
  fs::create_directories(dir);
  const fs::path file = root() / "f.txt";
  std::ofstream(file) << "x";
  auto dir_token = make_bookmark(dir).value();
  auto file_token = make_bookmark(file).value();
  const fs::path gone = root() / "gone";
  std::ofstream(gone) << "x";
  // The token needs the file's identity, so it is made before the file is removed.
  auto gone_token = make_bookmark(gone).value();
  fs::remove(gone);
  const fs::path replaced = root() / "replaced";
  fs::create_directory(replaced);
  // Taken while the first folder still has the name. After the rename the path exists again but
  // with another inode, which is the stale case.
  auto replaced_token = make_bookmark(replaced).value();
  // Moved away first, so the new folder cannot get the freed inode back.
  fs::rename(replaced, root() / "old");
  fs::create_directory(replaced);
  // The root goes into the expected URLs unencoded, so it must hold only characters that a file
  // URL leaves as they are.
  const std::string r = root().string();

  struct Case {
    const char* what;
    std::vector<uint8_t> token;
    std::optional<std::string> url;
    bool stale = false;
  };
  const Case cases[] = {
      {"same inode", file_token, "file://" + r + "/f.txt"},
      {"spaces and CJK", dir_token, "file://" + r + "/a%20b/%E6%BC%A2%E5%AD%97/"},
      {"removed", gone_token, std::nullopt},
      {"replaced", replaced_token, "file://" + r + "/replaced/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the opposite of the expected value, so a resolve that never writes the flag fails
    // the comparison.
    bool stale = !c.stale;
    EXPECT_EQ(resolve_bookmark_url(c.token, &stale), c.url);
    if (c.url) {
      EXPECT_EQ(stale, c.stale);
    }
    EXPECT_EQ(resolve_bookmark_url(c.token), c.url) << "without the flag";
  }
}

TEST_F(BookmarkTest, DamagedTokensResolveToNothing) {
  const std::string file = (root() / "f").string();
  std::ofstream(file) << "x";
  auto good = make_bookmark(file).value();
  // Shows that the undamaged token resolves, so the failures below come from the damage and not
  // from the file or the setup.
  ASSERT_TRUE(resolve_bookmark_url(good));
  struct stat st {};
  ::stat(file.c_str(), &st);
  const std::string root_s = root().string();
  // The built tokens keep the file's real device and inode, so identity is not what refuses them.
  // A header takes 26 bytes, so 20 end inside the inode. With the length one too small the path
  // becomes the root folder, which exists; only the leftover byte gives that token away. The NUL
  // case passes an explicit size of 4, since a plain literal would stop at the NUL.
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"magic", token_of(st.st_dev, st.st_ino, file, 1, "ORBX")},
      {"version", token_of(st.st_dev, st.st_ino, file, 2)},
      {"length past the end", token_of(st.st_dev, st.st_ino, file, 1, "ORBK", file.size() + 1)},
      {"bytes after the path", token_of(st.st_dev, st.st_ino, file, 1, "ORBK", file.size() - 1)},
      {"huge length", token_of(st.st_dev, st.st_ino, file, 1, "ORBK", 0xFFFFFFFFu)},
      {"NUL in the path", token_of(st.st_dev, st.st_ino, root_s + std::string("/f\0x", 4))},
      {"not UTF-8", token_of(st.st_dev, st.st_ino, root_s + "/\xC3\x28")},
      {"relative path", token_of(st.st_dev, st.st_ino, "f")},
      {"no path", token_of(st.st_dev, st.st_ino, "")},
  };
  for (const auto& [what, token] : cases) {
    EXPECT_EQ(resolve_bookmark_url(token), std::nullopt) << what;
  }
}

// Encoding works byte by byte, so the two UTF-8 bytes C3 A9 give two escapes. A percent sign is
// itself encoded, to %25, so a path that already looks escaped comes through as literal text.
TEST(FileUrl, PercentEncodesAllButPathCharacters) {
  EXPECT_EQ(file_url_of("/"), "file:///");
  EXPECT_EQ(file_url_of("/a-b._~/!$&'()*+,;=:@"), "file:///a-b._~/!$&'()*+,;=:@");
  EXPECT_EQ(file_url_of("/x y/%/#?/\"<>\\^`{|}"),
            "file:///x%20y/%25/%23%3F/%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(file_url_of("/\x01\x7f\xC3\xA9"), "file:///%01%7F%C3%A9");
}

}  // namespace
}  // namespace orbgui
