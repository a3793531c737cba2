/*
 * Checks the debug log at two levels: write_debug_log, which hands lines to a writer working off
 * the calling thread, and a debug_log::Writer built directly with a tiny queue. Since a line
 * reaches the disk some time after the call, the tests flush before they look at the files. A
 * flush reports that the queued lines have been dealt with, including those that could not be
 * written. The cases cover the line format, concurrent callers, unusual things standing at the
 * log's path, the move to an earlier file at the size limit, and dropping when the queue is full.
 */
#include "settings/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "internal/debug_log_writer.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::TempDir;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, the
// same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WriteDebugLog, WritesOneCompactLineWithSortedKeys) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  // Whole seconds taken before the call and after the flush bracket the timestamp, whether it is
  // set on queueing or on writing.
  const std::uint64_t before = unix_time_secs();
  write_debug_log(path, "x", nlohmann::json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(flush_debug_log());
  const std::uint64_t after = unix_time_secs();

  const std::string text = read_file(path);
  std::smatch m;
  // The match must cover the whole text, so extra spaces, a second line or a missing newline fails
  // it. The keys went in as b, a and must come out as a, b.
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"(\{"details":\{"a":2,"b":1\},"message":"x","timestamp":"(\d+)Z"\}\n)")))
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
  ASSERT_TRUE(flush_debug_log());
  const std::string text = read_file(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  // With exactly two newlines, the rest after the first is the second line; the parser skips its
  // trailing newline as whitespace.
  const auto second = nlohmann::json::parse(text.substr(text.find('\n') + 1));
  EXPECT_EQ(first["message"], "first");
  EXPECT_TRUE(first["details"].is_null());
  EXPECT_EQ(second["details"], "text");
}

TEST(WriteDebugLog, MissingFolderIsIgnored) {
  TempDir dir;
  const auto path = dir / "missing" / "mcp_debug.log";
  write_debug_log(path, "x", nlohmann::json::object());
  // A line that cannot be written still counts as handled, so the flush succeeds, and the writer
  // must not create the folder.
  ASSERT_TRUE(flush_debug_log());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(WriteDebugLog, InvalidUtf8IsReplacedNotDropped) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  // The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that the string's end cuts
  // off. Each becomes U+FFFD, bytes EF BF BD, in the message and inside the details alike.
  write_debug_log(path, "bad \xff byte", nlohmann::json{{"cmd", "a\xc3"}});
  ASSERT_TRUE(flush_debug_log());
  const auto line = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(line["message"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(line["details"]["cmd"], "a\xEF\xBF\xBD");
}

TEST(WriteDebugLog, ConcurrentLinesDoNotInterleave) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  // 8 x 200 lines of some 1500 bytes come to about 2.5 MB, well below the 8 MiB at which the file
  // is moved aside, so one file holds them all.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Long lines make a torn write likely if lines were written in pieces;
  // all of them together stay within the writer's queue, so none is
  // dropped however far the writer falls behind.
  const std::string filler(1500, 'f');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value because it changes while the threads run; the rest
    // outlives the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        write_debug_log(path, "line", {{"thread", t}, {"i", i}, {"fill", filler}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(flush_debug_log(std::chrono::seconds(60)));

  std::istringstream lines(read_file(path));
  std::set<std::pair<int, int>> seen;
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line);  // throws on a torn line
    seen.emplace(json["details"]["thread"].get<int>(), json["details"]["i"].get<int>());
  }
  // A lost line leaves its (thread, i) pair out, so the set would hold fewer than 1600.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// What stands at the log's path when it is not a regular file of its own:
// nothing is written through it, the caller does not wait, and standard
// error gets one note however many lines are skipped.
TEST(WriteDebugLog, WritesOnlyARegularFileNotThroughALink) {
  // Opening a FIFO for writing blocks without a reader and succeeds with one, so the two cases
  // need separate guards; a link to a regular file looks regular unless the link itself is
  // examined.
  enum class Kind { kFifoWithoutReader, kFifoWithReader, kLinkToFile, kFolder };
  for (Kind kind :
       {Kind::kFifoWithoutReader, Kind::kFifoWithReader, Kind::kLinkToFile, Kind::kFolder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    const auto path = dir / "mcp_debug.log";
    const auto outside = dir / "outside.txt";
    std::ofstream(outside) << "theirs\n";
    int reader = -1;
    switch (kind) {
      case Kind::kFifoWithoutReader: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Kind::kFifoWithReader:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Non-blocking, so that neither this open nor the later read waits for a writer.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        break;
      case Kind::kLinkToFile: std::filesystem::create_symlink(outside, path); break;
      case Kind::kFolder: std::filesystem::create_directory(path); break;
    }

    ::testing::internal::CaptureStderr();
    // On a thread, so that a writer stuck in open() fails the test instead
    // of hanging it: a reader coming to the FIFO lets it go.
    std::promise<bool> finished;
    std::thread caller([&] {
      write_debug_log(path, "first", nullptr);
      write_debug_log(path, "second", nullptr);
      finished.set_value(flush_debug_log(std::chrono::seconds(30)));
    });
    std::future<bool> done = finished.get_future();
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned && reader < 0) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    caller.join();
    const std::string notes = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(returned) << "the writer waited on the file";
    EXPECT_TRUE(done.get());

    EXPECT_EQ(read_file(outside), "theirs\n");
    if (reader >= 0) {
      char buffer[64];
      // An empty FIFO gives 0 with no writer and -1 with one still open; a positive count means
      // bytes arrived.
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "a line went into the FIFO";
      ::close(reader);
    }
    EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 1) << notes;
    EXPECT_NE(notes.find(path.string()), std::string::npos) << notes;
  }
}

TEST(WriteDebugLog, FullFileIsMovedAsideAsTheOneEarlierFile) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  const auto earlier = dir / "mcp_debug.log.1";
  std::ofstream(earlier) << "oldest\n";
  {
    std::ofstream full(path);
    // 8388598 characters and a newline make 8388599 bytes, nine short of 8 MiB. The next line is
    // longer than that, so the file must be moved before it is written.
    full << std::string(8 * 1024 * 1024 - 10, 'x') << '\n';
  }
  write_debug_log(path, "next", nullptr);
  ASSERT_TRUE(flush_debug_log());

  EXPECT_EQ(std::filesystem::file_size(earlier), 8u * 1024 * 1024 - 9) << "the full file";
  const std::string current = read_file(path);
  EXPECT_EQ(nlohmann::json::parse(current)["message"], "next");
  EXPECT_FALSE(std::filesystem::exists(dir / "mcp_debug.log.2"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Clearing the recorded actions takes the earlier file; the log stays.
  remove_earlier_debug_logs(path);
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_EQ(read_file(path), current);
}

// The caller never waits for the file: lines queue while the writer is held,
// and past the queue's room they are dropped, not waited for.
TEST(DebugLogWriter, QueuesWhileTheFileIsBusyAndDropsWhatDoesNotFit) {
  TempDir dir;
  const auto path = dir / "mcp_debug.log";
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  debug_log::WriterOptions options;
  // Each line is 40 bytes: b and c take 80 of the 100, and d would make 120.
  options.queue_bytes = 100;
  options.before_batch = [&] {
    std::unique_lock lock(mutex);
    if (held) return;  // only the first batch is held
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  // Declared after the mutex, condition and flags, so it is destroyed before the state its hook
  // uses.
  debug_log::Writer writer(options);
  const std::string line(39, 'a');
  ASSERT_TRUE(writer.enqueue(path, line + "\n"));
  {
    std::unique_lock lock(mutex);
    // Wait until the first line has left the queue; were it still counted, a, b and c would make
    // 120 bytes and c would be refused.
    changed.wait(lock, [&] { return held; });
  }
  EXPECT_TRUE(writer.enqueue(path, std::string(39, 'b') + "\n"));
  EXPECT_TRUE(writer.enqueue(path, std::string(39, 'c') + "\n"));
  EXPECT_FALSE(writer.enqueue(path, std::string(39, 'd') + "\n")) << "past the queue's room";
  // With the first batch held, a zero timeout must report unfinished work instead of waiting.
  EXPECT_FALSE(writer.flush(std::chrono::milliseconds(0)));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  EXPECT_EQ(read_file(path),
            line + "\n" + std::string(39, 'b') + "\n" + std::string(39, 'c') + "\n");
  EXPECT_EQ(writer.dropped(), 1u);
}

}  // namespace
}  // namespace quillfen
