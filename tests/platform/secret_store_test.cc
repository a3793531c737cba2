// The libsecret layer against a real secret service: a GNOME Keyring daemon
// of the test's own, with its keyrings in a temporary folder, on the test's
// session bus. Skipped where there is no session bus or no daemon, and
// where a secret service already runs there (the user's own keyring is
// never touched).
#include "platform/secret_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceName = "org.freedesktop.secrets";

bool service_has_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

class RealSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    const char* daemon = "/usr/bin/gnome-keyring-daemon";
    if (access(daemon, X_OK) != 0) GTEST_SKIP() << "no gnome-keyring-daemon";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) GTEST_SKIP() << "session bus not reachable";
    if (service_has_owner(bus_)) GTEST_SKIP() << "a secret service already runs on this bus";

    dir_ = fs::temp_directory_path() / ("quillfen-keyring-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The daemon unlocks (and so creates) its login keyring with the
    // password read from standard input, and keeps it under XDG_DATA_HOME.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("XDG_DATA_HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) {
        env.push_back(entry);
      }
    }
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {daemon, "--foreground", "--unlock", "--components=secrets", nullptr};
    int rc =
        posix_spawn(&daemon_, daemon, &actions, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(write(input[1], "test", 4), 4);
    close(input[1]);
    // Wait (bounded) for the daemon to take its name on the bus.
    for (int i = 0; i < 200 && !service_has_owner(bus_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(service_has_owner(bus_)) << "the keyring daemon did not start";
  }

  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  GDBusConnection* bus_ = nullptr;
  pid_t daemon_ = 0;
  fs::path dir_;
};

TEST_F(RealSecretService, StoresReplacesReadsAndRemoves) {
  auto store = make_libsecret_store();
  bool found = true;
  std::string secret = "stale";
  ASSERT_EQ(store->read("Quillfen BYOK openai", &found, &secret), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(secret, "");

  ASSERT_EQ(store->write("Quillfen BYOK openai", "openai", "sk-one"), "");
  ASSERT_EQ(store->write("Quillfen BYOK gemini", "gemini", std::string("\xff\x00k", 3)), "");
  ASSERT_EQ(store->write("Quillfen BYOK openai", "openai", "sk-two"), "");
  ASSERT_EQ(store->read("Quillfen BYOK openai", &found, &secret), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(secret, "sk-two");
  ASSERT_EQ(store->read("Quillfen BYOK gemini", &found, &secret), "");
  EXPECT_EQ(secret, std::string("\xff\x00k", 3));  // bytes come back as stored

  ASSERT_EQ(store->remove("Quillfen BYOK openai"), "");
  ASSERT_EQ(store->read("Quillfen BYOK openai", &found, &secret), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(store->remove("Quillfen BYOK openai"), "");  // nothing stored: success
  ASSERT_EQ(store->read("Quillfen BYOK gemini", &found, &secret), "");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quillfen::platform

namespace quillfen::platform {
namespace {

TEST(SecretServiceErrors, CarryTheServicesCodeAsSystemErrorsDo) {
  struct Case {
    const char* message;
    int code;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Cannot autolaunch D-Bus without X11 $DISPLAY\n", 0,
            "Cannot autolaunch D-Bus without X11 $DISPLAY (os error 0)"},
           {"The name org.freedesktop.secrets was not provided by any .service files \t", 2,
            "The name org.freedesktop.secrets was not provided by any .service files (os error 2)"},
           {"", 36, " (os error 36)"},
       }) {
    EXPECT_EQ(secret_service_error_text(c.message, c.code), c.text);
  }
}

}  // namespace
}  // namespace quillfen::platform
