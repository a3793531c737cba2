/*
 * Pins how environment variables decide the data home and the application's config folder. A table
 * drives the first through one body that expects either a path or the error text. The second is
 * checked with XDG_CONFIG_HOME absolute, then with values that make it fall back to HOME.
 */
#include "core/data_home.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace quillfen {
namespace {

using testing::ScopedEnv;

struct HomeCase {
  const char* name;
  std::optional<std::string> userprofile;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // nullopt: the error
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class DataHomeDirTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(DataHomeDirTest, TakesUserProfileThenHome) {
  const HomeCase& c = GetParam();
  ScopedEnv userprofile("USERPROFILE", c.userprofile);
  ScopedEnv home("HOME", c.home);
  Result<std::filesystem::path> dir = data_home_dir();
  if (c.expected) {
    ASSERT_TRUE(dir.ok()) << dir.error();
    // Compared as text because path equality ignores repeated separators: "/home/ada//.quillfen"
    // would equal the expected path.
    EXPECT_EQ(dir.value().string(), *c.expected);
  } else {
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), "Cannot determine home directory");
  }
}

// An empty USERPROFILE still counts as set and wins over HOME, giving the relative ".quillfen",
// while one with invalid UTF-8 is passed over for HOME.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataHomeDirTest,
    ::testing::Values(
        HomeCase{"HomeOnly", std::nullopt, "/home/ada", "/home/ada/.quillfen"},
        HomeCase{"UserProfileFirst", "/profiles/ada", "/home/ada",
                 "/profiles/ada/.quillfen"},
        HomeCase{"TrailingSeparatorNotDoubled", std::nullopt, "/home/ada/",
                 "/home/ada/.quillfen"},
        HomeCase{"EmptyUserProfileIsRelative", "", "/home/ada", ".quillfen"},
        HomeCase{"InvalidUnicodeSkipped", "/bad\xff", "/home/ada",
                 "/home/ada/.quillfen"},
        HomeCase{"NeitherSet", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppDataDir, UsesXdgConfigHomeWhenAbsolute) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
  // HOME is set as well, so a wrong fallback would show up as a path under /home/ada.
  ScopedEnv home("HOME", "/home/ada");
  Result<std::filesystem::path> dir = app_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir.value().string(), "/xdg/config/dev.brantock.quillfen");
}

TEST(AppDataDir, FallsBackToDotConfigInHome) {
  ScopedEnv home("HOME", "/home/ada");
  for (std::optional<std::string> xdg :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/config")}) {
    ScopedEnv config("XDG_CONFIG_HOME", xdg);
    Result<std::filesystem::path> dir = app_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir.value().string(), "/home/ada/.config/dev.brantock.quillfen")
        << "XDG_CONFIG_HOME=" << xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quillfen
