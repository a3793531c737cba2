// The state that the listener and every connection thread of one running
// server share. Each connection gets a copy; the paths are copied, the
// collections are shared by pointer, so all copies of one server see the
// same subscribers and sessions, and a restart starts with empty ones.
#ifndef QUILLFEN_GATEWAY_CONTEXT_H
#define QUILLFEN_GATEWAY_CONTEXT_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/events.h"

namespace quillfen {

// MCP session identifiers handed out by initialize.
struct SessionSet {
  std::mutex mutex;
  std::set<std::string> ids;
};

// OAuth codes or clients, by their identifier.
struct OAuthMap {
  std::mutex mutex;
  std::map<std::string, nlohmann::json> entries;
};

struct McpServerContext {
  std::filesystem::path db_path;         // logs.db in the data home folder
  std::filesystem::path project_root;    // handed to the start
  std::filesystem::path debug_log_path;  // mcp_debug.log beside logs.db
  std::shared_ptr<SubscriberList> subscribers = std::make_shared<SubscriberList>();
  std::shared_ptr<SessionSet> sessions = std::make_shared<SessionSet>();
  std::shared_ptr<OAuthMap> oauth_codes = std::make_shared<OAuthMap>();
  std::shared_ptr<OAuthMap> oauth_clients = std::make_shared<OAuthMap>();
  std::uint16_t port = 0;

  // Browser origins whose requests are served; a request carrying any
  // other Origin header is refused, so a web page cannot drive the server.
  std::shared_ptr<const std::vector<std::string>> allowed_origins =
      std::make_shared<const std::vector<std::string>>();
  KeepaliveTiming keepalive;
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_CONTEXT_H
