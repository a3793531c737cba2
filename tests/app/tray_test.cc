// The tray menu, the language switch, the menu's choices and what a close
// request and the exit do.
#include "app/tray_and_window.h"

#include <gtest/gtest.h>

#include "app/fakes.h"

namespace quillfen {
namespace {

class TrayTest : public testing::AppFixture {};

// Flattens a menu into "id=label" strings, such as "quit=Quit", so that one comparison covers the
// order, the ids and the texts.
std::vector<std::string> labels(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.id + "=" + item.label);
  return out;
}

TEST_F(TrayTest, MenuTextsFollowTheLocale) {
  EXPECT_EQ(labels(build_tray_menu("ja")),
            (std::vector<std::string>{"open=Quillfenを開く", "settings=設定", "quit=終了"}));
  // Only the exact text "ja" selects Japanese. Other case, a region suffix and an empty locale all
  // give the English menu.
  for (const char* other : {"en", "JA", "", "ja-JP"}) {
    EXPECT_EQ(labels(build_tray_menu(other)),
              (std::vector<std::string>{"open=Open Quillfen", "settings=Settings", "quit=Quit"}));
  }
}

TEST_F(TrayTest, SetAppLocaleStoresAndRebuildsTheMenu) {
  // The tray has to exist beforehand, so that the change of its labels can be seen. Index 2 is the
  // quit item.
  ASSERT_TRUE(shell.create_tray(build_tray_menu("en")).ok());
  EXPECT_EQ(set_app_locale(app(), "ja").value(), "ja");
  EXPECT_EQ(load_settings().app_locale, "ja");
  EXPECT_EQ((*shell.tray)[2].label, "終了");
  // An unsupported locale is no error: "JA" is turned into "en", and that is what is returned,
  // stored and shown.
  EXPECT_EQ(set_app_locale(app(), "JA").value(), "en");
  EXPECT_EQ(load_settings().app_locale, "en");
  EXPECT_EQ((*shell.tray)[2].label, "Quit");
}

TEST_F(TrayTest, MenuChoices) {
  shell.visible = false;
  handle_tray_menu_event(app(), "open");
  EXPECT_EQ(shell.log, (std::vector<std::string>{"show", "focus"}));
  shell.log.clear();
  handle_tray_menu_event(app(), "settings");
  // The page is sent to the settings after the window is shown and before it gets the focus.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"show", "script", "focus"}));
  EXPECT_EQ(shell.scripts, std::vector<std::string>{"window.location.href = '/settings'"});
  shell.log.clear();
  handle_tray_menu_event(app(), "other");
  EXPECT_TRUE(shell.log.empty());
  EXPECT_FALSE(shell.exit_code.has_value());
  handle_tray_menu_event(app(), "quit");
  // Quit sets the flag besides exiting, because a close request during the exit would otherwise be
  // turned into a hide under always-run.
  EXPECT_EQ(app().state.quit.get(), true);
  EXPECT_EQ(shell.exit_code, 0);

  // With no window, both choices do nothing at all instead of failing.
  shell.window = false;
  shell.log.clear();
  handle_tray_menu_event(app(), "settings");
  handle_tray_menu_event(app(), "open");
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(TrayTest, CloseHidesOnlyWhileAlwaysRunAndNotQuitting) {
  // False lets the close go on; true means it was answered by hiding the window.
  EXPECT_FALSE(handle_run_event(app(), RunEvent::close_requested));
  store([](AppSettings& s) { s.always_run_mcp_server = true; });
  EXPECT_TRUE(handle_run_event(app(), RunEvent::close_requested));
  EXPECT_FALSE(shell.visible);
  // The setting is still on here, so the quit flag alone lets the close through.
  app().state.quit.set(true);
  EXPECT_FALSE(handle_run_event(app(), RunEvent::close_requested));
}

}  // namespace
}  // namespace quillfen
