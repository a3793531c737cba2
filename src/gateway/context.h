// The state that the poller and the workers of one running server share
// with every request handler. The paths are copied, the collections are
// shared by pointer, so all copies of one server see the same subscribers
// and sessions, and a restart starts with empty ones.
#ifndef QUILLFEN_GATEWAY_CONTEXT_H
#define QUILLFEN_GATEWAY_CONTEXT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/events.h"
#include "store/log_store.h"

namespace quillfen {

// Identifiers kept in the order they came, at most `max`: past it the
// oldest is forgotten. An identifier erased early keeps its turn in the
// order, which bounds that as well.
class RecentIds {
 public:
  explicit RecentIds(std::size_t max) : max_(max) {}
  void insert(const std::string& id) {
    while (!order_.empty() && order_.size() >= max_) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    if (max_ == 0 || !ids_.insert(id).second) return;
    order_.push_back(id);
  }
  void erase(const std::string& id) { ids_.erase(id); }
  std::size_t size() const { return ids_.size(); }
  bool contains(const std::string& id) const { return ids_.count(id) != 0; }

 private:
  std::size_t max_;
  std::set<std::string> ids_;
  std::deque<std::string> order_;
};

// Sessions are never checked, and nothing but /health's count and DELETE
// read them; a client that initializes without end must not grow the
// server without end.
inline constexpr std::size_t kMaxMcpSessions = 4096;

// MCP session identifiers handed out by initialize.
struct SessionSet {
  std::mutex mutex;
  RecentIds ids{kMaxMcpSessions};
};

// OAuth codes or clients, by their identifier. Any web page can make a
// browser call /authorize, so what is kept is bounded: at most
// `max_entries`, each for at most `life` when one is given; the oldest go
// first.
struct OAuthMap {
  using Clock = std::chrono::steady_clock;

  OAuthMap(std::size_t max_entries, std::optional<std::chrono::seconds> life)
      : max_entries(max_entries), life(life) {}

  // Keeps `value` under `id` (a new identifier), forgetting what expired
  // and, past the bound, the oldest entries.
  void remember(const std::string& id, nlohmann::json value, Clock::time_point now);
  // Forgets `id`; an unknown one changes nothing.
  void forget(const std::string& id);

  const std::size_t max_entries;
  const std::optional<std::chrono::seconds> life;
  std::mutex mutex;
  std::map<std::string, nlohmann::json> entries;
  // Identifiers in the order they were kept; an entry forgotten early
  // stays here until its turn comes, so this bounds `entries` as well.
  std::deque<std::pair<std::string, Clock::time_point>> order;
};

inline constexpr std::size_t kMaxOAuthClients = 256;
inline constexpr std::size_t kMaxOAuthCodes = 256;
// A code is exchanged within moments of its redirect; registrations have
// no life of their own.
inline constexpr std::chrono::seconds kOAuthCodeLife = std::chrono::minutes(5);

struct McpServerContext {
  std::shared_ptr<LogStore> store;       // logs.db in the data home folder
  std::filesystem::path project_root;    // handed to the start
  std::filesystem::path debug_log_path;  // mcp_debug.log beside logs.db
  std::shared_ptr<SubscriberList> subscribers = std::make_shared<SubscriberList>();
  std::shared_ptr<SessionSet> sessions = std::make_shared<SessionSet>();
  std::shared_ptr<OAuthMap> oauth_codes =
      std::make_shared<OAuthMap>(kMaxOAuthCodes, kOAuthCodeLife);
  std::shared_ptr<OAuthMap> oauth_clients =
      std::make_shared<OAuthMap>(kMaxOAuthClients, std::nullopt);
  std::uint16_t port = 0;

  // Browser origins whose requests are served; a request carrying any
  // other Origin header is refused, so a web page cannot drive the server.
  std::shared_ptr<const std::vector<std::string>> allowed_origins =
      std::make_shared<const std::vector<std::string>>();
  // With LAN access on, the names of this machine that another computer
  // may give in its Host header, besides IP literals and localhost.
  std::shared_ptr<const std::vector<std::string>> own_host_names =
      std::make_shared<const std::vector<std::string>>();
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_CONTEXT_H
