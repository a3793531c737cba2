// The indicator comes up in a session without a notification area (it then
// falls back to a status icon) and takes a new menu.
#include "platform/tray.h"

#include <gtest/gtest.h>

#include "platform/ui_loop.h"

namespace quillfen::platform {
namespace {

TEST(Tray, CreatedWithItsMenuAndTakesANewOne) {
  if (!init_ui()) GTEST_SKIP() << "no display (DISPLAY is unset)";
  RgbaImage icon{2, 2, std::vector<std::uint8_t>(16, 0xff)};
  std::string error;
  auto tray = Tray::create(
      "main", "Quillfen", icon, {{"open", "Open"}, {"quit", "Quit"}}, "open",
      [](const std::string&) {}, &error);
  ASSERT_NE(tray, nullptr) << error;
  EXPECT_EQ(tray->id(), "main");
  ASSERT_EQ(tray->menu().size(), 2u);
  EXPECT_EQ(tray->set_menu({{"open", "開く"}}), "");
  ASSERT_EQ(tray->menu().size(), 1u);
  EXPECT_EQ(tray->menu()[0].label, "開く");
}

}  // namespace
}  // namespace quillfen::platform
