// The real program, started as a user would start it: with a temporary home
// folder, under the test run's virtual display (tests that need one skip
// without it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "app/firewall_mode.h"
#include "gateway/test_support.h"
#include "settings/settings.h"
#include "store/agent_log.h"
#include "store/log_store.h"

extern char** environ;

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::free_port;

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a short command line (test tools only: xwininfo, xprop).
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The whole answer to one request on 127.0.0.1:port; empty when nothing
// answers.
std::string http_request(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return answer;
}

// The status line of GET `path` on 127.0.0.1:port; empty when nothing answers.
std::string http_get_status(std::uint16_t port, const std::string& path) {
  const std::string answer = http_request(port, "GET", path);
  return answer.substr(0, answer.find("\r\n"));
}

// The int32 values in what dbus-send printed, in order (not the uint32 ones).
std::vector<long> int32_values(const std::string& reply) {
  std::vector<long> values;
  const std::string tag = " int32 ";
  for (std::size_t at = reply.find(tag); at != std::string::npos; at = reply.find(tag, at + 1)) {
    values.push_back(std::strtol(reply.c_str() + at + tag.size(), nullptr, 10));
  }
  return values;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // A fresh folder for the program's home, configuration and output.
  void prepare(const std::string& name) {
    dir_ =
        fs::temp_directory_path() / ("quillfen-program-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    // A ufw that must never be reached by these tests' firewall runs.
    std::ofstream(dir_ / "bin" / "ufw")
        << "#!/bin/sh\necho \"$*\" >> \"" << (dir_ / "ufw-calls").string()
        << "\"\necho 'Status: inactive'\n";
    fs::permissions(dir_ / "bin" / "ufw", fs::perms::owner_all);
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  bool has_display() const {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
  }

  void write_settings(std::uint16_t port) {
    AppSettings settings = default_app_settings();
    settings.mcp_port = port;
    fs::path file = dir_ / "config" / "dev.brantock.quillfen" / "settings.json";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(save_settings_to(file, settings).ok());
  }

  // Starts the program with `args`; standard error goes to a file.
  void start(const std::vector<std::string>& args, bool with_display = true) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name == "XDG_CONFIG_HOME" || name == "USERPROFILE" || name == "PATH" ||
          (!with_display && (name == "DISPLAY" || name == "WAYLAND_DISPLAY"))) {
        continue;
      }
      env_text.push_back(entry);
    }
    env_text.push_back("HOME=" + (dir_ / "home").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    const char* path = std::getenv("PATH");
    env_text.push_back("PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::string> argv_text = {QUILLFEN_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the program as the session's end would; its exit code.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait_exit();
  }

  std::string err() { return read_file(dir_ / "stderr"); }

  // The id of the program's main window, once it is mapped; empty before.
  std::string main_window() {
    std::istringstream tree(capture("xwininfo -root -tree 2>/dev/null"));
    std::string line;
    while (std::getline(tree, line)) {
      if (line.find("(\"quillfen\" \"Quillfen\")") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string id;
      fields >> id;
      if (capture("xprop -id " + id + " _NET_WM_PID 2>/dev/null")
                  .find("= " + std::to_string(pid_)) != std::string::npos &&
          capture("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos) {
        return id;
      }
    }
    return "";
  }

  // The ids of the items of the program's tray menu as the session bus
  // shows them (dbusmenu's numbers); empty while it shows none.
  std::vector<long> tray_menu_item_ids() {
    const std::string bus =
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.";
    std::istringstream names(capture(bus + "ListNames 2>/dev/null"));
    for (std::string word; names >> word;) {
      if (word.rfind("\":", 0) != 0) continue;
      const std::string name = word.substr(1, word.size() - 2);
      const std::string owner =
          capture(bus + "GetConnectionUnixProcessID string:" + name + " 2>/dev/null");
      if (owner.find("uint32 " + std::to_string(pid_) + "\n") == std::string::npos) continue;
      std::vector<long> ids = int32_values(
          // The program's other connection to the bus does not answer.
          capture("dbus-send --session --print-reply --reply-timeout=1000 --dest=" + name +
                  " /org/ayatana/NotificationItem/quillfen_main/Menu "
                  "com.canonical.dbusmenu.GetLayout int32:0 int32:1 array:string:label "
                  "2>/dev/null"));
      if (ids.size() > 1) return std::vector<long>(ids.begin() + 1, ids.end());  // not the root
    }
    return {};
  }

  // Whether the tray menu was set again since the tray was made, which only
  // the page's locale call does. dbusmenu numbers the items it is given in
  // the order they are made, across the process, and the menu the tray is
  // made with takes the first of them (its root and three items, 1 to 4).
  bool tray_menu_set_again() {
    const std::vector<long> ids = tray_menu_item_ids();
    return !ids.empty() && *std::min_element(ids.begin(), ids.end()) > 4;
  }

  fs::path dir_;
  pid_t pid_ = 0;
};

TEST_F(ProgramTest, FirewallModeWithABadPortFailsWithoutADisplay) {
  fs::path result = dir_ / "result";
  start({"--quillfen-firewall-open", "70000"}, /*with_display=*/false);
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_EQ(err(), "[firewall] Firewall port is invalid.\n");
  EXPECT_FALSE(fs::exists(dir_ / "ufw-calls"));

  start({"--quillfen-firewall-close"}, false);
  EXPECT_EQ(wait_exit(), 0) << err();
  EXPECT_EQ(err(), "");
}

TEST_F(ProgramTest, BusyPortIsAConflictAndNothingIsPrinted) {
  if (!has_display()) GTEST_SKIP() << "no display (DISPLAY is unset)";
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  listen(holder, 1);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  write_settings(ntohs(addr.sin_port));
  start({});
  ASSERT_TRUE(wait_until([&] { return !main_window().empty(); })) << err();
  stop();
  close(holder);
  EXPECT_EQ(err().find("[setup]"), std::string::npos) << err();
}

TEST_F(ProgramTest, DataHomeThatCannotBeCreatedIsReported) {
  if (!has_display()) GTEST_SKIP() << "no display (DISPLAY is unset)";
  std::uint16_t port = free_port();
  write_settings(port);
  std::ofstream(dir_ / "home" / ".quillfen") << "a file where the folder should be";
  start({});
  std::string prefix = "[setup] failed to start MCP on " + std::to_string(port) + ": ";
  ASSERT_TRUE(wait_until([&] { return err().find(prefix) != std::string::npos; })) << err();
  std::string line = err().substr(err().find(prefix));
  EXPECT_GT(line.find('\n'), prefix.size()) << "the cause follows: " << line;
  EXPECT_TRUE(wait_until([&] { return !main_window().empty(); })) << "the program keeps running";
}

// The cases that need the same plain start (settings naming a free port,
// an empty home) share one when they run in one process: the first of them
// starts the program and each leaves it running for the next; a case that
// ends it, or fails, leaves the next to start it again. The one that ends
// it runs last.
class PlainStartTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no display (DISPLAY is unset)";
    if (shared_pid_ > 0) {
      dir_ = shared_dir_;
      pid_ = shared_pid_;
      port_ = shared_port_;
      return;
    }
    prepare("plain-start");
    shared_dir_ = dir_;
    shared_port_ = port_ = free_port();
    write_settings(port_);
    start({});
    ASSERT_TRUE(wait_until([&] { return http_get_status(port_, "/health") == "HTTP/1.1 200 OK"; }))
        << err();
  }
  void TearDown() override {
    if (HasFailure()) stop();  // a start in doubt is not handed on
    shared_pid_ = pid_;
    pid_ = 0;
  }
  static void TearDownTestSuite() {
    if (shared_pid_ > 0) {
      kill(shared_pid_, SIGTERM);
      int status = 0;
      waitpid(shared_pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "SIGTERM ends the program in order";
      shared_pid_ = 0;
    }
    if (!shared_dir_.empty()) fs::remove_all(shared_dir_);
  }

  static inline fs::path shared_dir_;
  static inline pid_t shared_pid_ = 0;
  static inline std::uint16_t shared_port_ = 0;
  std::uint16_t port_ = 0;
};

TEST_F(PlainStartTest, WindowOpensWithItsSizeTitleAndMinimumAndTheGatewayAnswers) {
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = main_window()).empty(); })) << err();
  std::string info = capture("xwininfo -id " + window);
  EXPECT_NE(info.find("Width: 1400"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 820"), std::string::npos) << info;
  std::string props = capture("xprop -id " + window + " WM_NAME WM_NORMAL_HINTS");
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Quillfen\""), std::string::npos) << props;
  EXPECT_NE(props.find("minimum size: 1200 by 600"), std::string::npos) << props;

  EXPECT_EQ(http_get_status(port_, "/health"), "HTTP/1.1 200 OK");
  EXPECT_EQ(err().find("[setup]"), std::string::npos) << err();
}

// A quit leaves no write-ahead log beside logs.db, so a backup put in its
// place while the program is stopped is what the next start reads, whole.
TEST_F(PlainStartTest, AQuitLeavesNoLogAndABackupPutInPlaceIsReadWhole) {
  const fs::path db = dir_ / "home" / ".quillfen" / "logs.db";
  const auto companions = [&] {
    return fs::exists(db.string() + "-wal") || fs::exists(db.string() + "-shm");
  };

  for (int i = 0; i < 20; ++i) {
    const std::string answer =
        http_request(port_, "POST", "/log",
                     "{\"agent_name\":\"Codex\",\"action_type\":\"note\",\"note\":\"served " +
                         std::to_string(i) + "\"}");
    ASSERT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 201 Created") << answer;
  }
  const std::string listed = http_request(port_, "GET", "/logs?limit=50");
  ASSERT_NE(listed.find("served 19"), std::string::npos) << listed;
  EXPECT_TRUE(companions());
  EXPECT_EQ(stop(), 0) << "SIGTERM ends the program in order: " << err();
  EXPECT_FALSE(companions()) << "every connection is closed at exit";

  // The backup: a database of its own, written and closed by this test.
  const fs::path backup = dir_ / "backup.db";
  {
    Result<std::shared_ptr<LogStore>> store = LogStore::open(backup);
    ASSERT_TRUE(store.ok()) << store.error();
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(insert_agent_log(*store.value(), {.agent_name = "Codex",
                                                    .note = "restored " + std::to_string(i),
                                                    .risk_level = RiskLevel::kInfo,
                                                    .action_type = ActionType::kNote})
                      .ok());
    }
  }
  fs::copy_file(backup, db, fs::copy_options::overwrite_existing);

  start({});
  ASSERT_TRUE(wait_until([&] { return http_get_status(port_, "/health") == "HTTP/1.1 200 OK"; }))
      << err();
  const std::string restored = http_request(port_, "GET", "/logs?limit=100");
  for (int i = 0; i < 30; ++i) {
    EXPECT_NE(restored.find("\"restored " + std::to_string(i) + "\""), std::string::npos) << i;
  }
  EXPECT_EQ(restored.find("served "), std::string::npos);
  EXPECT_EQ(stop(), 0) << err();
}

// Settings files the program cannot read, through a real start and the
// page's locale call that follows every load: the program comes up on the
// defaults without waiting on the file, and the user's text stays as it was.
TEST_F(ProgramTest, SettingsItCannotReadGiveTheDefaultsAndStayAsTheyWere) {
  if (!has_display()) GTEST_SKIP() << "no display (DISPLAY is unset)";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const std::vector<Case> cases = {
      {"trailing comma", [&](const fs::path& f) { write(f, "{\"mcp_port\": 45123,}"); }},
      {"random bytes",
       [&](const fs::path& f) {
         std::string bytes;
         for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919) % 251);
         write(f, bytes);
       }},
      {"empty", [&](const fs::path& f) { write(f, ""); }},
      {"link to a non-JSON file",
       [&](const fs::path& f) {
         write(f.parent_path() / "notes.txt", "not settings\n");
         fs::create_symlink("notes.txt", f);
       }},
      {"FIFO", [&](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
      {"100 MiB",
       [&](const fs::path& f) {
         write(f, "{\"mcp_port\": 45123, \"padding\": \"" + std::string(100u << 20, 'x') + "\"}");
       }},
  };
  const fs::path folder = dir_ / "config" / "dev.brantock.quillfen";
  const fs::path file = folder / "settings.json";
  const auto what_is_at = [&] {
    if (fs::is_fifo(file)) return std::string("<fifo>");
    std::string text = read_file(file);
    if (fs::is_symlink(file)) text = "<link to " + fs::read_symlink(file).string() + ">" + text;
    return text;
  };
  const auto kept_aside = [&] {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      found += entry.path().filename().string().rfind("settings.json.unreadable-", 0) == 0;
    }
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    fs::create_directories(folder);
    c.make(file);
    const std::string before = what_is_at();
    start({});
    ASSERT_TRUE(wait_until([&] { return !main_window().empty(); })) << err();
    // The page sets its locale once it has loaded.
    ASSERT_TRUE(wait_until([&] { return tray_menu_set_again(); })) << err();
    EXPECT_TRUE(what_is_at() == before) << "the user's text changed";
    EXPECT_EQ(stop(), 0) << err();
    EXPECT_TRUE(what_is_at() == before) << "the user's text changed";
    EXPECT_EQ(kept_aside(), 0) << "nothing was changed, so nothing was saved";
  }
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// The launcher and the elevated mode together, through the result file. As
// root the elevated instance starts directly; others would see an approval
// dialog, so the test needs root. The firewall is the recording fake ufw.
class ElevatedFirewallTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (others get an approval dialog)";
    if (fs::exists("/etc/ufw/ufw.conf")) GTEST_SKIP() << "a real ufw configuration is present";
    ProgramTest::SetUp();
    fs::copy_file(fs::path(QUILLFEN_TEST_SOURCE_DIR) / "platform/fake_ufw.sh", dir_ / "bin" / "ufw",
                  fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "state") << "active";
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    setenv("FAKE_UFW_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
    ProgramTest::TearDown();
  }
  std::string saved_path_;
};

TEST_F(ElevatedFirewallTest, OpenAndCloseReportTheElevatedOutcome) {
  EXPECT_TRUE(
      run_elevated_firewall_helper_with(QUILLFEN_PROGRAM, {"--quillfen-firewall-open", "43117"})
          .ok());
  EXPECT_EQ(read_file(dir_ / "rules"), "43117/tcp|Quillfen MCP Server\n");
  EXPECT_TRUE(
      run_elevated_firewall_helper_with(QUILLFEN_PROGRAM, {"--quillfen-firewall-close"}).ok());
  EXPECT_EQ(read_file(dir_ / "rules"), "");

  std::ofstream(dir_ / "fail") << "problem";
  EXPECT_EQ(
      run_elevated_firewall_helper_with(QUILLFEN_PROGRAM, {"--quillfen-firewall-close"}).error(),
      "Failed to read firewall rules: ERROR: problem");
  EXPECT_EQ(run_elevated_firewall_helper_with(QUILLFEN_PROGRAM, {"--quillfen-firewall-open", "x"})
                .error(),
            "Firewall port is invalid.");
}

}  // namespace
}  // namespace quillfen
