/*
 * Checks which folder is taken as the user's home under the desktop rule, and which one holds user
 * configuration. The home cases are table rows run through one parameterized body, which compares
 * the answer with HOME or with the user database. The environment is set before each lookup and
 * decides its result.
 */
#include "base/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::ScopedEnv;

// What the user database names as this account's home folder.
std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  // A missing entry or a null pw_dir becomes "", since a std::string must not be built from a null
  // pointer.
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

struct DesktopCase {
  const char* name;
  std::optional<std::string> home;
  bool from_account;  // else HOME itself
};

void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class DesktopHomeTest : public ::testing::TestWithParam<DesktopCase> {};

// The desktop shell's rule never reads USERPROFILE, and falls back to the
// user database where the data home's rule would fail or take "".
TEST_P(DesktopHomeTest, TakesHomeElseTheAccount) {
  const DesktopCase& c = GetParam();
  // With no account home there is nothing to compare the fallback with, so those rows are skipped;
  // the Home row still runs.
  if (c.from_account && account_home().empty()) GTEST_SKIP() << "the account names no home";
  ScopedEnv profile("USERPROFILE", "/profiles/ada");
  ScopedEnv home("HOME", c.home);
  Result<std::filesystem::path> dir = user_home_dir(HomeRule::kDesktopShell);
  ASSERT_TRUE(dir.ok()) << dir.error();
  // The flag is tested first, so the Unset row never dereferences its empty optional.
  EXPECT_EQ(dir.value().string(), c.from_account ? account_home() : *c.home);
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopHomeTest,
                         ::testing::Values(DesktopCase{"Home", "/home/ada", false},
                                           DesktopCase{"Unset", std::nullopt, true},
                                           DesktopCase{"Empty", "", true},
                                           DesktopCase{"InvalidUnicode", "/home/\xff", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserConfigDir, TakesAnAbsoluteXdgConfigHomeElseDotConfig) {
  ScopedEnv home("HOME", "/home/ada");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(user_config_dir().value(), std::filesystem::path("/xdg"));
  }
  // Unset, relative and invalid UTF-8 (the byte 0xFF never occurs in it) each give HOME plus
  // .config.
  for (std::optional<std::string> xdg :
       {std::optional<std::string>(), std::optional<std::string>("rel"),
        std::optional<std::string>("/bad\xff")}) {
    ScopedEnv config("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(user_config_dir().value(), std::filesystem::path("/home/ada/.config"))
        << xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quillfen
