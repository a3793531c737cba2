// Commands that change settings while another change is under way (the
// usage summary keeping a fetched rate): neither change is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/fakes.h"
#include "app/server_commands.h"
#include "app/tray_and_window.h"

namespace quillfen {
namespace {

struct Change {
  const char* name;
  std::function<void(AppContext&)> run;
  std::function<bool(const AppSettings&)> done;
};

class SettingsChangesTest : public testing::AppFixture {};

TEST_F(SettingsChangesTest, ACommandDuringAnotherChangeLosesNeitherChange) {
  const std::vector<Change> changes = {
      {"set_always_run_mcp_server",
       [](AppContext& app) { ASSERT_TRUE(set_always_run_mcp_server(app, true).ok()); },
       [](const AppSettings& s) { return s.always_run_mcp_server; }},
      {"set_app_locale", [](AppContext& app) { ASSERT_TRUE(set_app_locale(app, "ja").ok()); },
       [](const AppSettings& s) { return s.app_locale == "ja"; }},
      {"restart_mcp_server",
       [](AppContext& app) { ASSERT_TRUE(restart_mcp_server(app, 5123).ok()); },
       [](const AppSettings& s) { return s.mcp_port == 5123; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    store([](AppSettings& s) { s = default_app_settings(); });
    std::atomic<bool> inside{false};
    // The other change holds the file between its load and its save for a
    // while, as a rate fetch finishing at that moment would.
    std::thread other([&] {
      ASSERT_TRUE(update_settings([&](AppSettings& s) {
                    inside = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    s.exchange_rate.rate = 150.0;
                    s.exchange_rate.rate_currency = "JPY";
                    return Status();
                  }).ok());
    });
    while (!inside) std::this_thread::yield();
    c.run(app());
    other.join();
    const AppSettings after = load_settings();
    EXPECT_TRUE(c.done(after));
    EXPECT_EQ(after.exchange_rate.rate, 150.0) << "the cached rate stays";
    EXPECT_EQ(after.exchange_rate.rate_currency, "JPY");
  }
}

}  // namespace
}  // namespace quillfen
