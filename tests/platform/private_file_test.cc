/*
 * Follows a private file through its life: created with access for its owner alone, overwritten in
 * place, then read and removed together with its folder. Also checks that overwriting refuses a
 * missing file, a symbolic link and a folder, each with its errno value.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFile, CreatedPrivateWrittenInPlaceAndTakenBack) {
  int error = 0;
  fs::path file = create_private_file("quillfen-firewall-1-2.txt", &error);
  ASSERT_FALSE(file.empty()) << error;
  struct stat st {};
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file.filename(), "quillfen-firewall-1-2.txt");

  EXPECT_EQ(overwrite_existing_file(file, "a longer first text"), 0);
  // The shorter text must also cut the file: without truncation, "Failed" would be read back as
  // "Faileder first text".
  EXPECT_EQ(overwrite_existing_file(file, "Failed"), 0);
  EXPECT_EQ(take_private_file(file), "Failed");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(PrivateFile, OverwriteNeverCreatesNorFollowsLinks) {
  fs::path dir = fs::temp_directory_path() / ("quillfen-pf-" + std::to_string(getpid()));
  fs::create_directories(dir);
  EXPECT_EQ(overwrite_existing_file(dir / "missing", "x"), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "missing"));

  std::ofstream(dir / "target") << "keep";
  fs::create_symlink(dir / "target", dir / "link");
  // The link itself must be refused; following it would replace "keep" in the target.
  EXPECT_EQ(overwrite_existing_file(dir / "link", "x"), ELOOP);
  std::ifstream in(dir / "target");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(overwrite_existing_file(dir, "x"), EISDIR);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillfen::platform
