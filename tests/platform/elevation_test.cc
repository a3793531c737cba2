/*
 * Run as root, starts a command that exits with 3 and one that does not exist, telling a finished
 * run's exit code from a start that failed with ENOENT.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen::platform {
namespace {

TEST(Elevation, RootStartsTheProgramDirectlyAndReportsItsExit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (others get an approval dialog)";
  ElevatedRun run = run_elevated("/bin/sh", {"-c", "exit 3"});
  EXPECT_EQ(run.result, ElevatedRun::Result::finished);
  EXPECT_EQ(run.exit_code, 3);
  run = run_elevated("/nonexistent/quillfen", {});
  EXPECT_EQ(run.result, ElevatedRun::Result::not_started);
  EXPECT_EQ(run.start_error, ENOENT);
}

}  // namespace
}  // namespace quillfen::platform
