// No secret that a rule knows leaves the gateway in the clear: actions sent
// in the shapes the real clients send (Claude Code hook calls, an MCP tool
// call, POST /log) are stored, listed, searched, streamed and logged with
// every planted secret masked, while each row keeps the level and label
// that the rules gave the text as it was sent.
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

// Made up in the published forms, long enough for their rules; each is
// unique, so that any piece of one found anywhere is a leak.
const std::string kGithub = "ghp_R7tK2mQ9xLp4Vw8Zb3Nc6Hd1Jf5Gs0Ya2Uex";
const std::string kOpenAi = "sk-proj-Qw3Er5Ty7Ui9Op1As2Df4Gh6Jk8Lz0Xc";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJib2IiLCJpYXQiOjE3MDAwMDAwMDB9."
    "Zx8Yw7Vu6Ts5Rq4Po3Nm2Lk1Ji0Hg9Fe";
const std::string kNpm = "npm_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2Yz";
const std::string kOpenAiInEnv = "sk-Mn4Bv6Cx8Za0Sd2Fg4Hj6Kl8Qw0Er2Ty4";
const std::string kStripeInEnv = "sk_live_51HxYzAbCdEfGhIjKlMnOpQr";
const std::string kStripeInJson = "rk_live_9ZyXwVuTsRqPoNmLkJiHgFe";
const std::string kPassword = "correct horse battery staple";
const std::string kKeyLine1 =
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
const std::string kKeyLine2 =
    "QyNTUxOQAAACDk3Jd8RkQ0mXbq7cV2TzPq9hY1nLwE5sUa0fGtK2iJxAAAAJgq3Vw7Kt1c";
const std::string kNotebookKey = "nb-Secret-0123456789abcdef";
const std::string kImage =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg";
const std::string kSlack = "xoxb-2048-4096-Zq8Wx7Ec6Rv5Tb4Yn3Um";
const std::string kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kAwsSession = "FwoGZXIvYXdzEJrAaDGh5c2Vzc2lvbnRva2VuX3Rlc3Q";
const std::string kCutToken = "ghp_Cut0ff1nTh3M1ddl3Of7h3T0k3nXyZ12345";

const std::vector<std::string> kSecrets = {kGithub,      kOpenAi,      kJwt,          kNpm,
                                           kOpenAiInEnv, kStripeInEnv, kStripeInJson, kPassword,
                                           kKeyLine1,    kKeyLine2,    kNotebookKey,  kImage,
                                           kSlack,       kAwsSecret,   kAwsSession,   kCutToken};

// The pieces of a secret that masking never keeps: every run of 12
// characters after its first 4 (the masked form keeps those 4 at most).
std::vector<std::string> pieces(const std::string& secret) {
  std::vector<std::string> out;
  for (std::size_t at = 4; at + 12 <= secret.size(); ++at) out.push_back(secret.substr(at, 12));
  return out;
}

json read_of(const std::string& path, json response) {
  return hook("PostToolUse", "Read", {{"file_path", path}}, std::move(response));
}

json text_file(const std::string& path, const std::string& content) {
  return {{"type", "text"},
          {"file",
           {{"filePath", path},
            {"content", content},
            {"numLines", 3},
            {"startLine", 1},
            {"totalLines", 3}}}};
}

class SecretMasking : public ServerFixture {
 protected:
  struct Sent {
    const char* what;
    std::function<std::int64_t()> send;  // the stored row's id
    const char* level;
    json label;  // text or null
  };

  std::int64_t via_hook(const json& payload) {
    HttpReply reply = post_json("/hooks/claude", payload);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["data"]["id"].get<std::int64_t>();
  }

  std::int64_t via_mcp(const json& arguments) {
    json message = {{"jsonrpc", "2.0"},
                    {"id", 3},
                    {"method", "tools/call"},
                    {"params", {{"name", "log_shell_execute"}, {"arguments", arguments}}}};
    json answer = post_json("/mcp", message).json();
    std::string text = answer["result"]["content"][0]["text"];
    return std::stoll(text.substr(text.find("id=") + 3));
  }

  std::int64_t via_log(const json& body) {
    HttpReply reply = post_json("/log", body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["data"]["id"].get<std::int64_t>();
  }

  // Every column of every stored row, as text.
  std::string all_columns() const {
    auto connection = sqlite::Connection::open(db());
    auto statement = connection.value().prepare(
        "SELECT id, timestamp, agent_name, project_root, note, command, output, risk_level, "
        "action_type, matched_pattern, archived_at FROM agent_logs");
    std::string out;
    for (;;) {
      Result<bool> row = statement.value().step();
      if (!row.ok() || !row.value()) break;
      for (const char* column :
           {"timestamp", "agent_name", "project_root", "note", "command", "output", "risk_level",
            "action_type", "matched_pattern", "archived_at"}) {
        out += statement.value().column_optional_text(column).value().value_or("");
        out += '\n';
      }
    }
    return out;
  }

  std::string debug_log() const {
    std::ifstream log(home_.data_home() / "mcp_debug.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }
};

TEST_F(SecretMasking, NoPlantedSecretIsStoredListedStreamedOrLogged) {
  const std::string private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kKeyLine1 + "\n" +
                                  kKeyLine2 + "\n-----END OPENSSH PRIVATE KEY-----\n";
  // A token that the 4000-character cut of the hook would split, leaving a
  // piece too short for its rule.
  const std::string cut_output = std::string(3979, 'x') + " " + kCutToken + " tail\n";

  const std::vector<Sent> sent = {
      {"Bash with tokens in the command and the output",
       [&] {
         return via_hook(
             hook("PostToolUse", "Bash",
                  {{"command", "export GITHUB_TOKEN=" + kGithub +
                                   " && curl -sS -H \"Authorization: Bearer " + kOpenAi +
                                   "\" https://api.example.com/v1/me -o me.json"},
                   {"description", "Fetch the profile"}},
                  {{"stdout", "{\"login\":\"bob\",\"session\":\"" + kJwt + "\"}\n"},
                   {"stderr", "< authorization: bearer " + kJwt + "\n"},
                   {"interrupted", false},
                   {"isImage", false}}));
       },
       "warning", "curl download or execute"},
      {"failing Bash",
       [&] {
         json payload = hook(
             "PostToolUseFailure", "Bash",
             {{"command", "sudo npm publish --//registry.npmjs.org/:_authToken=" + kNpm}}, nullptr);
         payload["error"] = "Exit code 1\nnpm error 401 Unauthorized - Authorization: Bearer " +
                            kNpm + " was refused";
         return via_hook(payload);
       },
       "warning", "sudo"},
      {"Read of .env",
       [&] {
         return via_hook(read_of(
             "/home/u/proj/.env",
             text_file("/home/u/proj/.env", "# deploy\nOPENAI_API_KEY=" + kOpenAiInEnv +
                                                "\n  export STRIPE_KEY='" + kStripeInEnv + "'\n")));
       },
       "critical", "read .env"},
      {"Read of config.json",
       [&] {
         return via_hook(read_of(
             "/home/u/proj/config.json",
             text_file("/home/u/proj/config.json", "{\n  \"name\": \"web\",\n  \"api_key\": \"" +
                                                       kStripeInJson + "\",\n  \"password\": \"" +
                                                       kPassword + "\"\n}\n")));
       },
       "warning", "Stripe API key"},
      {"Read of a private key",
       [&] {
         return via_hook(
             read_of("/home/u/.ssh/id_ed25519", text_file("/home/u/.ssh/id_ed25519", private_key)));
       },
       "critical", "read .ssh"},
      {"Read of a notebook",
       [&] {
         json cells = json::array(
             {{{"cellType", "markdown"}, {"source", "# Setup"}, {"cell_id", "a1"}},
              {{"cellType", "code"},
               {"source", {"import openai\n", "openai.api_key = \"" + kNotebookKey + "\"\n"}},
               {"cell_id", "b2"},
               {"outputs", json::array()}}});
         return via_hook(
             read_of("/home/u/proj/analysis.ipynb",
                     {{"type", "notebook"},
                      {"file", {{"filePath", "/home/u/proj/analysis.ipynb"}, {"cells", cells}}}}));
       },
       "critical", "secret-like assignment"},
      {"Read of an image",
       [&] {
         return via_hook(read_of(
             "/home/u/proj/shot.png",
             {{"type", "image"},
              {"file", {{"base64", kImage}, {"type", "image/png"}, {"originalSize", 68}}}}));
       },
       "safe", nullptr},
      {"Bash output that the cut would split inside a token",
       [&] {
         return via_hook(hook("PostToolUse", "Bash", {{"command", "cat notes.txt"}},
                              {{"stdout", cut_output}, {"stderr", ""}}));
       },
       "safe", nullptr},
      {"MCP shell call with credentials in JSON output",
       [&] {
         return via_mcp({{"agent_name", "Codex"},
                         {"command", "aws sts get-session-token"},
                         {"output",
                          "{\"Credentials\": {\"AccessKeyId\": \"ASIAIOSFODNN7EXAMPLE\", "
                          "\"SecretAccessKey\": \"" +
                              kAwsSecret + "\", \"SessionToken\": \"" + kAwsSession + "\"}}"},
                         {"cwd", "/home/u/proj"}});
       },
       "safe", nullptr},
      {"POST /log with a token in the note",
       [&] {
         return via_log({{"agent_name", "Codex"},
                         {"action_type", "note"},
                         {"note", "Posted the report with " + kSlack},
                         {"risk_level", "warning"}});
       },
       "warning", "manual risk override"},
  };

  EventSubscriber events(port_);
  std::vector<std::int64_t> ids;
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.what);
    ids.push_back(s.send());
  }

  const json rows = get("/logs?limit=500").json()["data"];
  for (std::size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(sent[k].what);
    json row;
    for (const json& r : rows)
      if (r["id"] == ids[k]) row = r;
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["risk_level"], sent[k].level);
    EXPECT_EQ(row["matched_pattern"], sent[k].label);
  }

  const std::string streamed = [&] {
    std::string all;
    for (const std::string& message : events.wait_for(sent.size())) all += message + "\n";
    return all;
  }();
  const std::string stored = all_columns();
  const std::string listed = rows.dump();
  const std::string logged = debug_log();
  ASSERT_FALSE(logged.empty());
  for (const std::string& secret : kSecrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(get("/logs?search=" + secret.substr(4, 12)).json()["data"].size(), 0u);
    for (const std::string& piece : pieces(secret)) {
      ASSERT_EQ(stored.find(piece), std::string::npos) << "agent_logs holds " << piece;
      ASSERT_EQ(listed.find(piece), std::string::npos) << "GET /logs shows " << piece;
      ASSERT_EQ(streamed.find(piece), std::string::npos) << "/events sent " << piece;
      ASSERT_EQ(logged.find(piece), std::string::npos) << "mcp_debug.log holds " << piece;
    }
  }
}

// What each Read shape is stored as, masking apart: a notebook as the text
// of its cells, an image as its description without the picture.
TEST_F(SecretMasking, ReadShapesAreStoredAsTheirText) {
  struct Case {
    const char* what;
    json response;
    json output;
  } cases[] = {
      {"notebook sources as texts and as lists of lines",
       {{"type", "notebook"},
        {"file",
         {{"filePath", "/home/u/proj/n.ipynb"},
          {"cells",
           {{{"cellType", "markdown"}, {"source", "# Title"}},
            {{"cellType", "code"}, {"source", {"import os\n", "print(os.name)\n", "print(2)"}}},
            {{"cellType", "code"}, {"source", {"a", "b"}}},
            {{"cellType", "raw"}},
            {{"cellType", "code"}, {"source", ""}}}}}}},
       "# Title\nimport os\nprint(os.name)\nprint(2)\na\nb\n"},
      {"notebook without cells", {{"type", "notebook"}, {"file", {{"cells", json::array()}}}}, ""},
      {"image without its picture",
       {{"type", "image"},
        {"file", {{"base64", kImage}, {"type", "image/png"}, {"originalSize", 68}}}},
       "{\"file\":{\"originalSize\":68,\"type\":\"image/png\"},\"type\":\"image\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t id = via_hook(read_of("/home/u/proj/n.ipynb", c.response));
    const json rows = get("/logs?limit=500").json()["data"];
    json row;
    for (const json& r : rows)
      if (r["id"] == id) row = r;
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["output"], c.output);
  }
}

}  // namespace
}  // namespace quillfen
