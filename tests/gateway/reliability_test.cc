// Many clients at once, and hostile input: nothing lost, nothing doubled,
// nothing stored from a request that was refused.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

using Reliability = ServerFixture;

// The request of client `c`'s action `i`, over one of the three intakes;
// every stored row carries the marker "m<c>-<i>" in its command or note.
std::pair<std::string, std::string> action(int c, int i) {
  std::string marker = "m" + std::to_string(c) + "-" + std::to_string(i);
  // Each client moves to another intake with every action, and neighbouring clients start at
  // different ones. Client 2's action 5 gives 7 % 3 = 1, the hook call.
  switch ((c + i) % 3) {
    case 0:
      return {"/log", json{{"agent_name", "Codex"},
                           {"action_type", "shell_execute"},
                           {"command", "echo " + marker},
                           {"output", marker}}
                          .dump()};
    case 1:
      return {"/hooks/claude", json{{"hook_event_name", "PostToolUse"},
                                    {"tool_name", "Bash"},
                                    {"cwd", "/w"},
                                    {"tool_input", {{"command", "echo " + marker}}},
                                    {"tool_response", {{"stdout", marker}, {"stderr", ""}}}}
                                   .dump()};
    default:
      return {
          "/mcp",
          json{{"jsonrpc", "2.0"},
               {"id", i},
               {"method", "tools/call"},
               {"params",
                {{"name", "log_note"}, {"arguments", {{"agent_name", "Codex"}, {"note", marker}}}}}}
              .dump()};
  }
}

std::int64_t returned_id(const std::string& path, const HttpReply& reply) {
  json body = reply.json();
  if (path == "/mcp") {
    // The tool answers in prose, so the id is the number after "id=": a text with "id=17" gives
    // 17, as stoll stops at the first character that is not a digit.
    std::string text = body["result"]["content"][0]["text"];
    return std::stoll(text.substr(text.find("id=") + 3));
  }
  return body["data"]["id"];
}

TEST_F(Reliability, SixteenClientsMixedOverAllIntakesLoseAndDoubleNothing) {
  constexpr int kClients = 16;
  constexpr int kActions = 500;
  // Subscribed before any client starts, since every row is expected on the stream later.
  EventSubscriber events(port_);
  std::atomic<int> failures{0};
  // Sized in full before the threads start. Each thread appends only to its own inner vector, so
  // no lock is needed; the failure count is shared and therefore atomic.
  std::vector<std::vector<std::int64_t>> ids(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is copied because the loop changes it while threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kActions; ++i) {
        auto [path, body] = action(c, i);
        HttpReply reply = http(port_, "POST", path, body);
        // JSON-RPC reports errors with status 200 as well, so an /mcp reply counts as good only if
        // it has a result.
        bool ok = path == "/mcp" ? reply.status == 200 && reply.json().contains("result")
                                 : reply.status == 201;
        if (!ok) {
          ++failures;
          continue;
        }
        ids[c].push_back(returned_id(path, reply));
      }
    });
  }
  for (auto& t : clients) t.join();
  // Everything below expects 16 * 500 = 8000 rows, so a single failed request would make those
  // checks meaningless.
  ASSERT_EQ(failures.load(), 0);

  // Each client's ids strictly increase; together they are all distinct.
  std::set<std::int64_t> all;
  for (const auto& client : ids) {
    EXPECT_TRUE(std::is_sorted(client.begin(), client.end()));
    // is_sorted lets equal neighbours pass; finding none here makes the order strict.
    EXPECT_EQ(std::adjacent_find(client.begin(), client.end()), client.end());
    all.insert(client.begin(), client.end());
  }
  ASSERT_EQ(all.size(), std::size_t{kClients * kActions});

  // Every marker is stored exactly once, under the id its client got.
  auto connection = sqlite::Connection::open(db());
  // A row from log_note has its marker in note. The other two intakes leave note null, so COALESCE
  // falls back to output, which holds the bare marker.
  auto rows = connection.value().prepare(
      "SELECT id, COALESCE(note, output) AS marker FROM agent_logs ORDER BY id");
  std::map<std::string, int> seen;
  std::set<std::int64_t> stored_ids;
  while (rows.value().step().value()) {
    stored_ids.insert(rows.value().column_int64("id").value());
    ++seen[rows.value().column_text("marker").value()];
  }
  // Equal sets rule out both an id that was returned but not stored and a row that no client was
  // told about.
  EXPECT_EQ(stored_ids, all);
  EXPECT_EQ(seen.size(), std::size_t{kClients * kActions});
  // An action stored twice would have two different ids, so only counting its marker can reveal
  // it.
  for (const auto& [marker, count] : seen) EXPECT_EQ(count, 1) << marker;

  // Every row reached the subscriber exactly once.
  std::vector<std::string> messages = events.wait_for(kClients * kActions);
  // The count is checked before the set, which would hide a repeat: 8000 messages with 8000
  // distinct ids means one message for each row.
  ASSERT_EQ(messages.size(), std::size_t{kClients * kActions});
  std::set<std::int64_t> streamed;
  std::vector<std::int64_t> stream_order;
  for (const std::string& message : messages) {
    stream_order.push_back(json::parse(message)["id"].get<std::int64_t>());
    streamed.insert(stream_order.back());
  }
  EXPECT_EQ(streamed, all);
  // The stream sends rows in the order they were stored.
  EXPECT_TRUE(std::is_sorted(stream_order.begin(), stream_order.end()));
}

TEST_F(Reliability, RefusedRequestsStoreNothing) {
  EventSubscriber events(port_);
  std::string valid_log = R"({"agent_name":"a","action_type":"note","note":"n"})";
  // Malformed requests get 400 and announced bodies over the bound get 413, while JSON-RPC errors
  // travel inside a 200. The length 18446744073709551615 is 2^64 - 1, which still fits 64 bits and
  // is refused as too large; ten times that does not fit and ends as a 400.
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"truncated head", "POST /log HTTP/1.1\r\nContent-Length: 49\r\n", 400},
      {"head cut in the request line", "POST /lo", 400},
      {"invalid utf-8 in the head",
       "POST /log HTTP/1.1\r\nX-Name: \xC3\x28\r\nContent-Length: 49\r\n\r\n" + valid_log, 400},
      {"invalid utf-8 in the target",
       "POST /log\xFF HTTP/1.1\r\nContent-Length: 49\r\n\r\n" + valid_log, 400},
      {"content length at the top of the range",
       "POST /log HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n" + valid_log, 413},
      {"content length that overflows (read as 0)",
       "POST /log HTTP/1.1\r\nContent-Length: 184467440737095516150\r\n\r\n" + valid_log, 400},
      {"body over the bound", "POST /log HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n" + valid_log,
       413},
      {"body cut short",
       "POST /log HTTP/1.1\r\nContent-Length: 49\r\n\r\n" + valid_log.substr(0, 30), 400},
      {"garbage json", "POST /log HTTP/1.1\r\nContent-Length: 9\r\n\r\n{\"a\":tru}", 400},
      {"garbage hook json", "POST /hooks/claude HTTP/1.1\r\nContent-Length: 3\r\n\r\n{{}", 400},
      {"garbage json-rpc", "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\n{\"id\"", 200},
      {"json-rpc without method", "POST /mcp HTTP/1.1\r\nContent-Length: 8\r\n\r\n{\"id\":1}", 200},
      {"tool call with wrong argument types",
       "POST /mcp HTTP/1.1\r\nContent-Length: 95\r\n\r\n"
       R"({"id":1,"method":"tools/call","params":{"name":"log_note","arguments":{"agent_name":1,"note":2}}})",
       200},
  };
  for (const Case& c : cases) {
    int fd = connect_to(port_);
    send_text(fd, c.bytes);
    // Closes only the sending side. The server sees the end of the input, so a request cut short
    // is answered instead of waited for, and the reply can still be read.
    shutdown(fd, SHUT_WR);
    HttpReply reply = parse_reply(read_all(fd));
    close(fd);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    json body = reply.json();
    // With status 200 the refusal shows only in the body, as a JSON-RPC error member; the other
    // paths answer with success set to false.
    if (c.status == 200) {
      EXPECT_TRUE(body.contains("error")) << c.name;
    } else {
      EXPECT_EQ(body["success"], false) << c.name;
    }
  }
  // Checked once after all the cases: no row in the database, no event on the stream, and a server
  // that still answers.
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(events.received(), 0u);
  EXPECT_EQ(get("/health").status, 200);
}

}  // namespace
}  // namespace quillfen
