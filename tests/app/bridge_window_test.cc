// A page in the real web view calling the program's commands through the
// bridge: the value of get_mcp_port, and an unknown command rejected with
// its plain text.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/bridge.h"
#include "app/config.h"
#include "app/fakes.h"
#include "platform/ui_loop.h"
#include "platform/web_window.h"

namespace quillfen {
namespace {

// Runs a real page in the web view against the fixture's app context. The page comes from memory;
// its script makes three calls and reports each outcome through test_report, which the bridge
// callback below answers itself while it hands other commands to the program's handler. The test
// pumps the UI loop until three reports are in, then compares them. Without a display the test is
// skipped before the fixture is set up.
class BridgeWindowTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    if (!platform::init_ui()) GTEST_SKIP() << "no display (DISPLAY is unset)";
    testing::AppFixture::SetUp();
  }
};

TEST_F(BridgeWindowTest, PageGetsThePortAndUnknownCommandsAreRejected) {
  // Stored before the window exists, so the page's first call already reads 43999 and not the
  // default port.
  store([](AppSettings& s) { s.mcp_port = 43999; });
  std::vector<std::string> reports;
  platform::WebWindowOptions o;
  o.title = "Quillfen";
  o.scheme = std::string(kPageScheme);
  o.host = std::string(kPageHost);
  o.start_path = "/index.html";
  o.content_security_policy = content_security_policy();
  o.data_dir = root_ / "web";
  o.assets = [](std::string_view path) -> std::optional<platform::AssetResponse> {
    if (path == "/index.html") {
      return platform::AssetResponse{"<!doctype html><script src=\"/t.js\"></script>", "text/html"};
    }
    // The third call passes 70000, which does not fit a 16-bit port; only the type of the
    // rejection is reported, so its wording is not pinned here.
    if (path == "/t.js") {
      return platform::AssetResponse{
          "const call = window.__QUILLFEN_INVOKE__;\n"
          "const report = (v) => call('test_report', {v: v});\n"
          "call('get_mcp_port').then(p => report('port ' + p), e => report('port failed ' + e));\n"
          "call('no_such_command', {}).then(() => report('resolved'),"
          "  e => report(typeof e + ': ' + e));\n"
          "call('check_port_available', {port: 70000}).then(() => report('resolved'),"
          "  e => report('refused ' + (typeof e)));\n",
          "text/javascript"};
    }
    return std::nullopt;
  };
  o.bridge = [&](std::string cmd, std::string args, std::shared_ptr<platform::BridgeCall> call) {
    if (cmd == "test_report") {
      reports.push_back(nlohmann::json::parse(args)["v"].get<std::string>());
      // Answers the report too, so that the page's promise settles.
      call->resolve("null");
      return;
    }
    handle_bridge_call(app(), cmd, args, std::move(call));
  };
  auto window = platform::WebWindow::create(std::move(o));
  ASSERT_TRUE(platform::pump_ui_until([&] { return reports.size() >= 3; }, 30000))
      << reports.size();
  // The three promises may settle in any order, so the reports are sorted before comparing.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"port 43999", "refused string",
                                               "string: command no_such_command not found"}));
}

}  // namespace
}  // namespace quillfen
