#include "settings/data_home.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "internal/sqlite.h"
#include "settings/debug_log.h"
#include "store/log_store.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The permission bits of `path`; -1 when it does not exist.
int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// The usual umask for one test, the old one back afterwards.
class UsualUmask {
 public:
  UsualUmask() : old_(::umask(022)) {}
  ~UsualUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct HomeCase {
  const char* name;
  std::optional<std::string> userprofile;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // nullopt: the error
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class DataHomeDirTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(DataHomeDirTest, TakesUserProfileThenHome) {
  const HomeCase& c = GetParam();
  ScopedEnv userprofile("USERPROFILE", c.userprofile);
  ScopedEnv home("HOME", c.home);
  Result<std::filesystem::path> dir = data_home_dir();
  if (c.expected) {
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir.value().string(), *c.expected);
  } else {
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), "Cannot determine home directory");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataHomeDirTest,
    ::testing::Values(
        HomeCase{"HomeOnly", std::nullopt, "/home/ada", "/home/ada/.quillfen"},
        HomeCase{"UserProfileFirst", "/profiles/ada", "/home/ada", "/profiles/ada/.quillfen"},
        HomeCase{"TrailingSeparatorNotDoubled", std::nullopt, "/home/ada/", "/home/ada/.quillfen"},
        HomeCase{"EmptyUserProfileIsRelative", "", "/home/ada", ".quillfen"},
        HomeCase{"InvalidUnicodeSkipped", "/bad\xff", "/home/ada", "/home/ada/.quillfen"},
        HomeCase{"NeitherSet", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppDataDir, UsesXdgConfigHomeWhenAbsolute) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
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

TEST(PrepareDataHome, MakesTheFolderAndItsFilesTheOwnersAlone) {
  UsualUmask umask;
  TempDir dir;
  ScopedEnv userprofile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (dir / "home").string());
  Result<std::filesystem::path> prepared = prepare_data_home();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const std::filesystem::path folder = dir / "home" / ".quillfen";
  EXPECT_EQ(prepared.value(), folder);
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(dir / "home"), 0755);  // a parent made on the way keeps the usual mode

  // The database, its companions while a connection writes, the debug log.
  const std::filesystem::path db = folder / "logs.db";
  ASSERT_TRUE(ensure_log_schema(db).ok());
  auto connection = sqlite::Connection::open(db);
  ASSERT_TRUE(connection.value().exec("INSERT INTO agent_logs (agent_name) VALUES ('a')").ok());
  write_debug_log(folder / "mcp_debug.log", "x", nullptr);
  ASSERT_TRUE(flush_debug_log());  // the line is written off this thread
  for (const char* name : {"logs.db", "logs.db-wal", "logs.db-shm", "mcp_debug.log"}) {
    EXPECT_EQ(mode_of(folder / name), 0600) << name;
  }
}

TEST(PrepareDataHome, TightensAnExistingFolderAndFiles) {
  UsualUmask umask;
  TempDir dir;
  ScopedEnv userprofile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", dir.path().string());
  const std::filesystem::path folder = dir / ".quillfen";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const char* files[] = {"logs.db", "logs.db-wal", "logs.db-shm", "mcp_debug.log"};
  for (const char* name : files) {
    std::ofstream(folder / name) << "";
    ASSERT_EQ(::chmod((folder / name).c_str(), 0664), 0);
  }
  std::ofstream(folder / "other.txt") << "";
  ASSERT_TRUE(prepare_data_home().ok());
  EXPECT_EQ(mode_of(folder), 0700);
  for (const char* name : files) EXPECT_EQ(mode_of(folder / name), 0600) << name;
  EXPECT_EQ(mode_of(folder / "other.txt"), 0644);  // not ours to change

  // A database made elsewhere is tightened when its schema is ensured.
  const std::filesystem::path loose = dir / "loose.db";
  std::ofstream(loose) << "";
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  ASSERT_TRUE(ensure_log_schema(loose).ok());
  EXPECT_EQ(mode_of(loose), 0600);
}

// The database's companions must stay writable by their owner: SQLite makes
// them with the main file's mode, so a run while logs.db was read-only
// leaves them read-only, and every insert after it fails. The main file and
// the debug log are only tightened: a read-only logs.db is the user's
// choice, which the start then reports.
TEST(PrepareDataHome, GivesTheOwnerWriteOnTheDatabasesCompanionsOnly) {
  TempDir dir;
  ScopedEnv userprofile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", dir.path().string());
  const std::filesystem::path folder = dir / ".quillfen";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const char* name : {"logs.db", "logs.db-wal", "logs.db-shm", "mcp_debug.log"}) {
    std::ofstream(folder / name) << "";
    ASSERT_EQ(::chmod((folder / name).c_str(), 0444), 0);
  }
  ASSERT_TRUE(prepare_data_home().ok());
  EXPECT_EQ(mode_of(folder / "logs.db-wal"), 0600);
  EXPECT_EQ(mode_of(folder / "logs.db-shm"), 0600);
  EXPECT_EQ(mode_of(folder / "logs.db"), 0400);
  EXPECT_EQ(mode_of(folder / "mcp_debug.log"), 0400);
}

TEST(PrepareDataHome, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  ScopedEnv userprofile("USERPROFILE", std::nullopt);
  {
    ScopedEnv home("HOME", (dir / "file").string());
    Result<std::filesystem::path> prepared = prepare_data_home();
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), "Not a directory (os error 20)");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(prepare_data_home().error(), "Cannot determine home directory");
  }
}

}  // namespace
}  // namespace quillfen
