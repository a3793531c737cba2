#include "gateway/session_roots.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace quillfen {
namespace {

// Claude Code's session ids are UUIDs, and no folder path is longer than
// the system's limit for one.
constexpr std::size_t kMaxSessionIdBytes = 256;
constexpr std::size_t kMaxFolderBytes = 4096;

struct Remembered {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> root_of;
  std::deque<std::string> oldest_first;
};

Remembered& remembered() {
  // Left alive at exit: a connection thread may still be answering a hook
  // call while the process ends.
  static Remembered* sessions = new Remembered();
  return *sessions;
}

}  // namespace

std::string session_project_root(const std::string& session_id, const std::string& cwd) {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes ||
      cwd.size() > kMaxFolderBytes) {
    return cwd;
  }
  Remembered& sessions = remembered();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  auto [it, added] = sessions.root_of.try_emplace(session_id, cwd);
  if (!added) return it->second;
  sessions.oldest_first.push_back(session_id);
  if (sessions.oldest_first.size() > kMaxRememberedSessions) {
    sessions.root_of.erase(sessions.oldest_first.front());
    sessions.oldest_first.pop_front();
  }
  return cwd;
}

}  // namespace quillfen
