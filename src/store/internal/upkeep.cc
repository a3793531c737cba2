// The store's upkeep: what a start leaves undone, on a thread of its own.
#include <pthread.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/stop_signal.h"
#include "internal/schema.h"
#include "internal/sqlite.h"
#include "internal/store_parts.h"
#include "settings/debug_log.h"
#include "store/log_store.h"
#include "store/reassess.h"

namespace quillfen {
namespace {

// Each fill's first span of ids; each of its steps then sets the next one.
constexpr std::int64_t kFirstFillSpan = 1000;

void before(const LogUpkeepOptions& options, std::string_view step) {
  if (options.before_step) options.before_step(step);
}

// One of the fills that go in turn: the name before_step is told, its
// step, the span that step sets for the next, and whether it is done.
struct Fill {
  std::string_view name;
  Result<bool> (*step)(sqlite::Connection& connection, std::int64_t& span);
  std::int64_t span = kFirstFillSpan;
  bool done = false;
};

// Takes `fill` one step on, unless it is done. Returns what the upkeep ends
// with (success on a stop, or the step's error), or nothing to go on.
std::optional<Status> take_fill_step(sqlite::Connection& connection,
                                     const LogUpkeepOptions& options, Fill& fill) {
  if (fill.done) return std::nullopt;
  before(options, fill.name);
  if (stop_requested()) return Status{};
  Result<bool> filled = fill.step(connection, fill.span);
  if (!filled.ok()) return fail(filled.error());
  fill.done = filled.value();
  return std::nullopt;
}

Status make_indexes(sqlite::Connection& connection, const LogUpkeepOptions& options,
                    std::initializer_list<LateIndex> indexes) {
  for (LateIndex index : indexes) {
    before(options, late_index_name(index));
    if (stop_requested()) return {};
    if (Status made = make_late_index(connection, index); !made.ok()) return made;
  }
  return {};
}

}  // namespace

Status run_log_upkeep(LogStore& store, const LogUpkeepOptions& options) {
  Result<sqlite::Connection> opened = store.parts().connect();
  if (!opened.ok()) return fail(opened.error());
  sqlite::Connection& connection = opened.value();
  // An index is made while every insert waits for it: its sort gets a
  // helper thread and room to sort in memory. Best effort: without them it
  // is only slower. The file is not mapped (no mmap_size), as no
  // connection of the store maps it: a file cut short under the program
  // would end it with SIGBUS instead of an error.
  (void)connection.exec("PRAGMA threads = 2; PRAGMA cache_size = -65536");
  // The summaries first: every page load reads them, and until they are
  // ready it counts over the table instead. The block counts read the same
  // columns of the same rows: their steps go in turn with the summaries',
  // over ids not far apart, so that a file lacking both is read from the
  // disk about once.
  Fill summaries{"summaries", fill_summaries_step};
  Fill blocks{"blocks", fill_blocks_step};
  while (!summaries.done || !blocks.done) {
    if (std::optional<Status> end = take_fill_step(connection, options, summaries)) return *end;
    if (std::optional<Status> end = take_fill_step(connection, options, blocks)) return *end;
  }
  // The label pass looks only at the rows the unlabelled index holds.
  if (Status made =
          make_indexes(connection, options, {LateIndex::kArchivedAt, LateIndex::kUnlabelled});
      !made.ok() || stop_requested()) {
    return made;
  }
  before(options, "labels");
  if (stop_requested()) return {};
  if (Status labels = reassess_stored_logs(store, options.root); !labels.ok()) return labels;
  return make_indexes(connection, options, {LateIndex::kFoldedAgent, LateIndex::kListing});
}

struct LogUpkeep::Running {
  StopSignal stop;
  std::thread thread;
  mutable std::mutex mutex;
  bool finished = false;
  Status outcome;
};

Result<std::unique_ptr<LogUpkeep>> LogUpkeep::start(LogStore& store, LogUpkeepOptions options) {
  std::unique_ptr<LogUpkeep> upkeep(new LogUpkeep());
  upkeep->running_ = std::make_unique<Running>();
  Running* running = upkeep->running_.get();
  {
    // A file that has all of it leaves only the label pass, which its
    // index makes a look at nothing, normally: done here, it holds no
    // thread and no connection once the caller goes on.
    Result<sqlite::Connection> connection = store.parts().connect();
    if (!connection.ok()) return fail(connection.error());
    Result<bool> complete = schema_complete(connection.value());
    if (!complete.ok()) return fail(complete.error());
    if (complete.value()) {
      Status outcome = run_log_upkeep(store, options);
      if (!outcome.ok() && !options.debug_log_path.empty()) {
        write_debug_log(options.debug_log_path, "Log upkeep stopped by an error",
                        {{"error", outcome.error()}});
      }
      running->finished = true;
      running->outcome = std::move(outcome);
      return upkeep;
    }
  }
  try {
    running->thread = std::thread([running, &store, options = std::move(options)] {
      pthread_setname_np(pthread_self(), "qf-store-upkeep");
      Status outcome;
      {
        // Every statement of the upkeep, the label pass's included, ends
        // within a few milliseconds of a stop.
        StopScope scope(&running->stop);
        outcome = run_log_upkeep(store, options);
        if (running->stop.raised()) outcome = {};
      }
      if (!outcome.ok() && !options.debug_log_path.empty()) {
        // The answers stay right without what is left; the next start
        // takes it up again.
        write_debug_log(options.debug_log_path, "Log upkeep stopped by an error",
                        {{"error", outcome.error()}});
      }
      std::lock_guard lock(running->mutex);
      running->finished = true;
      running->outcome = std::move(outcome);
    });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return upkeep;
}

LogUpkeep::~LogUpkeep() { stop(); }

void LogUpkeep::stop() {
  if (!running_ || !running_->thread.joinable()) return;
  running_->stop.raise();
  running_->thread.join();
}

bool LogUpkeep::finished() const {
  std::lock_guard lock(running_->mutex);
  return running_->finished;
}

Status LogUpkeep::outcome() const {
  std::lock_guard lock(running_->mutex);
  return running_->outcome;
}

}  // namespace quillfen
