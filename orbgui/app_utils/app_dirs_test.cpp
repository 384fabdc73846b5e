#include "orbgui/app_utils/app_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace orbgui {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(AppDirs, BaseDirectoriesFollowXdgThenHome) {
  EXPECT_EQ(cache_base_dir(env_of({{"XDG_CACHE_HOME", "/x/c"}, {"HOME", "/h"}})), fs::path("/x/c"));
  EXPECT_EQ(cache_base_dir(env_of({{"XDG_CACHE_HOME", "rel/c"}, {"HOME", "/h"}})),
            fs::path("/h/.cache"));
  EXPECT_EQ(cache_base_dir(env_of({{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}})),
            fs::path("/h/.cache"));
  EXPECT_EQ(data_base_dir(env_of({{"HOME", "/h"}})), fs::path("/h/.local/share"));
  EXPECT_EQ(data_base_dir(env_of({{"XDG_DATA_HOME", "/d"}})), fs::path("/d"));
  // An empty HOME falls back to the user database.
  auto from_passwd = cache_base_dir(env_of({{"HOME", ""}}));
  ASSERT_TRUE(from_passwd.has_value());
  EXPECT_EQ(from_passwd->filename(), ".cache");
}

TEST(AppDirs, TheApplicationDirectoryIsCreated0700UnlessSandboxed) {
  char tmpl[] = "/tmp/orbgui-dirs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = fs::path(tmpl) / "deep" / "base";
  auto dir = app_dir_under(base, /*sandboxed=*/false);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, base / app_dir_name());
  for (const fs::path& p : {*dir, base, base.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_EQ(app_dir_under(base, /*sandboxed=*/true), base);
  // A file in the way is the creation's error.
  std::ofstream(base / "file") << "x";
  EXPECT_FALSE(app_dir_under(base / "file", false).has_value());
  // The name, once read, is fixed.
  EXPECT_FALSE(set_app_dir_name(app_dir_name() + "-other"));
  EXPECT_TRUE(set_app_dir_name(app_dir_name()));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace orbgui
