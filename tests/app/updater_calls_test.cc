// The page's updater calls through the bridge: the check keeps what it
// found, and the install installs exactly that release into the program's
// file, even when the manifest names another one by then.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/bridge.h"
#include "app/fakes.h"
#include "support/fake_http_server.h"
#include "support/minisign_signer.h"

namespace quillfen {
namespace {

class UpdaterCallsTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    testing::AppFixture::SetUp();
    program_ = root_ / "bin" / "quillfen";
    std::filesystem::create_directories(program_.parent_path());
    std::ofstream(program_) << "the running program";
    app().program_path = program_;
    app().services.updater = {manifest_.base_url() + "/latest.json", signer_.public_key(),
                              "linux-x86_64", "0.9.0"};
  }
  void TearDown() override {
    // Progress reaches the page through the UI loop; run what was posted
    // while the context it names is alive.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    testing::AppFixture::TearDown();
  }

  std::string manifest_for(const std::string& version, const testing::FakeHttpServer& server,
                           const std::string& package) {
    return R"({"version":")" + version + R"(","notes":"n","platforms":{"linux-x86_64":{"url":")" +
           server.base_url() + R"(/pkg","signature":")" + signer_.sign(package) + R"("}}})";
  }

  std::shared_ptr<testing::RecordingReply> call(const std::string& name) {
    auto reply = std::make_shared<testing::RecordingReply>();
    handle_bridge_call(app(), name, "{}", reply);
    return reply;
  }

  std::string program_text() {
    std::ifstream in(program_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::Signer signer_;
  testing::FakeHttpServer manifest_;
  std::filesystem::path program_;
};

TEST_F(UpdaterCallsTest, InstallsTheReleaseTheCheckFoundAndNoOther) {
  testing::FakeHttpServer first, second;
  first.answer(200, "program 1.0.0", "application/octet-stream");
  second.answer(200, "program 2.0.0", "application/octet-stream");
  manifest_.answer(200, manifest_for("1.0.0", first, "program 1.0.0"));
  auto checked = call("shell:updater_check");
  ASSERT_TRUE(checked->value.has_value()) << checked->error.value_or("");
  EXPECT_EQ(nlohmann::json::parse(*checked->value)["version"], "1.0.0");

  // A newer release appears while the page shows 1.0.0.
  manifest_.answer(200, manifest_for("2.0.0", second, "program 2.0.0"));
  auto installed = call("shell:updater_download_and_install");
  ASSERT_EQ(installed->value, "null") << installed->error.value_or("");
  EXPECT_EQ(program_text(), "program 1.0.0");
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(second.requests().empty());
  EXPECT_EQ(manifest_.requests().size(), 1u) << "the install asks the manifest nothing";

  // Installed once: a second install needs a new check first.
  installed = call("shell:updater_download_and_install");
  EXPECT_EQ(installed->error, "No update has been found to install; check for updates first.");
}

TEST_F(UpdaterCallsTest, WithoutAFoundReleaseNothingIsInstalled) {
  testing::FakeHttpServer package;
  package.answer(200, "program 1.0.0", "application/octet-stream");
  auto installed = call("shell:updater_download_and_install");
  EXPECT_EQ(installed->error, "No update has been found to install; check for updates first.");

  // A check that finds the release, then one that finds nothing newer.
  manifest_.answer(200, manifest_for("1.0.0", package, "program 1.0.0"));
  ASSERT_TRUE(call("shell:updater_check")->value.has_value());
  manifest_.answer(200, R"({"version":"0.9.0"})");
  EXPECT_EQ(call("shell:updater_check")->value, "null");
  installed = call("shell:updater_download_and_install");
  EXPECT_TRUE(installed->error.has_value());
  EXPECT_TRUE(package.requests().empty());
  EXPECT_EQ(program_text(), "the running program");
}

}  // namespace
}  // namespace quillfen
