// Recording actions over HTTP: POST /log, the Claude Code hook endpoint and
// the MCP tools, each stored, broadcast to /events and logged.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "rules/command_risk.h"
#include "rules/risk_assessment.h"
#include "settings/debug_log.h"
#include "store/agent_log.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

// Posts to a running server and reads the effects back through its other outputs: the log routes,
// the event stream and the debug log file.
class Intake : public ServerFixture {
 protected:
  // The stored row as the log API shows it.
  json stored(std::int64_t id) {
    // Archived rows are asked for as well, so a row is found whatever its state. The limit of 500
    // is far above what one of these tests stores; an id that is not in the list gives a null
    // value.
    json rows = get("/logs?include_archived=1&limit=500").json()["data"];
    for (const json& row : rows) {
      if (row["id"] == id) return row;
    }
    return json();
  }
  // Gives the debug log's entries with this message, in the order they were written, so a test can
  // match them to its posts by index. A file that does not exist gives none.
  std::vector<json> debug_lines(std::string_view message) {
    EXPECT_TRUE(flush_debug_log());  // lines are written off the request's thread
    std::ifstream log(home_.data_home() / "mcp_debug.log");
    std::vector<json> lines;
    for (std::string line; std::getline(log, line);) {
      json parsed = json::parse(line);
      if (parsed["message"] == message) lines.push_back(parsed);
    }
    return lines;
  }
  // Returns the whole JSON-RPC answer, so a caller can look at either "result" or "error". The id
  // can be fixed because each call is an HTTP request of its own.
  json call_tool(const std::string& name, const json& arguments) {
    json message = {{"jsonrpc", "2.0"},
                    {"id", 9},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", arguments}}}};
    return post_json("/mcp", message).json();
  }
  // Reads the row id out of the tool's sentence: from "Logged shell id=12 risk=critical" the
  // number starts three characters after "id=" is found, and parsing stops at the space, giving
  // 12. The answer must be a success, since an error has no content to read.
  static std::int64_t id_in_text(const json& answer) {
    std::string text = answer["result"]["content"][0]["text"];
    return std::stoll(text.substr(text.find("id=") + 3));
  }
};

// --- POST /log ---

TEST_F(Intake, PostLogStoresTrimmedNamesAndAnswersTheRow) {
  // The subscriber connects before the post, as a broadcast reaches just the clients that are
  // there when it is sent.
  EventSubscriber events(port_);
  // Both folder members are given: "cwd" is blank and counts as absent, so the trimmed
  // "working_directory" becomes the project root.
  HttpReply reply = post_json("/log", {{"agent_name", " Codex "},
                                       {"action_type", " note "},
                                       {"note", "checked the build"},
                                       {"cwd", "  "},
                                       {"working_directory", " /home/u/proj "}});
  EXPECT_EQ(reply.status_line, "HTTP/1.1 201 Created");
  json envelope = reply.json();
  EXPECT_EQ(envelope["success"], true);
  json row = envelope["data"];
  EXPECT_EQ(row["agent_name"], "Codex");
  EXPECT_EQ(row["action_type"], "note");
  EXPECT_EQ(row["risk_level"], "safe");
  EXPECT_TRUE(row["matched_pattern"].is_null());
  EXPECT_EQ(row["project_root"], "/home/u/proj");
  EXPECT_EQ(reply.body.find("{\"data\":{\"action_type\":"), 0u);  // sorted keys

  // The stream gets the row in declared member order.
  std::vector<std::string> messages = events.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].find("{\"id\":" + std::to_string(row["id"].get<std::int64_t>()) +
                             ",\"timestamp\":"),
            0u);
  // Parsed objects compare without regard to member order, so the streamed row and the answered
  // one must match in content even though their texts differ.
  EXPECT_EQ(json::parse(messages[0]), row);
  // Members without a value are written as null and not left out, and archived_at closes the
  // object.
  EXPECT_NE(messages[0].find("\"matched_pattern\":null,\"archived_at\":null}"), std::string::npos);
  EXPECT_TRUE(debug_lines("log recorded").empty());  // safe rows write no line
}

TEST_F(Intake, PostLogLevelsFollowTheCommandUnlessStated) {
  const std::string command = "rm -rf /tmp/build";
  RiskAssessment computed = assess_command_risk(command, std::nullopt);
  // The cases below depend on this command being critical by itself; if the rules change, the test
  // stops here and not at a less clear mismatch.
  ASSERT_EQ(computed.risk_level, RiskLevel::kCritical);

  // A stated level that is known wins over the computed one, even when it is lower. The pattern
  // still comes from the command, so the row keeps the reason it would have been critical.
  json stated = post_json("/log", {{"agent_name", "a"},
                                   {"action_type", "shell_execute"},
                                   {"command", command},
                                   {"risk_level", "warning"}})
                    .json()["data"];
  EXPECT_EQ(stated["risk_level"], "warning");
  EXPECT_EQ(stated["matched_pattern"], *computed.matched_pattern);

  // "Critical " is not an exact level name and is ignored, so the critical level in the row is the
  // computed one. The post of "Critical" without a command further down shows the difference:
  // there it ends as safe.
  json computed_row = post_json("/log", {{"agent_name", "a"},
                                         {"action_type", "shell_execute"},
                                         {"command", command},
                                         {"risk_level", "Critical "}})
                          .json()["data"];
  EXPECT_EQ(computed_row["risk_level"], "critical");

  // With no command there is no pattern to name, so a stated critical level records the override
  // itself as its pattern.
  json manual =
      post_json("/log", {{"agent_name", "a"}, {"action_type", "other"}, {"risk_level", "critical"}})
          .json()["data"];
  EXPECT_EQ(manual["risk_level"], "critical");
  EXPECT_EQ(manual["matched_pattern"], "manual risk override");

  json ignored =
      post_json("/log", {{"agent_name", "a"}, {"action_type", "other"}, {"risk_level", "Critical"}})
          .json()["data"];
  EXPECT_EQ(ignored["risk_level"], "safe");

  // Masked in the stored copy only; non-string members count as absent.
  json masked = post_json("/log", {{"agent_name", "a"},
                                   {"action_type", "shell_execute"},
                                   {"command", "TOKEN=abcdefghijklmnop ./deploy"},
                                   {"output", 5},
                                   {"note", {"x"}}})
                    .json()["data"];
  // The first four characters of the value stay and eight stars replace the rest of the line, "
  // ./deploy" included.
  EXPECT_EQ(masked["command"], "TOKEN=abcd********");
  EXPECT_TRUE(masked["output"].is_null());
  EXPECT_TRUE(masked["note"].is_null());

  std::vector<json> lines = debug_lines("log recorded");
  // The first three posts, one warning and two critical, each write a line. The row whose level
  // was ignored is safe, and the masked one adds no line either.
  ASSERT_EQ(lines.size(), 3u);
  // The level in the line is the one stored, "warning", and not the one computed from the command.
  EXPECT_EQ(lines[0]["details"], json({{"action_type", "shell_execute"},
                                       {"agent_name", "a"},
                                       {"command", command},
                                       {"id", stated["id"]},
                                       {"matched_pattern", *computed.matched_pattern},
                                       {"risk_level", "warning"}}));
}

TEST_F(Intake, PostLogRefusesUnusableBodiesAndStoresNothing) {
  // In turn: no JSON at all, JSON that is not an object, an agent name that is missing, blank or
  // not a string, an action type that is missing, unknown or not a string, and a body cut short.
  // Action types are matched by exact case, so "NOTE" is unknown.
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"action_type":"note"})",
      R"({"agent_name":"  ","action_type":"note"})",
      R"({"agent_name":5,"action_type":"note"})",
      R"({"agent_name":"a"})",
      R"({"agent_name":"a","action_type":"NOTE"})",
      R"({"agent_name":"a","action_type":"write_file"})",
      R"({"agent_name":"a","action_type":["note"]})",
      R"({"agent_name":"a","action_type":"note",)",
  };
  for (const char* body : bodies) {
    HttpReply reply = post("/log", body);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << body;
    // The answer is the same for every cause, so a client learns that the payload was refused but
    // not which member was at fault.
    EXPECT_EQ(reply.json(),
              json({{"data", nullptr}, {"error", "Invalid log payload"}, {"success", false}}));
  }
  // Apart from its nesting this is an acceptable log entry: the brackets are balanced and sit in a
  // member the log does not use, so the 400 comes from the depth.
  std::string deep = R"({"agent_name":"a","action_type":"note","x":)" + std::string(5000, '[') +
                     std::string(5000, ']') + "}";
  EXPECT_EQ(post("/log", deep).status, 400);
  // Counting once at the end covers all the refused posts together.
  EXPECT_EQ(row_count(), 0);
}

// --- POST /hooks/claude, with payloads shaped as Claude Code sends them ---

TEST_F(Intake, HookCallsOfTheFiveToolsAreStored) {
  EventSubscriber events(port_);
  // The command is the text the stored row should show. Bash keeps its trimmed command line, while
  // the file tools get a line made from the path, and for Read the reason as well. No output is
  // expected for the three tools that write, though their payloads carry the file's content or
  // edits.
  struct Case {
    json payload;
    std::string command;
    std::optional<std::string> output;
  } cases[] = {
      {hook("PostToolUse", "Bash", {{"command", "  ls -la src  "}, {"description", "List files"}},
            {{"stdout", "a.rs\nb.rs"}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}}),
       "ls -la src", "a.rs\nb.rs"},
      {hook("PostToolUse", "Read", {{"file_path", "/home/u/proj/src/main.rs"}, {"limit", 200}},
            {{"type", "text"},
             {"file",
              {{"filePath", "/home/u/proj/src/main.rs"},
               {"content", "fn main() {}"},
               {"numLines", 1},
               {"startLine", 1},
               {"totalLines", 1}}}}),
       "read_file: /home/u/proj/src/main.rs reason: Claude Read hook", "fn main() {}"},
      {hook("PostToolUse", "Write",
            {{"file_path", "/home/u/proj/notes.md"}, {"content", "# Notes"}},
            {{"type", "create"},
             {"filePath", "/home/u/proj/notes.md"},
             {"content", "# Notes"},
             {"structuredPatch", json::array()}}),
       "write_file: /home/u/proj/notes.md", std::nullopt},
      {hook("PostToolUse", "Edit",
            {{"file_path", "/home/u/proj/src/lib.rs"},
             {"old_string", "a"},
             {"new_string", "b"},
             {"replace_all", false}},
            {{"filePath", "/home/u/proj/src/lib.rs"},
             {"oldString", "a"},
             {"newString", "b"},
             {"userModified", false},
             {"replaceAll", false}}),
       "edit_file: /home/u/proj/src/lib.rs", std::nullopt},
      {hook("PostToolUse", "MultiEdit",
            {{"file_path", "/home/u/proj/src/lib.rs"},
             {"edits", {{{"old_string", "a"}, {"new_string", "b"}}}}},
            {{"filePath", "/home/u/proj/src/lib.rs"}, {"edits", json::array()}}),
       "edit_file: /home/u/proj/src/lib.rs", std::nullopt},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    HttpReply reply = post_json("/hooks/claude", c.payload);
    // The test stops at a failed post, because the id is needed by all that follows.
    ASSERT_EQ(reply.status_line, "HTTP/1.1 201 Created") << reply.body;
    json data = reply.json()["data"];
    EXPECT_EQ(data.size(), 1u);  // only the id
    ids.push_back(data["id"]);
    json row = stored(ids.back());
    SCOPED_TRACE(c.command);
    EXPECT_EQ(row["agent_name"], "Claude");
    EXPECT_EQ(row["project_root"], "/home/u/proj");
    EXPECT_EQ(row["command"], c.command);
    // A tool without output must be stored as null, which the log API shows differently from an
    // empty string.
    EXPECT_EQ(row["output"], c.output ? json(*c.output) : json());
    EXPECT_TRUE(row["note"].is_null());
    // The tools that write files are recorded under the read_file action too; only the command
    // text tells them apart from a Read.
    EXPECT_EQ(row["action_type"], c.payload["tool_name"] == "Bash" ? "shell_execute" : "read_file");
  }
  // Each tool's assessment, with the reason naming the tool.
  std::string root = "/home/u/proj";
  // The expected level comes from the same rules the server uses, called with the trimmed command,
  // its output and the project root, so a change in the rules does not break this test, but a
  // change in what is passed to them can.
  EXPECT_EQ(stored(ids[0])["risk_level"],
            risk_level_text(
                assess_shell_execution_risk("ls -la src", std::string_view("a.rs\nb.rs"), root)
                    .risk_level));
  // A MultiEdit is assessed as a file read whose reason names the tool. That reason goes to the
  // assessment alone: the stored command "edit_file: ..." does not show it.
  RiskAssessment multi =
      assess_file_read_risk("/home/u/proj/src/lib.rs", root, std::nullopt,
                            std::string_view("Claude MultiEdit hook"), std::nullopt);
  EXPECT_EQ(stored(ids[4])["risk_level"], risk_level_text(multi.risk_level));

  std::vector<std::string> messages = events.wait_for(5);
  ASSERT_EQ(messages.size(), 5u);
  // One broadcast goes out for each stored row, and they arrive in the order of the posts.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(json::parse(messages[i])["id"], ids[i]);
}

TEST_F(Intake, HookBashOutputJoinsStreamsAndErrorAndIsCut) {
  // Standard output and standard error are joined with nothing between them, then the error
  // follows on a line of its own: "a", "b" and "boom" give "ab\nboom". When both streams are empty
  // there is no leading newline. Output of white space alone is stored as null, and a stream that
  // is not a string is skipped, so 5 and "err" give "err".
  struct Case {
    json response;
    json error;
    json expected;
  } cases[] = {
      {{{"stdout", "a"}, {"stderr", "b"}}, "boom", "ab\nboom"},
      {json::object(), "boom", "boom"},
      {json(), json(), json()},
      {{{"stdout", "  "}, {"stderr", "\n"}}, json(), json()},
      {{{"stdout", 5}, {"stderr", "err"}}, json(), "err"},
  };
  for (const Case& c : cases) {
    // A failed tool call is recorded as well, and its response may be missing altogether.
    json payload = hook("PostToolUseFailure", "Bash", {{"command", "make"}}, c.response);
    // The member is added only when the case has an error, since a successful call carries none.
    if (!c.error.is_null()) payload["error"] = c.error;
    json data = post_json("/hooks/claude", payload).json()["data"];
    EXPECT_EQ(stored(data["id"])["output"], c.expected) << payload.dump();
  }
  std::string long_output(5000, 'x');
  json payload = hook("PostToolUse", "Bash", {{"command", "cat big.txt"}},
                      {{"stdout", long_output}, {"stderr", ""}});
  json row = stored(post_json("/hooks/claude", payload).json()["data"]["id"]);
  // Of the 5000 characters sent the first 4000 are kept, with no mark added where the text was
  // cut.
  EXPECT_EQ(row["output"], std::string(4000, 'x'));
}

TEST_F(Intake, HookReadOutputAndPaths) {
  // A string response is the output, even when empty. An object gives its "content" if it has one
  // and otherwise its own JSON text. A null that was sent becomes the text "null", whereas a
  // response that was not sent leaves the output null.
  struct Case {
    json input;
    json response;  // a missing tool_response when discarded
    bool has_response;
    json expected;
  } cases[] = {
      {{{"file_path", "a.txt"}}, "plain text", true, "plain text"},
      {{{"file_path", "a.txt"}}, "", true, ""},
      {{{"file_path", "a.txt"}}, {{"content", "inner"}, {"x", 1}}, true, "inner"},
      {{{"file_path", "a.txt"}}, {{"x", 1}}, true, R"({"x":1})"},
      {{{"file_path", "a.txt"}}, nullptr, true, "null"},
      {{{"file_path", "a.txt"}}, nullptr, false, json()},
      {{{"path", " b.txt "}}, "p", true, "p"},
  };
  for (const Case& c : cases) {
    json payload = hook("PostToolUse", "Read", c.input, nullptr);
    // The member is taken out and put back only for cases that have a response, because a null
    // response and a missing one give different outputs.
    payload.erase("tool_response");
    if (c.has_response) payload["tool_response"] = c.response;
    json data = post_json("/hooks/claude", payload).json()["data"];
    json row = stored(data["id"]);
    EXPECT_EQ(row["output"], c.expected) << payload.dump();
  }
  // A working directory of blanks counts as none, so the row has no project root and not an empty
  // one.
  json no_cwd = hook("PostToolUse", "Write", {{"file_path", "x"}}, nullptr);
  no_cwd["cwd"] = "   ";
  EXPECT_TRUE(
      stored(post_json("/hooks/claude", no_cwd).json()["data"]["id"])["project_root"].is_null());
}

// Payloads shaped exactly as the Claude Code command-line tool sends them
// (captured from a real run), for a file whose lines hold secrets: Read and
// Bash output is stored masked line by line; the write tools store none.
TEST_F(Intake, HookOutputsAsTheRealClientSendsThemAreMasked) {
  const std::string file = "# deploy\nexport OPENAI_API_KEY=sk-abcdef123456\nDB_PASSWORD=hunter2\n";
  // A value of 15 characters keeps its first four, while the seven characters of the password are
  // hidden completely. The comment line and the variable names are left as they were, and each
  // line ends where it did.
  const std::string masked = "# deploy\nexport OPENAI_API_KEY=sk-a********\nDB_PASSWORD=********\n";
  // Adds the members the real client sends around a call, none of which the intake needs; they
  // must neither stop the call nor change the row. The payload is taken by value, so each case
  // gets its own copy.
  auto sent = [](json payload) {
    payload["prompt_id"] = "7fdb6e6d-5ab7-48f6-b056-220dc795ca9b";
    payload["effort"] = {{"level", "medium"}};
    payload["model"] = "claude-opus";
    payload["context_window"] = {{"context_window_size", 1000000}};
    payload["duration_ms"] = 58;
    return payload;
  };
  // The Write and Edit payloads repeat the secrets in several members, such as the original file
  // and the patch lines. Since these rows have no output, none of those texts may turn up in the
  // store.
  struct Case {
    const char* tool;
    json payload;
    json output;
  } cases[] = {
      {"Read",
       sent(hook("PostToolUse", "Read", {{"file_path", "/home/u/proj/.env"}},
                 {{"type", "text"},
                  {"file",
                   {{"filePath", "/home/u/proj/.env"},
                    {"content", file},
                    {"numLines", 4},
                    {"startLine", 1},
                    {"totalLines", 4}}}})),
       masked},
      {"Bash",
       sent(hook("PostToolUse", "Bash", {{"command", "cat .env"}, {"description", "Show env"}},
                 {{"stdout", file},
                  {"stderr", ""},
                  {"interrupted", false},
                  {"isImage", false},
                  {"noOutputExpected", false}})),
       masked},
      {"Write",
       sent(hook("PostToolUse", "Write", {{"file_path", "/home/u/proj/.env"}, {"content", file}},
                 {{"type", "create"},
                  {"filePath", "/home/u/proj/.env"},
                  {"content", file},
                  {"structuredPatch", json::array()},
                  {"originalFile", nullptr},
                  {"userModified", false}})),
       json()},
      {"Edit",
       sent(hook("PostToolUse", "Edit",
                 {{"file_path", "/home/u/proj/.env"},
                  {"old_string", "# deploy"},
                  {"new_string", "TOKEN=abcdefghijklmnop"},
                  {"replace_all", false}},
                 {{"filePath", "/home/u/proj/.env"},
                  {"oldString", "# deploy"},
                  {"newString", "TOKEN=abcdefghijklmnop"},
                  {"originalFile", file},
                  {"structuredPatch",
                   {{{"oldStart", 1},
                     {"oldLines", 1},
                     {"newStart", 1},
                     {"newLines", 1},
                     {"lines", {"-# deploy", "+TOKEN=abcdefghijklmnop"}}}}},
                  {"userModified", false},
                  {"replaceAll", false}})),
       json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    HttpReply reply = post_json("/hooks/claude", c.payload);
    ASSERT_EQ(reply.status, 201) << reply.body;
    json row = stored(reply.json()["data"]["id"]);
    EXPECT_EQ(row["output"], c.output);
    // Searching finds a secret in whichever searched column it landed, not just in the output
    // compared above. It runs after every case, and so looks at the rows of the earlier ones too.
    EXPECT_EQ(get("/logs?search=hunter2").json()["data"].size(), 0u);
    EXPECT_EQ(get("/logs?search=sk-abcdef").json()["data"].size(), 0u);
  }
}

// The shell runs a command in the call's cwd, which a `cd` moves below the
// session's first folder: a relative path is resolved there and then
// tested against the workspace.
TEST_F(Intake, HookBashPathsAreResolvedWhereTheCommandRan) {
  // From /home/u/proj/sub, "../x.py" is /home/u/proj/x.py, inside the workspace and safe, while
  // "../../other/x.py" is /home/u/other/x.py, outside it and a warning. The same "../x.py" sent
  // from /home/u/proj leaves the workspace, so the folder decides and not the text. A .env file is
  // critical even inside.
  struct Case {
    const char* cwd;
    const char* command;
    const char* level;
  } cases[] = {
      {"/home/u/proj/sub", "cat ../x.py", "safe"},
      {"/home/u/proj/sub", "cat \"../x.py\" | head", "safe"},
      {"/home/u/proj/sub/deep", "cat ../../x.py", "safe"},
      {"/home/u/proj/sub", "cat ../../other/x.py", "warning"},
      {"/home/u/proj", "cat ../x.py", "warning"},
      {"/home/u/proj/sub", "cat /etc/hosts", "warning"},
      {"/tmp", "cat ../x.py", "warning"},
      {"/home/u/proj/sub", "cat .env", "critical"},
      {"/home/u/proj/sub", "cat ../.env", "critical"},
  };
  // Sessions are remembered for the process's life: each case has its own.
  const std::string run =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Counts up within this run; together with the clock value it gives each case a session id the
  // server has not met.
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + ": " + c.command);
    // The prompt makes /home/u/proj the session's first folder. It has to come before the tool
    // call, or the folder the command ran in would be the first one the session shows. It is
    // accepted with 202 and stores no row.
    json prompt = {{"session_id", "cwd-" + run + "-" + std::to_string(++session)},
                   {"hook_event_name", "UserPromptSubmit"},
                   {"cwd", "/home/u/proj"},
                   {"prompt", "look at x.py"}};
    ASSERT_EQ(post_json("/hooks/claude", prompt).status, 202);
    json payload = hook("PostToolUse", "Bash", {{"command", c.command}},
                        {{"stdout", "print(1)"}, {"stderr", ""}});
    // Using the prompt's session id is what ties the call to that first folder.
    payload["session_id"] = prompt["session_id"];
    // The call's own folder serves to resolve the path and nothing more: the row still names the
    // session's folder as its project root.
    payload["cwd"] = c.cwd;
    json row = stored(post_json("/hooks/claude", payload).json()["data"]["id"]);
    EXPECT_EQ(row["risk_level"], c.level) << row.dump();
    EXPECT_EQ(row["command"], c.command) << "stored as sent";
    EXPECT_EQ(row["project_root"], "/home/u/proj");
  }
}

TEST_F(Intake, HookCallsThatAreNotRecorded) {
  // The count is compared at the end and covers both groups of calls, those accepted without a row
  // and those that fail.
  std::int64_t before = row_count();
  // These are an event before the tool runs, a tool that is not recorded, a tool name in the wrong
  // case, another event, and JSON that is not an object. All get 202 with null data, so the client
  // sees a success and carries on.
  for (const json& payload : {hook("PreToolUse", "Bash", {{"command", "ls"}}, nullptr),
                              hook("PostToolUse", "Glob", {{"pattern", "*.rs"}}, nullptr),
                              hook("PostToolUse", "bash", {{"command", "ls"}}, nullptr),
                              json{{"hook_event_name", "Stop"}}, json::array(), json("x")}) {
    HttpReply reply = post_json("/hooks/claude", payload);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 202 Accepted") << payload.dump();
    EXPECT_EQ(reply.json(), json({{"data", nullptr}, {"error", nullptr}, {"success", true}}));
  }
  // These calls are for recorded tools but lack the one input their row is made from, and fail
  // with an error naming the tool. For Read, "path" does not stand in for a "file_path" that is
  // present but null; for Edit, "path" is not accepted at all.
  struct Case {
    json payload;
    int status;
    std::string error;
  } failures[] = {
      {hook("PostToolUse", "Bash", {{"command", "  "}}, nullptr), 500, "Missing Bash command"},
      {hook("PostToolUse", "Bash", json::object(), nullptr), 500, "Missing Bash command"},
      {hook("PostToolUse", "Read", {{"file_path", nullptr}, {"path", "/p"}}, nullptr), 500,
       "Missing Read path"},
      {hook("PostToolUse", "Edit", {{"path", "/p"}}, nullptr), 500, "Missing Edit file_path"},
      {hook("PostToolUseFailure", "MultiEdit", {{"file_path", 3}}, nullptr), 500,
       "Missing MultiEdit file_path"},
  };
  for (const Case& c : failures) {
    HttpReply reply = post_json("/hooks/claude", c.payload);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["error"], c.error);
  }
  // A body that cannot be parsed is the client's error and gets 400, unlike the array and the
  // string above, which are valid JSON and get 202.
  HttpReply garbage = post("/hooks/claude", "{\"hook_event_name\":");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.json()["error"], "Invalid Claude hook payload");
  EXPECT_EQ(row_count(), before);
}

// --- MCP tools ---

TEST_F(Intake, McpToolsStoreAssessAndAnswer) {
  EventSubscriber events(port_);
  // The note must be given but may be empty; it is stored as an empty string, not as null.
  json note = call_tool("log_note", {{"agent_name", "Codex"}, {"note", ""}});
  std::int64_t note_id = id_in_text(note);
  // The whole result is compared, so an extra member beside "content" would fail here.
  EXPECT_EQ(note["result"],
            json({{"content",
                   {{{"type", "text"}, {"text", "Logged note id=" + std::to_string(note_id)}}}}}));
  json note_row = stored(note_id);
  EXPECT_EQ(note_row["risk_level"], "info");
  EXPECT_EQ(note_row["note"], "");
  EXPECT_EQ(note_row["action_type"], "note");

  // A command of 3 MiB has to pass both the body bound and the store without being cut; unlike the
  // output of a hook, it has no length limit at this size.
  std::string big_command(3 * 1024 * 1024, 'a');
  // The output is an object and counts as absent. The project root is blank, so the trimmed
  // working directory takes its place, as it does for POST /log.
  json shell = call_tool("log_shell_execute", {{"agent_name", "Codex"},
                                               {"command", "rm -rf /tmp/build"},
                                               {"output", {{"x", 1}}},
                                               {"project_root", " "},
                                               {"cwd", " /home/u/proj "}});
  std::int64_t shell_id = id_in_text(shell);
  // The assessment is repeated with what the server should have passed on: no output, and the
  // folder without its blanks. The answer's text and the stored pattern must both agree with it.
  RiskAssessment shell_risk = assess_shell_execution_risk("rm -rf /tmp/build", std::nullopt,
                                                          std::string_view("/home/u/proj"));
  EXPECT_EQ(shell["result"]["content"][0]["text"],
            "Logged shell id=" + std::to_string(shell_id) +
                " risk=" + std::string(risk_level_text(shell_risk.risk_level)));
  json shell_row = stored(shell_id);
  EXPECT_TRUE(shell_row["output"].is_null());
  EXPECT_EQ(shell_row["project_root"], "/home/u/proj");
  EXPECT_EQ(shell_row["matched_pattern"], *shell_risk.matched_pattern);

  json big = call_tool("log_shell_execute", {{"agent_name", "Codex"}, {"command", big_command}});
  EXPECT_EQ(stored(id_in_text(big))["command"].get<std::string>().size(), big_command.size());

  // A reason of blanks is treated in two ways: the assessment receives it as it came, while the
  // stored command leaves out the "reason:" part. The trust level is handed over in capitals, as
  // sent.
  json read = call_tool("log_read_file", {{"agent_name", "Codex"},
                                          {"path", "src/.env"},
                                          {"reason", "   "},
                                          {"trust_level", "CRITICAL"}});
  std::int64_t read_id = id_in_text(read);
  RiskAssessment read_risk =
      assess_file_read_risk("src/.env", std::nullopt, std::string_view("CRITICAL"),
                            std::string_view("   "), std::nullopt);
  EXPECT_EQ(read["result"]["content"][0]["text"],
            "Logged file_read id=" + std::to_string(read_id) +
                " risk=" + std::string(risk_level_text(read_risk.risk_level)));
  EXPECT_EQ(stored(read_id)["command"], "read_file: src/.env");
  // A real reason is trimmed before it is put into the command.
  json reasoned = call_tool("log_read_file",
                            {{"agent_name", "Codex"}, {"path", "a.txt"}, {"reason", " to check "}});
  EXPECT_EQ(stored(id_in_text(reasoned))["command"], "read_file: a.txt reason: to check");

  // Five tool calls were made, the one with the large command among them, and each one sends its
  // row to the stream.
  std::vector<std::string> messages = events.wait_for(5);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(json::parse(messages[0])["id"], note_id);
  // The note (info) and the critical ones write "log recorded" lines.
  EXPECT_GE(debug_lines("log recorded").size(), 2u);
}

TEST_F(Intake, StorageFailuresAreReportedNotBroadcast) {
  EventSubscriber events(port_);
  // The file is removed first because a folder cannot be created over it. SQLite cannot open a
  // folder as a database, so from here on every use of the store fails while the server itself
  // keeps answering.
  std::filesystem::remove(db());
  std::filesystem::create_directory(db());  // a folder where the file was
  HttpReply log = post_json("/log", {{"agent_name", "a"}, {"action_type", "note"}});
  EXPECT_EQ(log.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(log.json()["success"], false);
  HttpReply hook_reply =
      post_json("/hooks/claude", hook("PostToolUse", "Bash", {{"command", "ls"}}, nullptr));
  EXPECT_EQ(hook_reply.status, 500);
  json tool = call_tool("log_note", {{"agent_name", "a"}, {"note", "n"}});
  // JSON-RPC has its own error form: -32603 is its code for an internal error, and it takes the
  // place of the 500 that the other two intakes answer with.
  EXPECT_EQ(tool["error"]["code"], -32603);
  // Reading the log fails openly too, and is not shown as an empty list.
  EXPECT_EQ(get("/logs").status, 500);
  // The subscriber was connected before the failures, so a count of zero means that no row was
  // announced without having been stored.
  EXPECT_EQ(events.received(), 0u);
}

// Every intake reports the insert's own error text in its own form, and a
// row that would have been critical reaches no stream and the debug log
// not at all.
TEST_F(Intake, AFailedInsertIsReportedAlikeByEveryIntake) {
  EventSubscriber events(port_);
  std::filesystem::remove(db());
  std::filesystem::create_directory(db());  // a folder where the file was
  // Inserting directly into the server's own store gives the error text that each intake is
  // expected to pass on, so the test does not depend on the wording.
  Result<AgentLog> direct = insert_agent_log(*server_context(*handle_).store,
                                             {.agent_name = "a", .action_type = ActionType::kNote});
  // Without a failure there would be no error text to compare with, so the test stops here if the
  // insert works.
  ASSERT_FALSE(direct.ok());
  const std::string& error = direct.error();

  struct Case {
    const char* intake;
    // A function and not a finished string: the request is sent when the case runs, inside the
    // trace that names its intake.
    std::function<std::string()> reported;  // the error text the client got
  };
  // POST /log and the hook endpoint share one envelope. Its form is checked here, and the error
  // text alone goes back for the comparison.
  const auto envelope_error = [](const HttpReply& reply) {
    EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.json()["success"], false);
    EXPECT_TRUE(reply.json()["data"].is_null());
    return reply.json()["error"].get<std::string>();
  };
  const Case cases[] = {
      {"POST /log",
       [&] {
         return envelope_error(post_json("/log", {{"agent_name", "a"},
                                                  {"action_type", "shell_execute"},
                                                  {"command", "rm -rf /tmp/build"}}));
       }},
      {"hook",
       [&] {
         return envelope_error(post_json(
             "/hooks/claude",
             hook("PostToolUse", "Bash", {{"command", "rm -rf /tmp/build"}}, {{"stdout", ""}})));
       }},
      {"MCP tool",
       [&] {
         // The tool reports the same text under "error", and there must be no "result" beside it
         // that a client could take for success.
         json answer = call_tool("log_shell_execute",
                                 {{"agent_name", "a"}, {"command", "rm -rf /tmp/build"}});
         EXPECT_EQ(answer["error"]["code"], -32603);
         EXPECT_FALSE(answer.contains("result"));
         return answer["error"]["message"].get<std::string>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intake);
    // Equality with the direct insert's text means that no intake adds a prefix or puts a general
    // message in its place.
    EXPECT_EQ(c.reported(), error);
  }
  // The commands are critical and would write a line if they were stored. Reading the log flushes
  // it first, so a line still waiting to be written would be seen.
  EXPECT_TRUE(debug_lines("log recorded").empty());
  EXPECT_EQ(events.received(), 0u);
}

TEST_F(Intake, AGoneSubscriberIsDroppedByALaterBroadcast) {
  EventSubscriber staying(port_);
  // A bare socket, so that the test can close it at a moment of its choosing while the other
  // subscriber stays.
  int gone = connect_to(port_);
  send_text(gone, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string buffer;
  // The greeting shows that the server has taken the stream on; counting clients before it could
  // still find one.
  read_until(gone, ": connected\n", buffer);
  EXPECT_EQ(get("/health").json()["clients"], 2);
  close(gone);
  EXPECT_EQ(get("/health").json()["clients"], 2);  // no broadcast has run yet

  // The stream notices its client's close at once; the next broadcast
  // drops its entry (or the one after, should the close be seen late).
  int posted = 0;
  // The limit of 50 ends the loop if the entry is never dropped, and the check after it then fails
  // instead of the test hanging.
  while (posted < 50 && get("/health").json()["clients"] != 1) {
    ASSERT_EQ(post_json("/log", {{"agent_name", "a"}, {"action_type", "note"}}).status, 201);
    ++posted;
  }
  EXPECT_EQ(get("/health").json()["clients"], 1);
  // At least one post must have been needed, since it is a broadcast that drops the entry and not
  // the close by itself.
  EXPECT_GE(posted, 1);
  EXPECT_LE(posted, 2);
  // The remaining client gets every broadcast, also the one during which its neighbour was
  // dropped.
  EXPECT_EQ(staying.wait_for(posted).size(), static_cast<std::size_t>(posted));
}

// --- The log API routes over HTTP ---

// The debug log's earlier file names recorded actions too: "Clear all logs"
// takes it with the rows, a clean-up of old rows leaves it.
TEST_F(Intake, ClearingAllLogsRemovesTheDebugLogsEarlierFile) {
  const std::filesystem::path earlier = home_.data_home() / "mcp_debug.log.1";
  // Writes a stand-alone earlier file by hand, so the test need not fill the log until it is
  // rotated.
  auto plant = [&] { std::ofstream(earlier) << "{\"message\":\"log recorded\"}\n"; };
  plant();
  // With an age given, only old rows are cleaned up and the file stays.
  EXPECT_EQ(http(port_, "DELETE", "/logs/cleanup", "{\"older_than_days\":30}").status, 200);
  EXPECT_TRUE(std::filesystem::exists(earlier));
  // A body that is not an object is refused. It must not be read as "no age given", which would
  // clear everything.
  EXPECT_EQ(http(port_, "DELETE", "/logs/cleanup", "[]").status, 400);
  EXPECT_TRUE(std::filesystem::exists(earlier));
  // An object without an age means all rows, and this is the one request of the three that removes
  // the file.
  EXPECT_EQ(http(port_, "DELETE", "/logs/cleanup", "{}").status, 200);
  EXPECT_FALSE(std::filesystem::exists(earlier));
}

TEST_F(Intake, LogApiRoutesAnswerEnvelopes) {
  std::int64_t id =
      post_json("/log", {{"agent_name", "a"}, {"action_type", "note"}}).json()["data"]["id"];
  std::string id_body = json{{"id", id}}.dump();
  // The order matters, as the cases share one row: it is archived, restored and then deleted, and
  // the second delete finds nothing and gets 404. "%2B5" decodes to "+5", which is accepted as a
  // number, while an age of 0 and an id sent as a string are refused.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/logs?limit=%2B5", "", 200},
      {"GET", "/logs/agents", "", 200},
      {"GET", "/logs/projects", "", 200},
      {"GET", "/logs/metrics?include_archived=1", "", 200},
      {"GET", "/logs/storage-stats", "", 200},
      {"GET", "/logs/cleanup/preview?older_than_days=%2B7", "", 200},
      {"GET", "/logs/cleanup/preview?older_than_days=0", "", 400},
      {"POST", "/logs/archive", id_body, 200},
      {"POST", "/logs/restore", id_body, 200},
      {"POST", "/logs/archive", "{\"id\":\"7\"}", 400},
      {"POST", "/logs/restore", "nope", 400},
      {"DELETE", "/logs", id_body, 200},
      {"DELETE", "/logs", id_body, 404},
      {"DELETE", "/logs/cleanup", "[]", 400},
      {"DELETE", "/logs/cleanup", "{}", 200},
  };
  for (const Case& c : cases) {
    HttpReply reply = http(port_, c.method, c.target, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.headers["connection"], "close");
    json envelope = reply.json();
    // Success must agree with the status, so a client may rely on either one.
    EXPECT_EQ(envelope["success"], c.status == 200);
    // The envelope has its three members, data, error and success, on failures as well.
    EXPECT_EQ(envelope.size(), 3u);
  }
  // The only row was deleted and the rest cleared, so the counts are zero; they are still given as
  // numbers, not left out or null.
  EXPECT_EQ(get("/logs/metrics").json()["data"],
            json({{"critical", 0}, {"total", 0}, {"warning", 0}}));
}

}  // namespace
}  // namespace quillfen
