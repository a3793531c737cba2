// The ufw layer against a recording fake ufw: it never touches the
// machine's firewall.
#include "platform/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder holding the fake ufw and the files it works with: tests write
// state, rules, fail and ufw.conf, then read rules and calls back. The process id keeps test
// processes running at once apart, and SetUp clears what an earlier process with that id left.
class UfwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quillfen-ufw-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(fs::path(QUILLFEN_TEST_SOURCE_DIR) / "platform/fake_ufw.sh", dir_ / "ufw");
    fs::permissions(dir_ / "ufw", fs::perms::owner_all);
    setenv("FAKE_UFW_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a new object at each call, so a later step cannot lean on what an earlier object
  // remembered about its rule.
  std::unique_ptr<Firewall> firewall() {
    UfwOptions options;
    options.program = (dir_ / "ufw").string();
    options.config_file = (dir_ / "ufw.conf").string();
    return make_ufw_firewall(options);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // A file that does not exist reads as empty text, which the checks on calls rely on when ufw
  // never ran.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool in_force() {
    bool value = false;
    EXPECT_EQ(firewall()->rule_in_force(&value), "");
    return value;
  }

  fs::path dir_;
};

// Adding port 43118 replaces the rule for 43117 and leaves the unrelated rule for 22 as it was. An
// empty string from the firewall's methods means success.
TEST_F(UfwTest, ActiveFirewallGetsExactlyOneRuleForTheLatestPort) {
  write("state", "active");
  write("rules", "22/tcp|\n");
  EXPECT_FALSE(in_force());
  EXPECT_EQ(firewall()->add_rule(43117), "");
  EXPECT_EQ(firewall()->add_rule(43118), "");
  EXPECT_EQ(read("rules"), "22/tcp|\n43118/tcp|Quillfen MCP Server\n");
  EXPECT_TRUE(in_force());
  EXPECT_NE(
      read("calls").find("allow in proto tcp to any port 43118 comment Quillfen MCP Server\n"),
      std::string::npos);
  EXPECT_EQ(firewall()->remove_rule(), "");
  EXPECT_EQ(read("rules"), "22/tcp|\n");
  EXPECT_FALSE(in_force());
  EXPECT_EQ(firewall()->remove_rule(), "") << "nothing to remove is success";
}

TEST_F(UfwTest, RemovesEveryOwnRuleAndOnlyThose) {
  write("state", "active");
  // Our rule for IPv4 and IPv6 around a rule of someone else, and one whose
  // comment only starts like ours.
  write("rules",
        "43117/tcp|Quillfen MCP Server\n80/tcp|web\n43117/tcp (v6)|Quillfen MCP Server\n"
        "9/tcp|Quillfen MCP Server 2\n");
  EXPECT_EQ(firewall()->remove_rule(), "");
  EXPECT_EQ(read("rules"), "80/tcp|web\n9/tcp|Quillfen MCP Server 2\n");
}

// The answer is true with no rule present, since nothing filters the port. In the second case the
// state file still says active, so ENABLED=no in the configuration must win.
TEST_F(UfwTest, WithoutFilteringThePortCountsAsOpenAndNothingChanges) {
  struct Case {
    const char* name;
    bool installed;
    const char* state;
    const char* config;
  } cases[] = {
      {"inactive", true, "inactive", ""},
      {"disabled in its configuration", true, "active", "ENABLED=no\n"},
      {"not installed", false, "active", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("state", c.state);
    write("rules", "");
    write("ufw.conf", c.config);
    // Drops the previous case's record; otherwise its lines would be searched as this case's.
    fs::remove(dir_ / "calls");
    UfwOptions options;
    options.program = c.installed ? (dir_ / "ufw").string() : (dir_ / "missing").string();
    options.config_file = (dir_ / "ufw.conf").string();
    auto fw = make_ufw_firewall(options);
    bool value = false;
    EXPECT_EQ(fw->rule_in_force(&value), "");
    EXPECT_TRUE(value);
    EXPECT_EQ(fw->add_rule(43117), "");
    EXPECT_EQ(fw->remove_rule(), "");
    EXPECT_EQ(read("rules"), "");
    std::string calls = read("calls");
    EXPECT_EQ(calls.find("allow"), std::string::npos);
    EXPECT_EQ(calls.find("delete"), std::string::npos);
  }
}

TEST_F(UfwTest, UfwFailuresCarryItsMessage) {
  write("state", "active");
  write("fail", "You need to be root to run this script");
  bool value = false;
  EXPECT_EQ(firewall()->rule_in_force(&value),
            "Failed to read firewall rules: ERROR: You need to be root to run this script");
  // Adding fails with the message about reading because the existing rules are read first.
  EXPECT_EQ(firewall()->add_rule(1),
            "Failed to read firewall rules: ERROR: You need to be root to run this script");
}

TEST_F(UfwTest, FoundOnPathFirst) {
  write("state", "active");
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir_.string() + ":" + old_path).c_str(), 1);
  // The program is left unset, so it is looked up on PATH, where the fake's folder stands first.
  UfwOptions options;
  options.config_file = (dir_ / "ufw.conf").string();
  // Starts as true so that the false expected below must come from the call.
  bool value = true;
  EXPECT_EQ(make_ufw_firewall(options)->rule_in_force(&value), "");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(value);
  EXPECT_EQ(read("calls"), "status numbered\n");
}

}  // namespace
}  // namespace quillfen::platform
