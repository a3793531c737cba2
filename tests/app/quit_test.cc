// Ending the real program while clients hold its gateway up: the end stops
// the gateway on the UI thread, which must not wait for clients that never
// read their answer or trickle their request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/test_support.h"
#include "settings/settings.h"

// Starts the real program on a free port with its own home and configuration folders, stores two
// large log entries, then holds two connections open: one never reads its large answer, the other
// never finishes its request headers. SIGTERM sent in that state has to give exit code 0 in under
// 8 seconds. start() sets pid_ and wait_exit() clears it once the program is reaped, so TearDown
// kills only one that is still left.
extern char** environ;

namespace quillfen {
namespace {

using testing::connect_without_reading;
using testing::free_port;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (DISPLAY is unset)";
    dir_ = fs::temp_directory_path() / ("quillfen-quit-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    // The check matters because kill with pid 0 would signal the test's own process group. SIGKILL
    // is used since a program that got stuck on SIGTERM may be what is left.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The path is still empty when SetUp skipped for want of a display.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start(std::uint16_t port) {
    AppSettings settings = default_app_settings();
    settings.mcp_port = port;
    fs::path file = dir_ / "config" / "dev.brantock.quillfen" / "settings.json";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(save_settings_to(file, settings).ok());

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      // Inherited values are dropped before the new ones are added, since a name listed twice
      // leaves it open which value the program sees.
      if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "USERPROFILE") {
        env_text.push_back(entry);
      }
    }
    env_text.push_back("HOME=" + (dir_ / "home").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    std::vector<char*> env;
    // These pointers lead into env_text, which therefore must not grow or go away before the
    // spawn.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = QUILLFEN_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit code, or -1 when the program has not ended within `limit`.
  int wait_exit(Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      // WNOHANG returns 0 while the program runs, so the loop can keep to its limit. Death by a
      // signal also gives -1, but with pid_ cleared.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  fs::path dir_;
  pid_t pid_ = 0;
};

TEST_F(QuitTest, TheProgramEndsPromptlyWhileClientsHoldItsGatewayUp) {
  std::uint16_t port = free_port();
  start(port);
  auto until = Clock::now() + 60s;
  while (testing::http(port, "GET", "/health").status != 200 && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(testing::http(port, "GET", "/health").status, 200);
  for (char fill : {'a', 'b'}) {
    nlohmann::json row = {{"agent_name", "Codex"},
                          {"action_type", "note"},
                          {"output", std::string(6 * 1024 * 1024, fill)}};
    ASSERT_EQ(testing::http(port, "POST", "/log", row.dump()).status, 201);
  }
  int stalled = connect_without_reading(port);
  testing::send_text(stalled, "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  int trickle = testing::connect_to(port);
  // The text stops inside a header name, with no blank line to end the headers, so the request
  // stays incomplete.
  testing::send_text(trickle, "POST /log HTTP/1.1\r\nContent-Le");
  std::this_thread::sleep_for(500ms);  // the listing is built and stuck

  auto asked = Clock::now();
  kill(pid_, SIGTERM);
  // The wait is longer than the 8 seconds allowed below, so an exit after 12 seconds still shows
  // its code here and fails only the time check.
  EXPECT_EQ(wait_exit(20s), 0);
  EXPECT_LT(Clock::now() - asked, 8s);
  // Both sockets stay open until the exit has been checked, as closing them earlier would free the
  // gateway from the clients under test.
  close(stalled);
  close(trickle);
}

}  // namespace
}  // namespace quillfen
