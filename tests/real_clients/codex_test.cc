// The Codex CLI set-up on config.toml texts a user may have, each judged by
// the real Codex CLI: either it loads the file and shows our server's URL,
// or the set-up failed and left the file byte for byte as it was (and the
// Codex CLI loads it as before).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/codex_config.h"
#include "agents/codex_setup.h"
#include "real_clients.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

const std::string kRules = "## Quillfen Logging Rules\n- Call `log_note` after each step.";
constexpr std::uint16_t kPort = 43118;

struct ConfigCase {
  const char* name;
  std::optional<std::string> existing;  // none: no config.toml yet
  bool set_up;                          // whether the set-up may write it
};

void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

const ConfigCase kCases[] = {
    {"no file", std::nullopt, true},
    {"empty file", "", true},
    {"user tables",
     "model = \"o3\"\n\n[tui]\nnotifications = true\n\n[mcp_servers.docs]\nurl = "
     "\"http://127.0.0.1:9000/mcp\"\n",
     true},
    {"our section for another port",
     "# servers\n[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n"
     "startup_timeout_sec = 5\n\n[mcp_servers.docs]\nurl = \"http://127.0.0.1:9000/mcp\"\n",
     true},
    {"inline table",
     "[mcp_servers]\nquillfen = { url = \"http://127.0.0.1:43117/mcp\" }\n", false},
    {"dotted keys", "model = \"o3\"\nmcp_servers.quillfen.url = \"http://127.0.0.1:43117/mcp\"\n",
     false},
    {"byte order mark", "\xEF\xBB\xBF[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n",
     true},
    {"quoted header", "[mcp_servers.\"quillfen\"]\nurl = \"http://127.0.0.1:43117/mcp\"\n", true},
    {"multi-line string holding our header",
     "developer_instructions = \"\"\"\nNever touch this:\n[mcp_servers.quillfen]\n\"\"\"\n", true},
};

class RealCodex : public ::testing::TestWithParam<ConfigCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_clients_installed());
    env_.home_dir = [this]() -> Result<fs::path> { return home_.path(); };
  }
  ChildRun codex(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(kClientsBin / "codex").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, home_.path());
  }
  fs::path config() const { return home_.path() / ".codex" / "config.toml"; }

  ClientHome home_;
  AgentSetupEnv env_;
};

TEST_P(RealCodex, SetUpLeavesAFileTheCodexCliLoads) {
  const ConfigCase& c = GetParam();
  if (c.existing) write_file(config(), *c.existing);

  Result<CodexSetupResult> setup = setup_codex_connection(kPort, kRules, env_);
  Result<CodexSetupStatus> check = check_codex_connection_setup(kPort, kRules, env_);
  ASSERT_TRUE(check.ok()) << check.error();
  if (c.set_up) {
    ASSERT_TRUE(setup.ok()) << setup.error();
    ChildRun shown = codex({"mcp", "get", "quillfen", "--json"});
    ASSERT_EQ(shown.status, 0) << read_file(config()) << "\n" << shown.what();
    json server = json::parse(shown.out, nullptr, false);
    ASSERT_FALSE(server.is_discarded()) << shown.what();
    EXPECT_EQ(server["transport"]["url"], codex_mcp_url(kPort)) << shown.out;
    EXPECT_EQ(check.value().state, "ready");
    // The user's other servers survive.
    if (c.existing && c.existing->find("[mcp_servers.docs]") != std::string::npos) {
      EXPECT_EQ(codex({"mcp", "get", "docs", "--json"}).status, 0);
    }
  } else {
    ASSERT_FALSE(setup.ok()) << read_file(config());
    EXPECT_EQ(setup.error().rfind("Failed to write Codex config: ", 0), 0u) << setup.error();
    EXPECT_EQ(read_file(config()), *c.existing);
    EXPECT_FALSE(check.value().config_ready);
    ChildRun listed = codex({"mcp", "list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.what();
  }
}

INSTANTIATE_TEST_SUITE_P(ConfigTexts, RealCodex, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace quillfen
