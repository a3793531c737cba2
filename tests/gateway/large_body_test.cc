// Large request bodies through the real server: bodies whose parsing would
// cost far more than their size are refused as malformed, and large rows
// are stored, answered and streamed byte for byte. Every large body counts
// towards giving memory back, whether it was handled or not.
#include <gtest/gtest.h>

#include "gateway/json_limits.h"
#include "support/memory_returns.h"
#include "test_support.h"

namespace quillfen::testing {
namespace {

class LargeBodies : public ServerFixture {};

// "[{},{},...]": a few megabytes of text that would become millions of
// values.
std::string many_tiny_values() {
  std::string text = "[";
  for (std::size_t i = 0; i <= kMaxJsonValues; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

TEST_F(LargeBodies, BodiesOfTooManyValuesAreAnsweredAsMalformed) {
  const std::string body = many_tiny_values();
  struct Case {
    const char* target;
    int status;
    std::string answer;
  } cases[] = {
      {"/hooks/claude", 400,
       R"({"data":null,"error":"Invalid Claude hook payload","success":false})"},
      {"/log", 400, R"({"data":null,"error":"Invalid log payload","success":false})"},
      {"/mcp", 200,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = post(c.target, body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(row_count(), 0);
}

// A large row with every kind of byte a text may hold: the 201 answer, the
// /events message and GET /logs carry the stored row, and the database
// holds the texts as sent, masked and nothing else.
TEST_F(LargeBodies, ALargeRowIsStoredAnsweredAndStreamedByteForByte) {
  EventSubscriber events(port_);
  std::string output;
  while (output.size() < (3u << 20)) {
    output += "line \"quoted\" \\ tab\t caf\u00e9 \u20ac \U0001F600 nul";
    output += '\0';
    output += " \x01 \x7f\n";
  }
  const std::string note = "TOKEN=abcdefghijklmnopqrstuvwxyz\nplain " + std::string(1u << 20, 'n');
  const std::string command = "export API_KEY=sk_live_0123456789abcdef\nmake all";
  nlohmann::json body = {{"agent_name", "Codex"}, {"action_type", "shell_execute"},
                         {"command", command},    {"note", note},
                         {"output", output},      {"cwd", "/work/app"}};
  HttpReply reply = post_json("/log", body);
  ASSERT_EQ(reply.status, 201);
  const nlohmann::json answer = reply.json();
  ASSERT_TRUE(answer["success"].get<bool>());
  const nlohmann::json& row = answer["data"];
  EXPECT_EQ(row["output"], output) << "no assignment line in it: stored as sent";
  EXPECT_EQ(row["note"], "TOKEN=abcd********\nplain " + std::string(1u << 20, 'n'));
  EXPECT_EQ(row["command"], "export API_KEY=sk_l********\nmake all");
  EXPECT_EQ(row["project_root"], "/work/app");

  // The answer is the JSON library's own text of the row.
  EXPECT_EQ(reply.body,
            nlohmann::json({{"data", row}, {"error", nullptr}, {"success", true}}).dump());

  std::vector<std::string> streamed = events.wait_for(1);
  ASSERT_EQ(streamed.size(), 1u);
  nlohmann::ordered_json message = nlohmann::ordered_json::parse(streamed[0]);
  EXPECT_EQ(nlohmann::json(message), row);

  HttpReply listed = get("/logs?limit=1");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()["data"][0], row);

  auto connection = sqlite::Connection::open(db());
  auto statement =
      connection.value().prepare("SELECT note, command, output FROM agent_logs WHERE id = ?1");
  ASSERT_TRUE(statement.value().bind(1, row["id"].get<std::int64_t>()).ok());
  ASSERT_TRUE(statement.value().step_row().ok());
  EXPECT_EQ(statement.value().column_text("output").value(), output);
  EXPECT_EQ(statement.value().column_text("note").value(), row["note"].get<std::string>());
  EXPECT_EQ(statement.value().column_text("command").value(), row["command"].get<std::string>());
}

// Bodies that no handler reads (here: to a path that does not exist) were
// held all the same; once a burst of them is over, memory is given back.
TEST_F(LargeBodies, BodiesNoHandlerReadsStillLeadToMemoryBeingGivenBack) {
  // What earlier tests left pending is returned first.
  ASSERT_TRUE(settle_memory_returns());

  const std::size_t before = memory_returns();
  const std::string body(kReturnAfterBytes / 3 + 1, 'x');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/nowhere", body).status, 404);
  EXPECT_TRUE(memory_returned_after(before));
}

}  // namespace
}  // namespace quillfen::testing
