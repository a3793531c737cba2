// The JSON-RPC layer of POST /mcp and DELETE /mcp.
#include "gateway/mcp.h"

#include <gtest/gtest.h>

#include "gateway/mcp_tools.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

// Posts JSON-RPC messages to a running server and checks the reply at two levels: the HTTP status
// and headers, and the JSON-RPC result or error in the body. Tests that need malformed text or the
// headers send raw bodies through rpc, while rpc_json takes a built message and keeps only the
// parsed answer. Sessions live in the server and are seen here through the mcpSessions count of
// GET /health. Those counts are exact, so a test must start with no sessions left from another.
class Mcp : public ServerFixture {
 protected:
  HttpReply rpc(std::string_view body) { return post("/mcp", body); }
  json rpc_json(const json& message) { return rpc(message.dump()).json(); }
  json error_of(const json& answer) { return answer.value("error", json()); }
};

// A body that cannot be parsed is still answered with HTTP 200; the failure shows only in the
// JSON-RPC error. The id is null even for the truncated body that had already given id 1.
TEST_F(Mcp, UnparsableBodiesAnswerParseErrorWithNullId) {
  for (const char* body : {"", "{\"id\":1,", "not json", "[[[["}) {
    HttpReply reply = rpc(body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})")
        << body;
  }
  // The brackets balance, so this is well-formed JSON: it is the nesting of 10000 levels that must
  // be refused, with the same code as broken text.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(rpc(deep).json()["error"]["code"], -32700);
}

// Only an object with an id gets an answer. A batch array, a number and null all parse, so they
// get an empty 202 and not a parse error.
TEST_F(Mcp, MessagesWithoutIdAreAcceptedUnprocessed) {
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", "42", "null"}) {
    HttpReply reply = rpc(body);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 202 Accepted") << body;
    EXPECT_EQ(reply.headers["content-type"], "text/plain");
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(get("/health").json()["mcpSessions"], 0);  // the batch was not run
}

// What counts is that the id key is present, not its value: a null id is answered, where a missing
// one gives 202. Objects come back whole.
TEST_F(Mcp, PingAndUnknownMethodsEchoTheId) {
  EXPECT_EQ(rpc(R"({"id":null,"method":"ping"})").body,
            R"({"id":null,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(rpc(R"({"id":{"a":[1]},"method":"ping"})").body,
            R"({"id":{"a":[1]},"jsonrpc":"2.0","result":{}})");
  // Method names are case-sensitive, and a missing or non-string method is answered like an
  // unknown one.
  struct Case {
    const char* body;
    json id;
  } cases[] = {{R"({"id":"x","method":"Ping"})", "x"},
               {R"({"id":7})", 7},
               {R"({"id":7,"method":5})", 7},
               {R"({"id":2.5,"method":"resources/list"})", 2.5}};
  for (const Case& c : cases) {
    json answer = rpc(c.body).json();
    EXPECT_EQ(answer["error"], json({{"code", -32601}, {"message", "Method not found"}})) << c.body;
    EXPECT_EQ(answer["id"], c.id);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
  }
}

TEST_F(Mcp, InitializeChoosesVersionAndRecordsSessions) {
  // A known version is echoed; an unknown one, a number or missing params all fall back to
  // 2025-11-25.
  struct Case {
    json params;
    const char* version;
  } cases[] = {{{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
               {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
               {{{"protocolVersion", "2023-01-01"}}, "2025-11-25"},
               {{{"protocolVersion", 20241105}}, "2025-11-25"},
               {json(), "2025-11-25"}};
  std::set<std::string> sessions;
  for (const Case& c : cases) {
    json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
    // Null stands for leaving the key out, so the last case sends no params at all.
    if (!c.params.is_null()) message["params"] = c.params;
    HttpReply reply = rpc(message.dump());
    json result = reply.json()["result"];
    EXPECT_EQ(result["protocolVersion"], c.version);
    EXPECT_EQ(reply.headers["mcp-protocol-version"], c.version);
    EXPECT_EQ(result["serverInfo"], json({{"name", "Quillfen"}, {"version", "0.9.0"}}));
    EXPECT_EQ(result["capabilities"], json({{"tools", {{"listChanged", true}}}}));
    std::string session = reply.headers["mcp-session-id"];
    EXPECT_EQ(session.rfind("session-", 0), 0u);
    sessions.insert(session);
    // The session headers follow the fixed ones, in this order.
    ASSERT_GE(reply.header_lines.size(), 9u);
    // Positions count from zero, so seven entries come before this one; another fixed header would
    // shift both indexes.
    EXPECT_EQ(reply.header_lines[7], "mcp-session-id: " + session);
    EXPECT_EQ(reply.header_lines[8], std::string("mcp-protocol-version: ") + c.version);
  }
  // A repeated id would collapse in the set, so five entries prove that each initialize got its
  // own session.
  EXPECT_EQ(sessions.size(), 5u);
  EXPECT_EQ(get("/health").json()["mcpSessions"], 5);

  // DELETE forgets only a known session and always answers 204.
  HttpReply unknown = http(port_, "DELETE", "/mcp", {}, {{"mcp-session-id", "session-0-0"}});
  EXPECT_EQ(unknown.status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(http(port_, "DELETE", "/mcp").status, 204);
  EXPECT_EQ(get("/health").json()["mcpSessions"], 5);
  // The header is spelled with capitals here and in lower case above, as HTTP header names ignore
  // case. Removing one of the five sessions leaves 4.
  HttpReply known = http(port_, "DELETE", "/mcp", {}, {{"Mcp-Session-Id", *sessions.begin()}});
  EXPECT_EQ(known.status, 204);
  EXPECT_EQ(get("/health").json()["mcpSessions"], 4);
}

TEST_F(Mcp, ToolsListIsTheSameThreeDefinitionsEveryTime) {
  std::string first = rpc(R"({"id":1,"method":"tools/list"})").body;
  // Compared as text, so the order of keys and tools must not change between calls either.
  EXPECT_EQ(rpc(R"({"id":1,"method":"tools/list"})").body, first);
  json tools = json::parse(first)["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "log_note");
  EXPECT_EQ(tools[1]["name"], "log_shell_execute");
  EXPECT_EQ(tools[2]["name"], "log_read_file");
  EXPECT_EQ(tools[2]["description"],
            "Record a file read operation with path-based risk assessment");
  // Two plain strings build a JSON array here, not a key with its value, and the comparison
  // depends on their order.
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json({"agent_name", "note"}));
  EXPECT_EQ(tools[2]["inputSchema"]["additionalProperties"], false);
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["trust_level"]["enum"],
            json({"critical", "warning", "info", "safe"}));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["cwd"]["description"],
            "Optional current working directory used when project_root is omitted");
  EXPECT_EQ(tools[1]["inputSchema"]["properties"].size(), 7u);
  EXPECT_EQ(tools[2]["inputSchema"]["properties"].size(), 9u);
}

// The cases fix the order of the checks: tool name, then agent_name, then whether the tool exists.
// So "nope" without an agent reports the agent, and only with one is the tool not found. A value
// of the wrong type counts as missing, but an empty tool name is still a name, which leaves two
// spaces in its message.
TEST_F(Mcp, ToolCallsWithUnusableArgumentsAreInvalidParams) {
  struct Case {
    json params;
    const char* message;
  } cases[] = {
      {json(), "Missing tool name"},
      {{{"name", 5}}, "Missing tool name"},
      {{{"name", "log_note"}}, "Missing agent_name"},
      {{{"name", "log_note"}, {"arguments", "agent_name=a"}}, "Missing agent_name"},
      {{{"name", "nope"}, {"arguments", json::object()}}, "Missing agent_name"},
      {{{"name", "log_note"}, {"arguments", {{"agent_name", 1}, {"note", "n"}}}},
       "Missing agent_name"},
      {{{"name", "log_note"}, {"arguments", {{"agent_name", "a"}, {"note", 5}}}}, "Missing note"},
      {{{"name", "log_shell_execute"}, {"arguments", {{"agent_name", "a"}}}}, "Missing command"},
      {{{"name", "log_read_file"}, {"arguments", {{"agent_name", "a"}, {"path", {"x"}}}}},
       "Missing path"},
      {{{"name", "nope"}, {"arguments", {{"agent_name", "a"}}}}, "Tool nope not found"},
      {{{"name", ""}, {"arguments", {{"agent_name", "a"}}}}, "Tool  not found"},
  };
  for (const Case& c : cases) {
    json message = {{"jsonrpc", "2.0"}, {"id", "c"}, {"method", "tools/call"}};
    if (!c.params.is_null()) message["params"] = c.params;
    json answer = rpc_json(message);
    // The whole error object is compared, so an added member would fail as well as a changed
    // message.
    EXPECT_EQ(answer["error"], json({{"code", -32602}, {"message", c.message}})) << c.params.dump();
    EXPECT_EQ(answer["id"], "c");
  }
}

}  // namespace
}  // namespace quillfen
