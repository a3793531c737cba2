#include "gateway/routes.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <string_view>

#include "core/log_api.h"
#include "core/utf8.h"
#include "gateway/json_limits.h"
#include "gateway/mcp.h"

namespace quillfen {
namespace {

HttpResponse no_content() {
  HttpResponse response;
  response.status = 204;
  response.reason = "No Content";
  response.content_type = "text/plain";
  return response;
}

HttpResponse not_found() { return failure_response(404, "Not Found", "Not found"); }

std::string path_text(const std::filesystem::path& path) {
  return utf8::sanitize(path.string());
}

std::string current_dir_text() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  return error ? std::string() : path_text(dir);
}

using Handler = HttpResponse (*)(const HttpRequest&, const McpServerContext&);

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

// The log API lives in the core and knows nothing of HTTP: these adapters
// hand it the database path and the parsed query or body.
template <ApiReply (*Handler)(const std::filesystem::path&, const QueryMap&)>
HttpResponse with_query(const HttpRequest& request, const McpServerContext& context) {
  return json_response(Handler(context.db_path, request.query));
}

template <ApiReply (*Handler)(const std::filesystem::path&)>
HttpResponse with_path(const HttpRequest&, const McpServerContext& context) {
  return json_response(Handler(context.db_path));
}

template <ApiReply (*Handler)(const std::filesystem::path&, const std::optional<nlohmann::json>&)>
HttpResponse with_body(const HttpRequest& request, const McpServerContext& context) {
  return json_response(Handler(context.db_path, parse_json_body(request.body)));
}

// Searched in order; OPTIONS is answered before the table is looked at.
const std::array kRoutes = {
    Route{"POST", "/log", handle_post_log},
    Route{"POST", "/mcp", handle_mcp_request},
    // HOOK_ROUTE
    Route{"POST", "/logs/archive", with_body<handle_archive_log>},
    Route{"POST", "/logs/restore", with_body<handle_restore_log>},
    Route{"GET", "/info", handle_info},
    Route{"GET", "/logs", with_query<handle_list_logs>},
    Route{"GET", "/health", handle_health},
    Route{"GET", "/logs/agents", with_path<handle_list_agents>},
    Route{"GET", "/logs/metrics", with_query<handle_log_metrics>},
    Route{"GET", "/logs/projects", with_path<handle_list_projects>},
    Route{"GET", "/logs/storage-stats", with_path<handle_storage_stats>},
    Route{"GET", "/logs/cleanup/preview", with_query<handle_cleanup_preview>},
    Route{"DELETE", "/logs", with_body<handle_delete_log>},
    Route{"DELETE", "/logs/cleanup", with_body<handle_cleanup_logs>},
    Route{"DELETE", "/mcp", handle_mcp_session_delete},
};

}  // namespace

std::string trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!utf8::is_white_space(utf8::decode(text, pos))) break;
    begin = pos;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    if (!utf8::is_white_space(utf8::decode(text, pos))) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> project_root_argument(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"project_root", "cwd", "current_dir", "working_directory"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    std::string trimmed = trim_text(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

HttpResponse route_request(HttpRequest request, const McpServerContext& context) {
  if (request.method == "OPTIONS") return no_content();
  for (const Route& route : kRoutes) {
    if (route.method == request.method && route.path == request.path) {
      return route.handler(request, context);
    }
  }
  return not_found();
}

HttpResponse handle_post_log(const HttpRequest& request, const McpServerContext& context) {
  return failure_response(500, "Internal Server Error", "not available");
}

HttpResponse handle_info(const HttpRequest&, const McpServerContext& context) {
  nlohmann::json info = {
      {"debugLogPath", path_text(context.debug_log_path)},
      {"port", context.port},
      {"projectDir", current_dir_text()},
      {"projectRoot", path_text(context.project_root)},
      {"version", kGatewayVersion},
  };
  return json_response(200, "OK", info);
}

HttpResponse handle_health(const HttpRequest&, const McpServerContext& context) {
  std::size_t clients = context.subscribers->size();
  std::size_t sessions = 0;
  {
    std::lock_guard lock(context.sessions->mutex);
    sessions = context.sessions->ids.size();
  }
  nlohmann::json health = {
      {"clients", clients},
      {"debugLogPath", path_text(context.debug_log_path)},
      {"mcpSessions", sessions},
      {"projectRoot", path_text(context.project_root)},
      {"status", "ok"},
      {"version", kGatewayVersion},
  };
  return json_response(200, "OK", health);
}

}  // namespace quillfen
