// The elevated firewall mode: its arguments, the result file, standard
// error and the exit code, against a recording firewall.
#include "app/firewall_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/private_file.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Checks the port parser on its own, then drives run_firewall_mode in this process with a fake
// firewall that logs its calls and returns a preset error. SetUp gives each fixture test a private
// result file, and run() takes the arguments that follow the program name. The tests then compare
// the returned code, the logged calls, the result file and the captured error text. Calls and
// preset error last for a whole test, while the error text starts afresh with each run.
TEST(FirewallPort, ParsesOnlyPlainDecimalUpTo65535) {
  struct Case {
    const char* text;
    // Empty means the text is refused, which is not the same as port 0, an accepted value. 65536
    // has to come back empty, where a bare 16-bit cast would wrap it to 0.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0},      {"65535", 65535},
      {"00080", 80},  {"65536", {}},   {"70000", {}}, {"99999999999999999999", {}},
      {"", {}},       {"+", {}},       {"-", {}},     {"-1", {}},
      {" 80", {}},    {"80 ", {}},     {"8o", {}},    {"++80", {}},
      {"٣", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_firewall_port(c.text), c.port) << '"' << c.text << '"';
  }
}

class RecordingFirewall : public platform::Firewall {
 public:
  std::vector<std::string> calls;
  // Both rule operations return this, and an empty string means success. The call is logged even
  // when an error is set.
  std::string error;
  std::string remove_rule() override {
    calls.push_back("remove");
    return error;
  }
  std::string add_rule(std::uint16_t port) override {
    calls.push_back("add " + std::to_string(port));
    return error;
  }
  std::string rule_in_force(bool* in_force) override {
    *in_force = true;
    return "";
  }
};

class FirewallModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    result_ = platform::create_private_file("quillfen-firewall-1-2.txt", &error);
    ASSERT_FALSE(result_.empty());
  }
  void TearDown() override { platform::take_private_file(result_); }

  std::optional<int> run(std::vector<std::string> args) {
    // The mode reads its arguments as main gets them, so the flag has to land at index 1.
    args.insert(args.begin(), "/usr/bin/quillfen");
    // Without this, two runs in one test would add up their messages and the exact comparisons
    // would fail.
    err_.str("");
    return run_firewall_mode(args, firewall_, err_);
  }
  std::string result() {
    std::ifstream in(result_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  RecordingFirewall firewall_;
  std::ostringstream err_;
  fs::path result_;
};

TEST_F(FirewallModeTest, OpenAddsTheRuleForTheParsedPort) {
  // The old text shows that a success empties the file and does not merely leave it alone.
  std::ofstream(result_) << "stale";
  EXPECT_EQ(run({"--quillfen-firewall-open", "+8080", result_.string()}), 0);
  EXPECT_EQ(firewall_.calls, std::vector<std::string>{"add 8080"});
  EXPECT_EQ(result(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(FirewallModeTest, InvalidPortFailsWithoutTouchingTheFirewall) {
  EXPECT_EQ(run({"--quillfen-firewall-open", "70000", result_.string()}), 1);
  EXPECT_EQ(result(), "Firewall port is invalid.");
  EXPECT_EQ(err_.str(), "[firewall] Firewall port is invalid.\n");
  EXPECT_EQ(run({"--quillfen-firewall-open"}), 1);
  EXPECT_EQ(err_.str(), "[firewall] Firewall port is invalid.\n");
  EXPECT_TRUE(firewall_.calls.empty());
}

TEST_F(FirewallModeTest, CloseRemovesAndFailuresTravelBack) {
  EXPECT_EQ(run({"--quillfen-firewall-close", result_.string(), "ignored"}), 0);
  firewall_.error = "Failed to remove firewall rule: ERROR: problem";
  EXPECT_EQ(run({"--quillfen-firewall-close", result_.string()}), 1);
  EXPECT_EQ(result(), firewall_.error);
  EXPECT_EQ(err_.str(), "[firewall] " + firewall_.error + "\n");
  EXPECT_EQ(run({"--quillfen-firewall-close"}), 1) << "no result file: only the exit code tells";
  EXPECT_EQ(firewall_.calls, (std::vector<std::string>{"remove", "remove", "remove"}));
}

TEST_F(FirewallModeTest, OnlyAnExactFirstFlagSelectsTheMode) {
  EXPECT_EQ(run({}), std::nullopt);
  EXPECT_EQ(run({"--background", "--quillfen-firewall-open", "80"}), std::nullopt);
  EXPECT_EQ(run({"--QUILLFEN-FIREWALL-CLOSE"}), std::nullopt);
  EXPECT_EQ(run({"--quillfen-firewall-open=80"}), std::nullopt);
  EXPECT_TRUE(firewall_.calls.empty());
}

TEST_F(FirewallModeTest, WritesOnlyALaunchersResultFile) {
  // A path that the launcher did not make (another name, another folder, a
  // link) is never written, even though the rule operation itself runs.
  fs::path other = result_.parent_path() / "notes.txt";
  std::ofstream(other) << "keep";
  // This name has the launcher's form, so only its being a link can rule it out.
  fs::path link = result_.parent_path() / "quillfen-firewall-9-9.txt";
  fs::create_symlink(other, link);
  // The bad port gives the mode a message to deliver, so a wrongly accepted path would no longer
  // read "keep".
  EXPECT_EQ(run({"--quillfen-firewall-open", "x", other.string()}), 1);
  EXPECT_EQ(run({"--quillfen-firewall-open", "x", link.string()}), 1);
  std::ifstream in(other);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  fs::remove(link);
  fs::remove(other);
}

}  // namespace
}  // namespace quillfen
