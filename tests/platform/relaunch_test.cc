// The restart after an update, on a copy of a program in a temporary
// folder: a new file is renamed over the running one, and the restart
// starts the new file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(Relaunch, StartsTheFileRenamedOverTheRunningProgram) {
  char tmpl[] = "/tmp/quillfen-relaunch-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path program = dir / "quillfen";
  fs::copy_file(QUILLFEN_RELAUNCH_PROBE, program);

  std::vector<std::string> args = {program.string(), dir.string()};
  std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(wait_for_file(dir / "started"));
  EXPECT_EQ(read_file(dir / "started"), program.string());

  // The update: the new program goes beside the old one and is renamed over
  // it, as the installer does.
  const fs::path fresh = dir / "quillfen.update";
  std::ofstream(fresh) << "#!/bin/sh\necho \"new $*\" > \"" << (dir / "new-ran").string() << "\"\n";
  fs::permissions(fresh, fs::perms::owner_all);
  fs::rename(fresh, program);
  std::ofstream(dir / "go") << "go";

  ASSERT_TRUE(wait_for_file(dir / "new-ran")) << read_file(dir / "relaunch-failed");
  EXPECT_EQ(read_file(dir / "new-ran"), "new " + dir.string() + "\n");
  // What the system names the running file after the rename: a path that
  // cannot be started, which is why the path is read at start.
  EXPECT_EQ(read_file(dir / "late-exe"), program.string() + " (deleted)");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the new program ended well";
  fs::remove_all(dir);
}

TEST(Relaunch, AProgramThatCannotBeStartedAnswersTheError) {
  EXPECT_EQ(relaunch("/nonexistent/quillfen", {"/nonexistent/quillfen"}), ENOENT);
  EXPECT_EQ(relaunch("", {}), ENOENT);
}

}  // namespace
}  // namespace quillfen::platform
