// The set-up over fakes: start at login, the gateway start or what stopped
// it, the tray, and the window at a background start.
#include "app/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "app/fakes.h"
#include "app/tray_and_window.h"
#include "support/loopback_listener.h"

namespace quillfen {
namespace {

// Holds a free loopback port with a listener.
struct BusyPort : testing::ListeningSocket {
  // The port stays taken for as long as the object lives: the listener is opened here and closed
  // in the destructor. A test that needs a busy port must keep the object in scope over the whole
  // run.
  BusyPort() : ListeningSocket(testing::listen_on_loopback()) {}
  ~BusyPort() { close(fd); }
};

// The number is read before probe's destructor closes the listener, so the caller gets a port that
// was free a moment ago and that setup can bind.
std::uint16_t free_port() {
  BusyPort probe;
  return probe.port;  // released when probe goes
}

class SetupTest : public testing::AppFixture {
 protected:
  // Runs the set-up once with extra arguments added to the program's own. err_ is emptied first,
  // so it holds the output of the latest run only, while the arguments pile up over several runs
  // in one test.
  Status run(std::vector<std::string> extra = {}) {
    app().args.insert(app().args.end(), extra.begin(), extra.end());
    err_.str("");
    return setup_app(app(), err_);
  }
  std::ostringstream err_;
};

TEST_F(SetupTest, StartsTheGatewayAndTheTray) {
  std::uint16_t port = free_port();
  store([&](AppSettings& s) {
    s.mcp_port = port;
    s.app_locale = "ja";
  });
  ASSERT_TRUE(run({"--background"}).ok());
  ASSERT_EQ(gateway.starts.size(), 1u);
  EXPECT_EQ(gateway.starts[0].port, port);
  EXPECT_FALSE(gateway.starts[0].lan);
  // Looks at the handle in place under the lock, so the running gateway stays in the state. The
  // inner check is for the handle, the outer one for with_lock's own answer.
  EXPECT_TRUE(app().state.mcp.with_lock([](auto& h) { EXPECT_TRUE(h.has_value()); }));
  EXPECT_EQ(app().state.port_conflict.get(), std::nullopt);
  // The login entry is set on each of these starts, with the value of always_run_mcp_server: false
  // here, true in the next test.
  EXPECT_EQ(autostart_calls, std::vector<bool>{false});
  ASSERT_TRUE(shell.tray.has_value());
  EXPECT_EQ((*shell.tray)[0].label, "Quillfenを開く");
  EXPECT_TRUE(shell.visible) << "--background counts only with always-run on";
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SetupTest, BackgroundStartHidesTheWindowAfterTheTray) {
  store([&](AppSettings& s) {
    s.mcp_port = free_port();
    s.always_run_mcp_server = true;
    s.lan_access = true;
  });
  ASSERT_TRUE(run({"--background"}).ok());
  EXPECT_EQ(autostart_calls, std::vector<bool>{true});
  ASSERT_EQ(gateway.starts.size(), 1u);
  EXPECT_TRUE(gateway.starts[0].lan);
  // The order matters: once the window is hidden, the tray is the way back to it, so the tray has
  // to exist first.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"tray", "hide"}));
}

TEST_F(SetupTest, BusyPortIsAConflictAndPrintsNothing) {
  BusyPort busy;
  store([&](AppSettings& s) { s.mcp_port = busy.port; });
  // A taken port does not end the program. The set-up succeeds without asking the gateway to
  // start, and the conflict is left in the state for the page.
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(gateway.starts.empty());
  EXPECT_EQ(app().state.port_conflict.get(), busy.port);
  EXPECT_EQ(app().state.startup_error.get(), std::nullopt);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SetupTest, FailedStartIsPrintedAndKept) {
  // The port must really be free here. Otherwise the set-up would stop at the conflict and never
  // reach the gateway's own failure.
  std::uint16_t port = free_port();
  store([&](AppSettings& s) { s.mcp_port = port; });
  gateway.fail_with = "Permission denied (os error 13)";
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(err_.str(), "[setup] failed to start MCP on " + std::to_string(port) +
                            ": Permission denied (os error 13)\n");
  EXPECT_EQ(app().state.startup_error.get(), "Permission denied (os error 13)");
  EXPECT_EQ(app().state.port_conflict.get(), std::nullopt);
}

TEST_F(SetupTest, StepsThatEndTheProgram) {
  autostart_error = "Failed to register startup entry: Read-only file system (os error 30)";
  EXPECT_EQ(run().error(), *autostart_error);
  // Each error is cleared before the next is set, since one left in place could be returned
  // instead of the one under test.
  autostart_error.reset();
  data_dir_error = "Failed to get app data dir: no home";
  EXPECT_EQ(run().error(), *data_dir_error);
  data_dir_error.reset();
  shell.tray_error = "Failed to create the tray icon";
  store([&](AppSettings& s) { s.mcp_port = free_port(); });
  EXPECT_EQ(run().error(), "Failed to create the tray icon");
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

TEST_F(SetupTest, RemovesWhatKilledSettingsSavesLeftBehind) {
  store([](AppSettings& s) { s.mcp_port = free_port(); });
  const std::filesystem::path dir = root_ / "config" / "dev.brantock.quillfen";
  // Gets the id of a process that has surely ended: the child exits at once and is then reaped.
  // Temporary files named after it look like those of a save that was killed.
  pid_t ended = fork();
  // _exit leaves without running exit handlers or flushing the buffers copied from the parent, so
  // the child adds nothing to the test's output.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Without the wait the child would remain as a zombie, and its id would still count as an
  // existing process.
  waitpid(ended, nullptr, 0);
  for (int i = 0; i < 3; ++i) {
    std::ofstream(dir / ("settings.json.tmp-" + std::to_string(ended) + "-" + std::to_string(i)))
        << "{\"mcp";
  }
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
      << "settings.json alone stays";
}

}  // namespace
}  // namespace quillfen
