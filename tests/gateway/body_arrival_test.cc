// Request bodies in the budget: charged as their bytes arrive, a reserve
// kept for the agents' small calls, the slowest body refused when the
// budget is full, and a body arriving below the slowest rate cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway/body_budget.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;

std::string log_body(std::size_t output_bytes) {
  return nlohmann::json{
      {"agent_name", "a"}, {"action_type", "note"}, {"output", std::string(output_bytes, 'x')}}
      .dump();
}

std::string post_head(std::size_t length) {
  return "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Polls, within a generous bound, until the server holds `count` connections.
bool wait_for_connections(const McpServerHandle& handle, std::size_t count) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    if (live_connections(handle) == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(BodyArrival, TheBudgetChargesWhatArrivesAndKeepsTheReserveForTinyBodies) {
  BodyBudgetLimits limits;
  limits.total_bytes = 100;
  limits.small_body_bytes = 50;
  limits.large_bytes = 60;
  limits.tiny_body_bytes = 10;
  limits.small_reserve_bytes = 20;
  auto budget = std::make_shared<BodyBudget>(limits);

  // Announced, not arrived: nothing is charged yet.
  BodyBudget::Ticket medium = BodyBudget::admit(budget, 45);
  ASSERT_TRUE(medium);
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(medium.grow_to(45));
  BodyBudget::Ticket other = BodyBudget::admit(budget, 45);
  ASSERT_TRUE(other);
  // Medium bodies stop short of the reserve (80 of 100)...
  EXPECT_TRUE(other.grow_to(35));
  EXPECT_FALSE(other.grow_to(36));
  EXPECT_EQ(budget->in_use(), 80u);
  // ...which tiny bodies may use, charged whole when admitted.
  BodyBudget::Ticket tiny_a = BodyBudget::admit(budget, 10);
  BodyBudget::Ticket tiny_b = BodyBudget::admit(budget, 10);
  EXPECT_TRUE(tiny_a);
  EXPECT_TRUE(tiny_b);
  EXPECT_FALSE(BodyBudget::admit(budget, 1));
  EXPECT_EQ(budget->in_use(), 100u);

  // Large bodies are charged in their share, as in the total, with what
  // has arrived: announced ones hold none of it.
  medium.release();
  other.release();
  BodyBudget::Ticket large = BodyBudget::admit(budget, 55);
  BodyBudget::Ticket announced = BodyBudget::admit(budget, 90);
  ASSERT_TRUE(large);
  ASSERT_TRUE(announced);
  EXPECT_EQ(budget->in_use(), 20u);  // the tiny ones
  EXPECT_TRUE(large.grow_to(55));
  EXPECT_TRUE(announced.grow_to(5));
  EXPECT_FALSE(announced.grow_to(6));  // past the large share of 60
  EXPECT_FALSE(budget->large_share_has_room(1));
  EXPECT_EQ(budget->in_use(), 80u);
  // A medium body still finds the total's room that the share leaves.
  BodyBudget::Ticket beside = BodyBudget::admit(budget, 45);
  tiny_a.release();
  EXPECT_TRUE(beside.grow_to(10));
  EXPECT_FALSE(beside.grow_to(11));  // the reserve is the tiny bodies'
  large.release();
  EXPECT_TRUE(announced.grow_to(60));
  EXPECT_EQ(budget->in_use(), 10u + 10u + 60u);
}

using SlowBodies = ServerFixture;

TEST_F(SlowBodies, AnnouncedBodiesThatTrickleLeaveRoomForHookCalls) {
  ServerOptions options;
  options.bodies.total_bytes = 8 * 1024 * 1024;
  options.limits.receive_timeout = 20s;
  restart(options);
  // Twice what the budget holds, announced at 1 MiB each, one byte sent.
  std::vector<int> trickles;
  for (int i = 0; i < 16; ++i) {
    int fd = connect_to(port_);
    send_text(fd, post_head(1024 * 1024) + "{");
    trickles.push_back(fd);
  }
  ASSERT_TRUE(wait_for_connections(*handle_, trickles.size()));
  EXPECT_EQ(post("/log", log_body(1000)).status, 201);
  EXPECT_EQ(http(port_, "POST", "/hooks/claude",
                 hook("PostToolUse", "Bash", {{"command", "ls"}}, {{"stdout", ""}}).dump())
                    .status /
                100,
            2);
  for (int fd : trickles) close(fd);
}

TEST_F(SlowBodies, TheSlowestBodyIsRefusedToMakeRoom) {
  ServerOptions options;
  options.bodies.total_bytes = 1024 * 1024;
  options.bodies.small_body_bytes = 2 * 1024 * 1024;  // none large
  options.bodies.large_bytes = 1024 * 1024;
  options.limits.receive_timeout = 20s;
  restart(options);
  // A sixth of its body sent, then nothing: however soon the next one
  // comes, this one has arrived the slower of the two.
  int stalled = connect_to(port_);
  send_text(stalled, post_head(600 * 1024) + "{" + std::string(100 * 1024, ' '));
  ASSERT_TRUE(wait_for_connections(*handle_, 1));

  // This one arrives at once and needs nearly all of the budget.
  EXPECT_EQ(post("/log", log_body(1000 * 1024)).status, 201);
  HttpReply refused = parse_reply(read_all(stalled));
  close(stalled);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["error"], "Too many request bodies are arriving; retry later");
  EXPECT_EQ(row_count(), 1);
}

TEST_F(SlowBodies, ABodyBelowTheSlowestRateIsCutOffWith408) {
  ServerOptions options;
  options.limits.receive_timeout = 30s;
  options.limits.request_deadline = 60s;
  restart(options);
  int fd = connect_to(port_);
  send_text(fd, post_head(1000) + "{\"agent_name\"");
  auto started = std::chrono::steady_clock::now();
  HttpReply reply = parse_reply(read_all(fd));
  close(fd);
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.json()["error"], "request body arriving too slowly");
  // Cut by the rate, not by the silence or the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(row_count(), 0);
}

}  // namespace
}  // namespace quillfen
