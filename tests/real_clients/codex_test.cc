// The Codex CLI set-up on config.toml texts a user may have, each judged by
// the real Codex CLI: either it loads the file, shows our server's URL and
// the file still holds every line it had (but for the url line), or the
// set-up failed and left the file byte for byte as it was.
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
// Cases with an older entry use port 43117, so a successful set-up has to change the url; one case
// already holds 43118 and must still end up ready.
constexpr std::uint16_t kPort = 43118;

// One config.toml text and the outcome expected for it. A case with set_up false needs an existing
// text, because the test then dereferences it to compare the file byte for byte.
struct ConfigCase {
  const char* name;
  std::optional<std::string> existing;  // none: no config.toml yet
  bool set_up;                          // whether the set-up may write it
  unsigned mode = 0644;                 // the file's permission bits
};

// GoogleTest finds this by argument-dependent lookup and prints the short name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

// In the accepted texts our entry is missing or is a plain table, and the user's comments, order,
// line breaks and byte order mark have to be kept. The set-up is expected to refuse when the entry
// is an inline table or dotted keys, when it starts a command, or when the file is read-only.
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
    {"inline table", "[mcp_servers]\nquillfen = { url = \"http://127.0.0.1:43117/mcp\" }\n", false},
    {"dotted keys", "model = \"o3\"\nmcp_servers.quillfen.url = \"http://127.0.0.1:43117/mcp\"\n",
     false},
    {"byte order mark",
     "\xEF\xBB\xBF[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n", true},
    {"quoted header", "[mcp_servers.\"quillfen\"]\nurl = \"http://127.0.0.1:43117/mcp\"\n", true},
    {"multi-line string holding our header",
     "developer_instructions = \"\"\"\nNever touch this:\n[mcp_servers.quillfen]\n\"\"\"\n", true},
    // The Codex CLI refuses a url beside these ("env is not supported for
    // streamable_http").
    {"a server it starts, with an env sub-table",
     "[mcp_servers.quillfen]\ncommand = \"quillfen-mcp\"\nargs = [\"--stdio\"]\n\n"
     "[mcp_servers.quillfen.env]\nTOKEN_FILE = \"/tmp/t\"\n",
     false},
    {"comments before the next header and at the end",
     "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n\n# The docs server, kept by "
     "hand.\n# Do not remove.\n\n[mcp_servers.docs]\nurl = \"http://127.0.0.1:9000/mcp\"\n\n"
     "# end of my settings\n\n",
     true},
    {"a server the user turned off",
     "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\nenabled = false\n"
     "bearer_token_env_var = \"QF_TOKEN\"\ntool_timeout_sec = 30\n",
     true},
    {"comments in the section",
     "[mcp_servers.quillfen] # the logger\n# points at the desktop program\n"
     "url = \"http://127.0.0.1:43117/mcp\" # moved once\n# startup_timeout_sec = 5\n",
     true},
    {"current url with a comment",
     "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43118/mcp\" # ours\n", true},
    {"CRLF line breaks",
     "model = \"o3\"\r\n\r\n[mcp_servers.quillfen]\r\nurl = \"http://127.0.0.1:43117/mcp\"\r\n"
     "\r\n[mcp_servers.docs]\r\nurl = \"http://127.0.0.1:9000/mcp\"\r\n",
     true},
    {"CRLF file without the section", "model = \"o3\"\r\n[tui]\r\nnotifications = true\r\n", true},
    {"many comment lines after the section",
     [] {
       std::string text = "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n";
       // The number makes each line unique, so the failure message names exactly which one was
       // lost.
       for (int i = 0; i < 50000; ++i) text += "# kept line " + std::to_string(i) + "\n";
       return text;
     }(),
     true},
    {"read-only file", "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n", false,
     0444},
};

// The text's lines, each with its own line break.
std::vector<std::string> raw_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    // The break belongs to the line before it: "a\r\nb" becomes "a\r\n" and "b". A last line
    // without a break runs to the end of the text, and an empty text gives no lines.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Every line of `before` is in `after`, in order and byte for byte, but
// for a url line, which the set-up may replace. A last line without a line
// break may have gained one.
::testing::AssertionResult keeps_every_line(const std::string& before, const std::string& after) {
  std::vector<std::string> kept = raw_lines(after);
  // Index just past the last match. Searching onward from here enforces the order and makes a
  // repeated line count as often as it occurred.
  std::size_t at = 0;
  for (const std::string& line : raw_lines(before)) {
    std::size_t found = at;
    while (found < kept.size() && kept[found] != line && kept[found] != line + "\n") ++found;
    if (found < kept.size()) {
      at = found + 1;
      continue;
    }
    // A failed search leaves at unchanged, so the next line is looked for from the same place. The
    // line is excused only if its first text after blanks is "url": for "url = ..." both positions
    // are 0, while for "# url" they are 0 and 2 and the line counts as lost.
    if (line.find_first_not_of(" \t") == line.find("url")) continue;
    return ::testing::AssertionFailure() << "lost the line [" << line << "]";
  }
  return ::testing::AssertionSuccess();
}

class RealCodex : public ::testing::TestWithParam<ConfigCase> {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no case runs without the tool.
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
  if (c.existing) {
    write_file(config(), *c.existing);
    // The bits are set after the write, because an ordinary user could no longer fill a 0444 file.
    fs::permissions(config(), static_cast<fs::perms>(c.mode));
  }

  Result<CodexSetupResult> setup = setup_codex_connection(kPort, kRules, env_);
  // The check runs for both outcomes and must itself succeed: a refused set-up is a state it
  // reports, not an error.
  Result<CodexSetupStatus> check = check_codex_connection_setup(kPort, kRules, env_);
  ASSERT_TRUE(check.ok()) << check.error();
  if (c.set_up) {
    ASSERT_TRUE(setup.ok()) << setup.error();
    ChildRun shown = codex({"mcp", "get", "quillfen", "--json"});
    ASSERT_EQ(shown.status, 0) << read_file(config()) << "\n" << shown.what();
    // With exceptions off, unreadable output becomes a discarded value, so the next line can fail
    // and show what the tool printed.
    json server = json::parse(shown.out, nullptr, false);
    ASSERT_FALSE(server.is_discarded()) << shown.what();
    EXPECT_EQ(server["transport"]["url"], codex_mcp_url(kPort)) << shown.out;
    EXPECT_EQ(check.value().state, "ready");
    if (c.existing) {
      EXPECT_TRUE(keeps_every_line(*c.existing, read_file(config())));
    }
    ChildRun listed = codex({"mcp", "list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.what();
    // The user's other servers survive.
    if (c.existing && c.existing->find("[mcp_servers.docs]") != std::string::npos) {
      EXPECT_EQ(codex({"mcp", "get", "docs", "--json"}).status, 0);
    }
  } else {
    ASSERT_FALSE(setup.ok()) << read_file(config());
    EXPECT_EQ(setup.error().rfind("Failed to write Codex config: ", 0), 0u) << setup.error();
    EXPECT_EQ(read_file(config()), *c.existing);
    EXPECT_FALSE(check.value().config_ready);
    // The tool still loads the untouched text, which shows that the refusal was not about a broken
    // file.
    ChildRun listed = codex({"mcp", "list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.what();
  }
}

// With CODEX_HOME set the Codex CLI reads its files from there, and so the
// set-up writes them there.
TEST(RealCodexHome, SetUpWritesWhereCodexHomeSays) {
  ASSERT_TRUE(ensure_clients_installed());
  ClientHome home;
  const fs::path codex_home = home.path() / "elsewhere" / "codex";
  fs::create_directories(codex_home);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  AgentSetupEnv env;
  env.home_dir = [&home]() -> Result<fs::path> { return home.path(); };

  Result<CodexSetupResult> setup = setup_codex_connection(kPort, kRules, env);
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_EQ(setup.value().config_path, (codex_home / "config.toml").string());
  EXPECT_TRUE(fs::exists(codex_home / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(home.path() / ".codex" / "config.toml"));
  EXPECT_EQ(check_codex_connection_setup(kPort, kRules, env).value().state, "ready");
  // The command names no folder, so the tool can show our URL only if it looks where the set-up
  // wrote.
  ChildRun shown = run_child({(kClientsBin / "codex").string(), "mcp", "get", "quillfen", "--json"},
                             home.path());
  ASSERT_EQ(shown.status, 0) << shown.what();
  json server = json::parse(shown.out, nullptr, false);
  EXPECT_EQ(server["transport"]["url"], codex_mcp_url(kPort)) << shown.out;
}

// Test names must be unique and made of letters, digits or underscores, so the case name is
// stripped: "CRLF line breaks" becomes CRLFlinebreaks. Two cases that differ only in spaces or
// punctuation would clash.
INSTANTIATE_TEST_SUITE_P(ConfigTexts, RealCodex, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // isalnum is undefined for negative values other than EOF, which a
                             // plain char can hold, hence the cast.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace quillfen
