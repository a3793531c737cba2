#include "internal/file_claims.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quillfen {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a listing on the old file to finish; a caller still
// waiting then fails instead of opening the new file beside the old one.
constexpr auto kLongestWait = std::chrono::seconds(10);

constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm"};

struct Claimed {
  FileIdentity file;  // the file claimed last
  int connections = 0;
  FileIdentity companions[2];  // seen beside it, in kCompanionSuffixes' order
};

// With no connection left on the file last claimed at `path`, which the
// path no longer names: its companions go before another file is opened.
void remove_stale_companions(const std::filesystem::path& path, Claimed& claimed) {
  for (std::size_t i = 0; i < std::size(kCompanionSuffixes); ++i) {
    const std::filesystem::path companion = path.string() + kCompanionSuffixes[i];
    if (file_identity(companion).same_file(claimed.companions[i])) {
      std::error_code ignored;
      std::filesystem::remove(companion, ignored);
    }
    claimed.companions[i] = FileIdentity{};
  }
}

struct Registry {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::filesystem::path, Claimed> paths;
  std::vector<std::weak_ptr<LetGoRegistration::Entry>> listeners;
};

Registry& registry() {
  static Registry* const instance = new Registry;  // outlives every connection
  return *instance;
}

}  // namespace

struct LetGoRegistration::Entry {
  std::mutex mutex;  // held while the listener runs, and while it is removed
  std::function<void(const std::filesystem::path&)> let_go;
};

LetGoRegistration::~LetGoRegistration() {
  if (!entry_) return;
  std::lock_guard lock(entry_->mutex);
  entry_->let_go = nullptr;
}

LetGoRegistration on_file_replaced(std::function<void(const std::filesystem::path&)> let_go) {
  auto entry = std::make_shared<LetGoRegistration::Entry>();
  entry->let_go = std::move(let_go);
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  std::erase_if(known.listeners, [](const auto& weak) { return weak.expired(); });
  known.listeners.push_back(entry);
  return LetGoRegistration(std::move(entry));
}

std::filesystem::path claim_key(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path key = std::filesystem::absolute(path, ignored).lexically_normal();
  return key.empty() ? path : key;
}

FileClaim::FileClaim(FileClaim&& other) noexcept
    : key_(std::move(other.key_)), file_(std::exchange(other.file_, FileIdentity{})) {}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    file_ = std::exchange(other.file_, FileIdentity{});
  }
  return *this;
}

FileClaim::~FileClaim() { release(); }

void FileClaim::release() noexcept {
  if (!file_.exists) return;
  file_ = FileIdentity{};
  Registry& known = registry();
  {
    std::lock_guard lock(known.mutex);
    auto it = known.paths.find(key_);
    if (it != known.paths.end()) --it->second.connections;
  }
  known.released.notify_all();
}

void note_companions(const std::filesystem::path& path) {
  const std::filesystem::path key = claim_key(path);
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  auto it = known.paths.find(key);
  if (it == known.paths.end() || it->second.connections == 0) return;
  if (!file_identity(path).same_file(it->second.file)) return;
  for (std::size_t i = 0; i < std::size(kCompanionSuffixes); ++i) {
    const FileIdentity seen = file_identity(path.string() + kCompanionSuffixes[i]);
    if (seen.exists) it->second.companions[i] = seen;
  }
}

Result<FileClaim> claim_file(const std::filesystem::path& path) {
  std::filesystem::path key = claim_key(path);
  Registry& known = registry();
  const Clock::time_point deadline = Clock::now() + kLongestWait;
  std::unique_lock lock(known.mutex);
  for (;;) {
    const FileIdentity now = file_identity(path);
    if (!now.exists) return FileClaim();
    Claimed& claimed = known.paths[key];
    if (claimed.connections == 0 || claimed.file.same_file(now)) {
      if (claimed.connections == 0 && claimed.file.exists && !claimed.file.same_file(now)) {
        remove_stale_companions(path, claimed);
      }
      claimed.file = now;
      ++claimed.connections;
      return FileClaim(std::move(key), now);
    }
    if (Clock::now() >= deadline) {
      return fail(
          "the database file was replaced while connections to the one it replaced "
          "stayed open");
    }
    // Asked outside the lock: a holder lets go by closing connections,
    // which releases their claims.
    std::vector<std::shared_ptr<LetGoRegistration::Entry>> listeners;
    for (const auto& weak : known.listeners) {
      if (auto listener = weak.lock()) listeners.push_back(std::move(listener));
    }
    lock.unlock();
    for (const auto& listener : listeners) {
      std::lock_guard running(listener->mutex);
      if (listener->let_go) listener->let_go(key);
    }
    lock.lock();
    // Woken by a release, or after a while to ask again (a holder may have
    // opened a connection of its own meanwhile) and to notice a path that
    // names the old file again.
    known.released.wait_until(lock,
                              std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
  }
}

}  // namespace quillfen
