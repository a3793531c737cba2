/*
 * Writes files through write_file_atomically in a temporary folder, then looks at their permission
 * bits, their contents and what else lies in the folder. The mode tests fix the process's umask
 * first, so the expected bits do not depend on the environment. A replaced file keeps its own
 * bits, and the mode argument counts only for a new one.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_files.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // st_mode also holds the file type; the mask keeps just the permission and special bits.
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, ReplacingKeepsTheFilesPermissionBitsWhateverTheUmask) {
  testing::TempDir dir;
  Umask mask(022);
  // Under umask 022 a plainly created file could not have 0664, and none of these modes is the
  // 0644 passed below, so the bits must come from the old file.
  for (unsigned mode : {0664u, 0600u, 0755u, 0640u}) {
    const fs::path file = dir / "CLAUDE.md";
    std::ofstream(file) << "old";
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_TRUE(write_file_atomically(file, "new", 0644).ok());
    EXPECT_EQ(mode_of(file), mode) << std::oct << mode;
    EXPECT_EQ(read_file(file), "new");
  }
}

TEST(AtomicFile, ANewFileGetsTheModeLessTheUmask) {
  testing::TempDir dir;
  Umask mask(027);
  ASSERT_TRUE(write_file_atomically(dir / "a", "x", 0666).ok());
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(mode_of(dir / "a"), 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const fs::path target = dir / "settings.json";
  fs::create_directory(target);  // a rename cannot replace a folder by a file
  EXPECT_FALSE(write_file_atomically(target, "x").ok());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace quillfen
