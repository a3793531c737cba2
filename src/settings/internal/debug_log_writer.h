// The writer behind the debug log: a bounded queue of finished lines and one
// background thread that appends them, so that no caller ever waits on the
// file. It opens only regular files, never through a symbolic link, and
// moves a file that has grown past its size aside as the one earlier file.
#ifndef QUILLFEN_SETTINGS_INTERNAL_DEBUG_LOG_WRITER_H
#define QUILLFEN_SETTINGS_INTERNAL_DEBUG_LOG_WRITER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quillfen::debug_log {

struct WriterOptions {
  // Bytes of lines waiting at most; a line that does not fit is dropped.
  std::size_t queue_bytes = 4u << 20;
  // A file that would grow past this size is moved aside first.
  std::uint64_t rotate_bytes = 8u << 20;
  // Called on the writer's thread before each batch is written; tests hold
  // the writer there to fill its queue.
  std::function<void()> before_batch;
};

class Writer {
 public:
  explicit Writer(WriterOptions options = {});
  ~Writer();  // writes what is queued, then ends the thread
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues one whole line (its "\n" included) for the file at `path`.
  // False when the queue has no room for it: the line is dropped.
  bool enqueue(std::filesystem::path path, std::string line) noexcept;

  // Waits until every line queued before the call has been written or
  // skipped, or `timeout` has passed; true in the first case.
  bool flush(std::chrono::milliseconds timeout) noexcept;

  // Removes the earlier file of `path`, never while a batch is being
  // written, so that a move aside under way cannot bring it back.
  void remove_earlier(const std::filesystem::path& path) noexcept;

  std::uint64_t dropped() const noexcept;

 private:
  struct Line {
    std::filesystem::path path;
    std::string text;
  };
  void run();
  void write_batch(std::deque<Line>& batch);
  void append(const std::filesystem::path& path, const std::string* const* lines,
              std::size_t count);
  void note_refused(const std::filesystem::path& path, const std::string& why);

  const WriterOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Line> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t enqueued_ = 0;  // lines taken in, ever
  std::uint64_t done_ = 0;      // lines written or skipped, ever
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  // Held while a batch is written; the earlier files change only under it.
  std::mutex file_mutex_;
  // Paths already reported as refused, so each is reported once until a
  // line reaches it again. Only the writer's thread touches it.
  std::set<std::filesystem::path> noted_;
  std::thread thread_;
};

}  // namespace quillfen::debug_log

#endif  // QUILLFEN_SETTINGS_INTERNAL_DEBUG_LOG_WRITER_H
