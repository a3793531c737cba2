// Recording stand-ins for the shell, the gateway and the outside operations,
// and a fixture that gives each test its own home and configuration folder.
#ifndef QUILLFEN_TESTS_APP_FAKES_H
#define QUILLFEN_TESTS_APP_FAKES_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/fakes.h"
#include "app/app_context.h"
#include "app/shell.h"
#include "platform/web_window.h"
#include "settings/settings.h"
#include "store/log_store.h"

namespace quillfen::testing {

namespace fs = std::filesystem;

// Gives the app tests an AppContext over recording fakes: calls into the shell, the gateway and
// the service hooks are kept in fields that a test reads afterwards, and optional error fields
// make chosen calls fail. AppFixture owns the fakes, points the home and configuration variables
// at its own folder and builds the context in SetUp. Tasks given to the spawn hooks run before the
// hook returns. TearDown destroys the context first, then restores the variables and deletes the
// folder.
class FakeShell : public Shell {
 public:
  bool window = true;
  bool visible = true;
  bool focused = false;
  std::vector<std::string> scripts;
  std::optional<TrayMenu> tray;
  std::string tray_error;        // create_tray fails with it when set
  std::vector<std::string> log;  // the calls in order
  std::optional<int> exit_code;

  bool has_main_window() override { return window; }
  void show_main_window() override {
    log.push_back("show");
    visible = true;
  }
  void hide_main_window() override {
    log.push_back("hide");
    visible = false;
  }
  void focus_main_window() override {
    log.push_back("focus");
    focused = true;
  }
  void run_script_in_main_window(const std::string& s) override {
    log.push_back("script");
    scripts.push_back(s);
  }
  Status create_tray(const TrayMenu& menu) override {
    log.push_back("tray");
    // The attempt is already in log at this point, but tray stays as it was, so after a failed
    // first attempt has_tray() still answers false.
    if (!tray_error.empty()) return fail(tray_error);
    tray = menu;
    return {};
  }
  bool has_tray() override { return tray.has_value(); }
  // Leaves no entry in log and does not need an earlier create_tray; has_tray() answers true
  // afterwards.
  Status set_tray_menu(const TrayMenu& menu) override {
    tray = menu;
    return {};
  }
  // Only keeps the code, so the test process goes on and can check it.
  void exit(int code) override { exit_code = code; }
};

class FakeGateway : public GatewayControl {
 public:
  struct Start {
    std::uint16_t port;
    fs::path root;
    bool lan;
  };
  std::vector<Start> starts;
  std::vector<std::uint16_t> stops;
  std::optional<std::string> fail_with;
  // Successful starts minus stops. It drops below zero when something is stopped without a
  // matching start.
  int running = 0;

  Result<GatewayHandle> start(std::uint16_t port, const fs::path& root, bool lan) override {
    // Recorded before the failure check, so a failed attempt counts in starts but not in running.
    starts.push_back({port, root, lan});
    if (fail_with) return fail(*fail_with);
    ++running;
    return GatewayHandle{port, std::make_shared<int>(port)};
  }
  void stop(GatewayHandle handle) override {
    stops.push_back(handle.port);
    --running;
  }
};

// The answer of one call: a JSON text or a rejection text.
class RecordingReply : public platform::BridgeCall {
 public:
  std::optional<std::string> value;
  std::optional<std::string> error;
  // Counts both kinds of answer. A second answer of the same kind would overwrite the first text
  // and go unnoticed without this.
  int answers = 0;
  void resolve(std::string json) override {
    ++answers;
    value = std::move(json);
  }
  void reject(std::string text) override {
    ++answers;
    error = std::move(text);
  }
};

// Each test gets HOME and XDG_CONFIG_HOME below its own temporary folder,
// and an AppContext over fakes whose async runtime runs tasks at once.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side apart; the folder is cleared
    // in case an earlier process with the same id left one.
    root_ = fs::temp_directory_path() /
            ("quillfen-app-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      // The old values must be copied before the variables are changed below; nullopt marks one
      // that was unset, so TearDown can unset it again.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    unsetenv("USERPROFILE");

    AppServices services;
    // The hooks capture this, so the context that holds them must not outlive the fixture.
    services.sync_autostart_entry = [this](bool enabled) {
      // Recorded even when the call is then made to fail.
      autostart_calls.push_back(enabled);
      if (autostart_error) return Status(fail(*autostart_error));
      return Status();
    };
    services.app_data_dir = [this]() -> Result<fs::path> {
      if (data_dir_error) return fail(*data_dir_error);
      return root_ / "config" / "dev.brantock.quillfen";
    };
    services.launch_url = [this](const std::string& url) {
      launched.push_back(url);
      return Status();
    };
    services.run_elevated_firewall_helper = [this](const std::vector<std::string>& args) {
      elevated.push_back(args);
      return Status();
    };
    services.firewall_rule_in_force = [this]() -> Result<bool> {
      ++firewall_reads;
      return true;
    };
    services.spawn = [this](std::function<void()> task) {
      spawned.push_back("worker");
      // Runs the task on the caller's thread, so a test needs no waiting and sees tasks in a fixed
      // order.
      task();
    };
    services.spawn_blocking = [this](std::function<void()> task) {
      spawned.push_back("blocking");
      task();
    };
    // Keys in memory; no provider or exchange-rate service answers.
    services.analysis.secrets = secrets;
    services.analysis.endpoints = {"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1",
                                   "http://127.0.0.1:1"};
    // A fixed time keeps results that depend on the clock the same in every run.
    services.analysis.now = [] { return std::int64_t{1'800'000'000}; };
    services.analysis.log_store = std::make_shared<DataHomeLogStore>();
    app_ = std::make_unique<AppContext>(shell, gateway, std::move(services),
                                        std::vector<std::string>{"/usr/bin/quillfen"});
    // Takes out the pause around a gateway restart, so tests do not wait for it.
    app_->restart_settle = std::chrono::milliseconds(0);
  }

  // Also runs when a derived SetUp skips before calling this class's own; app_ is then null and
  // saved_ is empty.
  void TearDown() override {
    // Goes first, while the variables and the folder that the context was built with are still in
    // place.
    app_.reset();
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }

  AppContext& app() { return *app_; }

  // Loads, changes and saves the settings file, so fields the change does not touch keep their
  // values. Call it after SetUp has redirected the configuration folder. A failed save marks the
  // test as failed but returns only from this helper.
  void store(const std::function<void(AppSettings&)>& change) {
    AppSettings settings = load_settings();
    change(settings);
    ASSERT_TRUE(save_settings(settings).ok());
  }

  FakeShell shell;
  FakeGateway gateway;
  std::vector<bool> autostart_calls;
  std::optional<std::string> autostart_error;
  std::optional<std::string> data_dir_error;
  std::vector<std::string> launched;
  std::vector<std::vector<std::string>> elevated;
  int firewall_reads = 0;
  std::vector<std::string> spawned;
  // The same store is handed to the context, so a test can look up what a command saved.
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  fs::path root_;

 private:
  std::unique_ptr<AppContext> app_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_APP_FAKES_H
