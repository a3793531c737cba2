#include "settings/debug_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WriteDebugLog, WritesOneCompactLineWithSortedKeys) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  const std::uint64_t before = unix_time_secs();
  write_debug_log(path, "x", nlohmann::json{{"b", 1}, {"a", 2}});
  const std::uint64_t after = unix_time_secs();

  const std::string text = read_file(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"(\{"details":\{"a":2,"b":1\},"message":"x","timestamp":"(\d+)Z"\}\n)")))
      << text;
  const std::uint64_t secs = std::stoull(m[1].str());
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
}

TEST(WriteDebugLog, AppendsToExistingFile) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  write_debug_log(path, "first", nullptr);
  write_debug_log(path, "second", "text");
  const std::string text = read_file(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  const auto second = nlohmann::json::parse(text.substr(text.find('\n') + 1));
  EXPECT_EQ(first["message"], "first");
  EXPECT_TRUE(first["details"].is_null());
  EXPECT_EQ(second["details"], "text");
}

TEST(WriteDebugLog, MissingFolderIsIgnored) {
  TempDir dir;
  const auto path = dir / "missing" / "mcp_debug.log";
  write_debug_log(path, "x", nlohmann::json::object());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(WriteDebugLog, InvalidUtf8IsReplacedNotDropped) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  write_debug_log(path, "bad \xff byte", nlohmann::json{{"cmd", "a\xc3"}});
  const auto line = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(line["message"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(line["details"]["cmd"], "a\xEF\xBF\xBD");
}

TEST(WriteDebugLog, ConcurrentLinesDoNotInterleave) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Long lines make a torn write likely if lines were written in pieces.
  const std::string filler(3000, 'f');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        write_debug_log(path, "line", {{"thread", t}, {"i", i}, {"fill", filler}});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(read_file(path));
  std::set<std::pair<int, int>> seen;
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line);  // throws on a torn line
    seen.emplace(json["details"]["thread"].get<int>(), json["details"]["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace quillfen
