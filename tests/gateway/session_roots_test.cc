// The workspace of a Claude Code session is the folder it was first seen
// in, whatever folder its shell moves to afterwards.
#include "gateway/session_roots.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "gateway/test_support.h"

namespace quillfen {
namespace {

using nlohmann::json;
using namespace quillfen::testing;

// The memory lasts as long as the process: each test uses ids of its own.
std::string fresh_id(const std::string& name) {
  return name + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SessionRoots, TheFirstFolderOfASessionStays) {
  const std::string a = fresh_id("a"), b = fresh_id("b");
  EXPECT_EQ(session_project_root(a, "/p"), "/p");
  EXPECT_EQ(session_project_root(a, "/p/sub"), "/p");
  EXPECT_EQ(session_project_root(b, "/q/sub"), "/q/sub");
  EXPECT_EQ(session_project_root(a, "/elsewhere"), "/p");
  // Too long to be a real id or folder: answered, not kept.
  const std::string long_id(300, 'x');
  EXPECT_EQ(session_project_root(long_id, "/p"), "/p");
  EXPECT_EQ(session_project_root(long_id, "/p/sub"), "/p/sub");
  const std::string c = fresh_id("c"), long_folder = "/" + std::string(5000, 'd');
  EXPECT_EQ(session_project_root(c, long_folder), long_folder);
  EXPECT_EQ(session_project_root(c, "/r"), "/r");
}

TEST(SessionRoots, TheOldestSessionIsForgottenFirst) {
  const std::string prefix = fresh_id("many");
  EXPECT_EQ(session_project_root(prefix + "-first", "/first"), "/first");
  EXPECT_EQ(session_project_root(prefix + "-second", "/second"), "/second");
  for (std::size_t i = 0; i + 1 < kMaxRememberedSessions; ++i) {
    session_project_root(prefix + "-" + std::to_string(i), "/n");
  }
  // The first one made room; the second is still known.
  EXPECT_EQ(session_project_root(prefix + "-second", "/moved"), "/second");
  EXPECT_EQ(session_project_root(prefix + "-first", "/moved"), "/moved");
}

class SessionWorkspace : public ServerFixture {};

// The hook calls of one session, as Claude Code sends them: the prompt
// before any tool runs, then a `cd sub`, then a Read of a project file.
TEST_F(SessionWorkspace, AReadAfterACdIsInTheProject) {
  const std::string session = fresh_id("hook");
  auto call = [&](json payload) {
    payload["session_id"] = session;
    return post_json("/hooks/claude", payload);
  };
  EXPECT_EQ(call({{"hook_event_name", "UserPromptSubmit"},
                  {"cwd", "/home/u/proj"},
                  {"prompt", "look at app.py"}})
                .status,
            202);
  json bash = call({{"hook_event_name", "PostToolUse"},
                    {"tool_name", "Bash"},
                    {"cwd", "/home/u/proj/sub"},
                    {"tool_input", {{"command", "cd sub"}}},
                    {"tool_response", {{"stdout", ""}, {"stderr", ""}}}})
                  .json();
  json read = call({{"hook_event_name", "PostToolUse"},
                    {"tool_name", "Read"},
                    {"cwd", "/home/u/proj/sub"},
                    {"tool_input", {{"file_path", "/home/u/proj/app.py"}}},
                    {"tool_response", "print(1)"}})
                  .json();
  EXPECT_EQ(bash["success"], true) << bash.dump();
  EXPECT_EQ(read["success"], true) << read.dump();
  json rows = get("/logs?limit=10").json()["data"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump(2);
  for (const json& row : rows) {
    EXPECT_EQ(row["project_root"], "/home/u/proj") << row.dump();
    EXPECT_EQ(row["risk_level"], "safe") << row.dump();
  }
  // Without a session id a call has only its own folder.
  json alone = post_json("/hooks/claude", {{"hook_event_name", "PostToolUse"},
                                           {"tool_name", "Read"},
                                           {"cwd", "/home/u/proj/sub"},
                                           {"tool_input", {{"file_path", "/home/u/proj/app.py"}}},
                                           {"tool_response", "print(1)"}})
                   .json();
  ASSERT_EQ(alone["success"], true) << alone.dump();
  json row = get("/logs?limit=1").json()["data"][0];
  EXPECT_EQ(row["project_root"], "/home/u/proj/sub");
  EXPECT_EQ(row["risk_level"], "warning");
}

}  // namespace
}  // namespace quillfen
