// The dispatcher: every command's argument decoding (a missing or mistyped
// key refuses the call before the body runs), the answers of the bodies that
// need no outside service, and the names it does not handle.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "app/bridge.h"
#include "app/fakes.h"

namespace quillfen {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sends commands through the dispatcher or the bridge with a recording reply and compares the
// answer. A table pairs arguments with the key that refuses them or with the expected answer, and
// after its loop the fixture's records show which bodies acted. Later tests follow single
// behaviours: where keys are stored, which runner a command uses, repeated members, and names that
// are not handled. Rows of a table share one context and one settings file, so a row can see what
// an earlier one saved.
const json kLog = {{"id", 7},
                   {"timestamp", "2026-01-01T00:00:00.000Z"},
                   {"agent_name", "Claude"},
                   {"note", nullptr},
                   {"command", "ls"},
                   {"risk_level", "safe"},
                   {"action_type", "shell_execute"},
                   {"project_root", "/p"}};
// Two providers leave out billing_plan. Saving this is expected to answer kDefaultByokView, where
// the plan is paid for both, so an absent plan decodes as paid.
const json kByok = {
    {"openai", {{"model", "openai/gpt-5.4-mini"}}},
    {"anthropic", {{"model", "anthropic/claude-haiku-4-5"}, {"billing_plan", "paid"}}},
    {"gemini", {{"model", "google/gemini-3-flash-preview"}}}};
// The three members are required: a row that gives only openai is refused under apiKeys.
const json kKeys = {{"openai", ""}, {"anthropic", ""}, {"gemini", ""}};

// One call and its expected outcome. The test looks at refused_key first, then error, then prefix;
// with none of them set, the whole JSON text must match.
struct Case {
  const char* command;
  json args;
  // The key that refuses the call, or nullptr when the arguments decode.
  const char* refused_key;
  // For decoded calls: the JSON answer, or the error text (when `error`).
  std::string answer;
  bool error = false;
  bool prefix = false;  // the answer begins with `answer`
};

// The call was refused for the arguments under `key`.
void expect_refused(const testing::RecordingReply& reply, const std::string& command,
                    const std::string& key) {
  // Leaves only this helper when it fails, which is enough to keep the next line from reading an
  // empty optional.
  ASSERT_TRUE(reply.error.has_value());
  // Compares the text up to the colon, for example "invalid args `port` for command
  // `restart_mcp_server`: ". What follows is the decoder's own wording and stays free to change.
  EXPECT_EQ(reply.error->rfind("invalid args `" + key + "` for command `" + command + "`: ", 0), 0u)
      << *reply.error;
}

// Compared as text and not as parsed JSON, so the order of providers and members is part of what
// is checked.
const std::string kDefaultByokView =
    R"({"openai":{"model":"openai/gpt-5.4-mini","billing_plan":"paid","key_exists":false,"key_length":0},)"
    R"("anthropic":{"model":"anthropic/claude-haiku-4-5","billing_plan":"paid","key_exists":false,"key_length":0},)"
    R"("gemini":{"model":"google/gemini-3-flash-preview","billing_plan":"paid","key_exists":false,"key_length":0}})";

// Row order matters. The summary and load_exchange_rate_settings rows expect USD, so they must
// come before the row that saves JPY. The check_codex_connection_setup row expects config_ready to
// be true, so it must follow the row that sets Codex up with the same port.
std::vector<Case> cases() {
  // Claude Code's tool is not on the test's PATH (see below).
  const std::string no_cli =
      "Claude Code CLI was not found. claude: No such file or directory (os error 2)";
  // Expected where the analyze_log arguments decode: the body runs, finds no stored key and stops
  // before any request is sent.
  const std::string no_key = "API key is not configured for this provider";
  // Port rows sit around the limits of a 16-bit number: 65536, 70000, -1, 8080.5 and the text "80"
  // are refused, while 0 decodes. Unknown keys do no harm: get_mcp_port is given a port and still
  // answers 43117. A value can also decode and then be turned down or replaced by the body, as
  // with the URL that differs by one trailing slash, or the locale "JA" that is answered with
  // "en".
  return {
      {"analyze_log", json::object(), "request", ""},
      {"analyze_log", {{"request", {{"provider_id", "openai"}}}}, "request", ""},
      {"analyze_log", {{"request", {{"provider_id", 1}, {"log", kLog}}}}, "request", ""},
      {"analyze_log",
       {{"request", {{"provider_id", "openai"}, {"log", {{"id", "7"}}}}}},
       "request",
       ""},
      {"analyze_log",
       {{"request", {{"provider_id", "openai"}, {"locale", nullptr}, {"log", kLog}}}},
       nullptr,
       no_key,
       true},
      {"analyze_log",
       {{"request", json::array({"gemini", "ja",
                                 json::array({1, "t", "a", nullptr, nullptr, nullptr, "info",
                                              "note", nullptr})})}},
       nullptr,
       no_key,
       true},
      {"get_mcp_port", {{"port", "ignored"}}, nullptr, "43117"},
      {"get_lan_access", json::object(), nullptr, "false"},
      {"set_lan_access", json::object(), "enabled", ""},
      {"set_lan_access", {{"enabled", "yes"}}, "enabled", ""},
      {"set_app_locale", json::object(), "locale", ""},
      {"set_app_locale", {{"locale", 1}}, "locale", ""},
      {"set_app_locale", {{"locale", "JA"}}, nullptr, "\"en\""},
      {"get_port_conflict", json::object(), nullptr, "null"},
      {"get_startup_error", json::object(), nullptr, "null"},
      {"get_local_lan_url", json::object(), "port", ""},
      {"get_local_lan_url", {{"port", 65536}}, "port", ""},
      {"open_external_url", json::object(), "url", ""},
      {"open_external_url",
       {{"url", "https://platform.openai.com/api-keys/"}},
       nullptr,
       "External URL is not allowed",
       true},
      {"open_external_url", {{"url", "https://platform.openai.com/api-keys"}}, nullptr, "null"},
      {"restart_mcp_server", json::object(), "port", ""},
      {"restart_mcp_server", {{"port", -1}}, "port", ""},
      {"restart_mcp_server", {{"port", 8080.5}}, "port", ""},
      {"load_byok_settings", json::object(), nullptr, kDefaultByokView},
      {"save_byok_settings", {{"apiKeys", kKeys}}, "settings", ""},
      {"save_byok_settings",
       {{"settings", {{"openai", {{"model", "x"}}}}}, {"apiKeys", kKeys}},
       "settings",
       ""},
      {"save_byok_settings", {{"settings", kByok}}, "apiKeys", ""},
      {"save_byok_settings", {{"settings", kByok}, {"apiKeys", {{"openai", ""}}}}, "apiKeys", ""},
      {"save_byok_settings", {{"settings", kByok}, {"apiKeys", kKeys}}, nullptr, kDefaultByokView},
      {"clear_byok_settings", json::object(), nullptr, kDefaultByokView},
      {"check_port_available", {{"port", 70000}}, "port", ""},
      {"check_port_available", {{"port", -1}}, "port", ""},
      {"check_port_available", {{"port", "80"}}, "port", ""},
      {"check_port_available", {{"port", 0}}, nullptr, "true"},
      {"open_windows_firewall", json::object(), "port", ""},
      {"open_windows_firewall", {{"port", 8080}}, nullptr, "null"},
      {"get_api_usage_summary", json::object(), nullptr,
       R"({"display_currency":"USD","exchange_rate":1.0,"exchange_error":null,"periods":[{"period_id":"all",)",
       false, true},
      {"setup_codex_connection", {{"port", 1}}, "loggingRules", ""},
      {"setup_codex_connection", {{"loggingRules", "r"}}, "port", ""},
      {"setup_codex_connection",
       {{"port", 1}, {"loggingRules", "r"}},
       nullptr,
       R"({"config_path":"$HOME/.codex/config.toml","agents_path":"$HOME/.codex/AGENTS.md",)"
       R"("config_updated":true,"agents_updated":true})"},
      {"close_windows_firewall", {{"port", "extra"}}, nullptr, "null"},
      {"setup_claude_connection", {{"port", 1}, {"loggingRules", 5}}, "loggingRules", ""},
      {"setup_claude_connection", {{"port", 1}, {"loggingRules", "r"}}, nullptr, no_cli, true},
      {"get_always_run_mcp_server", json::object(), nullptr, "false"},
      {"set_always_run_mcp_server", json::object(), "enabled", ""},
      {"set_always_run_mcp_server", {{"enabled", 1}}, "enabled", ""},
      {"load_exchange_rate_settings", json::object(), nullptr,
       R"({"display_currency":"USD","rate":null,"rate_currency":null,"rate_updated_at":null,)"
       R"("key_exists":false,"key_length":0})"},
      {"save_exchange_rate_settings", {{"request", {{"display_currency", "JPY"}}}}, "request", ""},
      {"save_exchange_rate_settings",
       {{"request", {{"display_currency", "JPY"}, {"api_key", ""}}}},
       nullptr,
       R"({"display_currency":"JPY","rate":null,"rate_currency":null,"rate_updated_at":null,)"
       R"("key_exists":false,"key_length":0})"},
      {"check_codex_connection_setup", {{"port", "1"}, {"loggingRules", ""}}, "port", ""},
      {"check_codex_connection_setup",
       {{"port", 1}, {"loggingRules", ""}},
       nullptr,
       R"({"state":"outdated","config_ready":true,"agents_ready":false})"},
      {"get_windows_firewall_enabled", json::object(), "port", ""},
      {"get_windows_firewall_enabled", {{"port", 1}}, nullptr, "true"},
      {"check_claude_connection_setup", {{"port", 1}}, "loggingRules", ""},
      {"check_claude_connection_setup",
       {{"port", 1}, {"loggingRules", "r"}},
       nullptr,
       no_cli,
       true},
  };
}

// Points PATH at an empty folder for the life of the object, so that no
// outside program is found.
class PathWithout {
 public:
  PathWithout() {
    // Copies the value before setenv replaces it, since the pointer from getenv may not survive
    // that call.
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", "/nonexistent-quillfen-path", 1);
  }
  // Runs on any way out of the scope, so PATH is also put back when an ASSERT returns early from
  // the test.
  ~PathWithout() {
    if (old_) setenv("PATH", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

class CommandsTest : public testing::AppFixture {
 protected:
  // Goes straight to the dispatcher with parsed JSON, without the bridge's text handling. The
  // fixture's spawn hooks run a task before they return, so the reply is already filled in here
  // for asynchronous commands too.
  std::shared_ptr<testing::RecordingReply> call(const std::string& name, const json& args) {
    auto reply = std::make_shared<testing::RecordingReply>();
    handled_ = dispatch_command(app(), name, args, reply);
    return reply;
  }
  // What the dispatcher returned for the latest call(); the next call overwrites it.
  bool handled_ = false;
};

TEST_F(CommandsTest, DecodesEveryCommandsArgumentsBeforeItsBody) {
  // Must be in place before the first row runs. A claude program installed on the machine would
  // otherwise be found and change the no_cli answers.
  PathWithout claude_cli;
  std::set<std::string> covered;
  for (const Case& c : cases()) {
    // Names the row in a failure message, since all rows fail on the same source lines.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    covered.insert(c.command);
    auto reply = call(c.command, c.args);
    ASSERT_TRUE(handled_);
    // Exactly one answer: 0 would leave the page waiting, and 2 would mean that a refused call
    // went on into its body and answered again.
    EXPECT_EQ(reply->answers, 1);
    if (c.refused_key != nullptr) {
      expect_refused(*reply, c.command, c.refused_key);
    } else if (c.error) {
      // Compares an optional with a string, so a call that resolved by mistake has no error and
      // does not match.
      EXPECT_EQ(reply->error, c.answer);
    } else if (c.prefix) {
      // The summary goes on after the compared part with its period figures, so only its beginning
      // is fixed. A missing value becomes an empty text, which cannot begin with the expected one.
      EXPECT_EQ(reply->value.value_or("").rfind(c.answer, 0), 0u) << reply->value.value_or("");
    } else {
      std::string expected = c.answer;
      // The Codex answers contain paths below the fixture's temporary home, known only at run
      // time. Each pass replaces one five-character "$HOME"; the loop ends when find returns npos.
      for (std::size_t at; (at = expected.find("$HOME")) != std::string::npos;) {
        expected.replace(at, 5, std::getenv("HOME"));
      }
      EXPECT_EQ(reply->value, expected) << reply->error.value_or("");
    }
  }
  // Removing the program's names must leave nothing, which catches a table row whose name
  // command_names() lacks. The count works the other way: the table has 26 different names, so a
  // newly added command fails here until it gets rows and the number is raised.
  for (std::string_view name : command_names()) covered.erase(std::string(name));
  EXPECT_TRUE(covered.empty());
  EXPECT_EQ(command_names().size(), 26u);

  // Refused calls reached no body: only the decoded ones acted.
  EXPECT_TRUE(gateway.starts.empty());
  // Two URLs were decoded but only one launched: the one with the trailing slash was turned down
  // by the body.
  EXPECT_EQ(launched, std::vector<std::string>{"https://platform.openai.com/api-keys"});
  EXPECT_EQ(elevated, (std::vector<std::vector<std::string>>{{"--quillfen-firewall-open", "8080"},
                                                             {"--quillfen-firewall-close"}}));
  // Two rows name get_windows_firewall_enabled; the one without a port was refused, which leaves a
  // single read.
  EXPECT_EQ(firewall_reads, 1);
  EXPECT_TRUE(autostart_calls.empty());
  // The "JA" row did reach its body, so this shows what it saved.
  EXPECT_EQ(load_settings().app_locale, "en");
}

TEST_F(CommandsTest, KeyCommandsStoreKeysAndAnswerOnlyTheirStatus) {
  auto reply = call("save_byok_settings",
                    {{"settings", kByok},
                     {"apiKeys", {{"openai", " sk-secret "}, {"anthropic", ""}, {"gemini", ""}}}});
  ASSERT_TRUE(reply->value.has_value()) << reply->error.value_or("");
  // The blanks around the key are cut before storing, which leaves 9 characters; the key_length
  // below counts the trimmed key.
  EXPECT_EQ(secrets->secrets.at("Quillfen BYOK openai"), "sk-secret");
  // The page gets only the key's presence and length. The key itself must not travel back in an
  // answer.
  EXPECT_EQ(reply->value->find("sk-secret"), std::string::npos);
  EXPECT_EQ(json::parse(*reply->value)["openai"]["key_length"], 9);

  // With the key stored, the review reaches the (absent) provider.
  reply = call("analyze_log", {{"request", {{"provider_id", "openai"}, {"log", kLog}}}});
  ASSERT_TRUE(reply->error.has_value());
  // The fixture's provider address points at a local port where no service is expected, so the
  // request fails on connecting. The system's part of the message is not compared.
  EXPECT_EQ(reply->error->rfind("error sending request: ", 0), 0u) << *reply->error;

  reply = call("save_exchange_rate_settings",
               {{"request", {{"display_currency", "eur"}, {"api_key", "xr"}}}});
  // The key "xr" has two characters; the answer again gives its length and not its text.
  EXPECT_EQ(json::parse(reply->value.value_or("{}"))["key_length"], 2);
  // The rate service does not answer: the summary falls back to US dollars.
  reply = call("get_api_usage_summary", json::object());
  json summary = json::parse(reply->value.value_or("{}"));
  // The saved currency was not US dollars, yet the summary still answers and gives the reason in
  // exchange_error instead of rejecting the call.
  EXPECT_EQ(summary["display_currency"], "USD");
  EXPECT_EQ(
      summary["exchange_error"].get<std::string>().rfind("Failed to fetch exchange rates: ", 0),
      0u);
}

TEST_F(CommandsTest, AsynchronousCommandsRunOnTheRuntime) {
  call("analyze_log", json::object());  // decoded on the task: refused there
  call("get_api_usage_summary", json::object());
  call("setup_claude_connection", json::object());
  call("check_claude_connection_setup", json::object());
  call("get_mcp_port", json::object());
  // Five calls leave four entries, because get_mcp_port is answered without a task. The four
  // others are recorded although their empty arguments are refused, so decoding happens inside the
  // task. The two Claude Code commands belong on the blocking runner because they run an outside
  // program and wait for it.
  EXPECT_EQ(spawned, (std::vector<std::string>{"worker", "worker", "blocking", "blocking"}));
}

TEST_F(CommandsTest, ClaudeCodeCommandsAnswerTheirRecordsInOrder) {
  // A stand-in for Claude Code's tool that knows the registration.
  fs::path bin = fs::path(std::getenv("HOME")) / "bin";
  // Lies below the fixture's home, so TearDown removes it with the rest.
  fs::create_directories(bin);
  // The script prints the registration only when its second argument is get and exits with 0 for
  // anything else, so other calls appear to succeed. The unnamed stream is closed at the end of
  // this statement, before the file is made executable and run.
  std::ofstream(bin / "claude")
      << "#!/bin/sh\n[ \"$2\" = get ] && echo 'URL: http://127.0.0.1:43117/mcp'\nexit 0\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  // The folder goes in front of the old PATH, so this script wins over an installed claude.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // The port must equal the one in the script's URL, or the check would not find the registration
  // ready.
  const json args = {{"port", 43117}, {"loggingRules", "## Quillfen Logging Rules\n- r"}};
  auto setup = call("setup_claude_connection", args);
  // Depends on the setup call before it, which writes the memory and hook parts that this call
  // reports as ready.
  auto check = call("check_claude_connection_setup", args);
  // Both calls have finished by now, so PATH can be restored before the comparisons.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(setup->value, R"({"mcp_updated":true,"memory_updated":true,"hook_updated":true})")
      << setup->error.value_or("");
  EXPECT_EQ(check->value,
            R"({"state":"ready","mcp_ready":true,"memory_ready":true,"hook_ready":true})")
      << check->error.value_or("");
}

TEST_F(CommandsTest, OtherNamesAreNotHandled) {
  // Names must match exactly: other letter case or a trailing blank is enough to miss.
  for (const char* name : {"Get_Mcp_Port", "GET_MCP_PORT", "get_mcp_port ", "", "unknown"}) {
    auto reply = call(name, json::object());
    EXPECT_FALSE(handled_) << name;
    // For an unknown name the dispatcher returns false and leaves the reply untouched, so its
    // caller has to answer.
    EXPECT_EQ(reply->answers, 0);
  }
  // The bridge refuses them with the shell's not-found text.
  auto reply = std::make_shared<testing::RecordingReply>();
  handle_bridge_call(app(), "unknown", "{}", reply);
  EXPECT_EQ(reply->error, "command unknown not found");
  reply = std::make_shared<testing::RecordingReply>();
  // This name is answered although its argument text is not JSON, so it must be handled before the
  // arguments are parsed. The value is JSON text, hence the inner quotes.
  handle_bridge_call(app(), "shell:app_version", "not json", reply);
  EXPECT_EQ(reply->value, "\"0.9.0\"");
}

// Arguments as the page's text: members given twice are refused wherever a
// decoder reads them, as the settings file refuses them; records take the
// array form with the file's rules.
TEST_F(CommandsTest, ArgumentTextsWithRepeatedMembersAndArrayForms) {
  // Mixes both record forms: anthropic is an array holding only the model, the other two are
  // objects. The "free" plan for gemini is the mark looked for after the loop.
  const std::string byok =
      R"({"openai":{"model":"openai/gpt-5.1"},"anthropic":["anthropic/claude-haiku-4-5"],)"
      R"("gemini":{"model":"google/gemini-3-flash-preview","billing_plan":"free"}})";
  struct Case {
    const char* command;
    std::string args;
    const char* refused_key;  // nullptr: decoded
  };
  // A repeated member matters only where a decoder reads it: "other" given twice at the top level,
  // or "a" twice inside an unread "note", still decodes. Arrays may leave out optional trailing
  // fields but may not run over: three values for the two-field exchange-rate request, four keys
  // for three providers, or a tenth value in a log are refused.
  const std::vector<Case> cases = {
      {"restart_mcp_server", R"({"port":5000,"port":6000})", "port"},
      {"set_lan_access", R"({"enabled":true,"enabled":true})", "enabled"},
      {"set_app_locale", R"({"locale":"ja","locale":"en"})", "locale"},
      {"set_app_locale", R"({"locale":"ja","other":1,"other":2})", nullptr},
      {"save_exchange_rate_settings",
       R"({"request":{"display_currency":"EUR","api_key":"","api_key":"k"}})", "request"},
      {"save_exchange_rate_settings", R"({"request":["EUR",""]})", nullptr},
      {"save_exchange_rate_settings", R"({"request":["EUR","","x"]})", "request"},
      {"save_exchange_rate_settings",
       R"({"request":{"display_currency":"EUR","api_key":"","note":{"a":1,"a":2}}})", nullptr},
      {"save_byok_settings", R"({"settings":)" + byok + R"(,"apiKeys":["","",""]})", nullptr},
      {"save_byok_settings", R"({"settings":)" + byok + R"(,"apiKeys":["","","",""]})", "apiKeys"},
      {"save_byok_settings",
       R"({"settings":{"openai":{"model":"openai/gpt-5.1","model":"openai/gpt-5.1"},)"
       R"("anthropic":{"model":"x"},"gemini":{"model":"x"}},"apiKeys":["","",""]})",
       "settings"},
      {"save_byok_settings",
       R"({"settings":{"openai":{"model":"x","key_length":-1},"anthropic":{"model":"x"},)"
       R"("gemini":{"model":"x"}},"apiKeys":["","",""]})",
       "settings"},
      {"save_byok_settings", R"({"settings":[["a"],["b"],["c"],["d"]],"apiKeys":["","",""]})",
       "settings"},
      {"analyze_log", R"({"request":{"provider_id":"openai","provider_id":"gemini","log":{}}})",
       "request"},
      {"analyze_log",
       R"({"request":["openai",null,[1,"t","a",null,null,null,"info","note",null,"extra"]]})",
       "request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto reply = std::make_shared<testing::RecordingReply>();
    // Uses the bridge with raw text and not call(), because a parsed json object holds one member
    // per name and the repeats would already be gone.
    handle_bridge_call(app(), c.command, c.args, reply);
    ASSERT_EQ(reply->answers, 1);
    if (c.refused_key != nullptr) {
      expect_refused(*reply, c.command, c.refused_key);
    } else {
      EXPECT_TRUE(reply->value.has_value()) << reply->error.value_or("");
    }
  }
  EXPECT_TRUE(gateway.starts.empty()) << "no refused call reached its body";
  // Only one save_byok_settings row decodes; the refused ones after it must not have overwritten
  // what it stored.
  EXPECT_EQ(load_settings().byok.gemini.billing_plan, "free") << "the array forms were saved";
}

TEST_F(CommandsTest, SettingsCommandsStoreAndReport) {
  auto reply = call("set_always_run_mcp_server", {{"enabled", true}});
  EXPECT_EQ(reply->value, "true");
  // The start-at-login entry is synced once, with the new value.
  EXPECT_EQ(autostart_calls, std::vector<bool>{true});
  EXPECT_EQ(call("get_always_run_mcp_server", json::object())->value, "true");

  // A failed start-at-login entry is the answer; the setting stays saved.
  autostart_error = "Failed to register startup entry: Permission denied (os error 13)";
  // The next two checks fix the order inside the command: the setting is saved first, then the
  // entry is synced. The caller gets the sync error while a later read already gives false.
  reply = call("set_always_run_mcp_server", {{"enabled", false}});
  EXPECT_EQ(reply->error, *autostart_error);
  EXPECT_EQ(call("get_always_run_mcp_server", json::object())->value, "false");

  EXPECT_EQ(call("set_lan_access", {{"enabled", true}})->value, "true");
  EXPECT_EQ(call("get_lan_access", json::object())->value, "true");
  // Changing LAN access starts the gateway once, on the stored port and with the new flag. The
  // assertion also guards the index used below.
  ASSERT_EQ(gateway.starts.size(), 1u);
  EXPECT_TRUE(gateway.starts[0].lan);
  EXPECT_EQ(gateway.starts[0].port, 43117);
}

}  // namespace
}  // namespace quillfen
