/*
 * Turns a complete request into its answer by looking up its exact method and path in a table of
 * plain functions. Small adapters give the log API the store and the parsed input it wants, while
 * other handlers take the request and context directly. A posted log is checked here, passed to
 * record_action and answered from the stored row. Classification is a separate lookup on method
 * and path with its own lists, so a route that agents on other computers need must be entered in
 * both tables.
 */
#include "gateway/routes.h"

#include <array>
#include <string_view>

#include "base/utf8.h"
#include "gateway/hooks.h"
#include "gateway/json_limits.h"
#include "gateway/mcp.h"
#include "gateway/oauth.h"
#include "gateway/record_action.h"
#include "rules/command_risk.h"
#include "settings/debug_log.h"
#include "store/agent_log.h"
#include "store/log_queries.h"

namespace quillfen {
namespace {

// Reported by both GET /info and GET /health.
constexpr const char* kGatewayVersion = "0.9.0";

// The routes answered here rather than by the store or another module.
HttpResponse handle_post_log(const HttpRequest& request, const McpServerContext& context);
// Declared ahead because kRoutes takes their addresses; the unnamed namespace reopened further
// down is the same one, so the definitions there match.
HttpResponse handle_info(const HttpRequest& request, const McpServerContext& context);
HttpResponse handle_health(const HttpRequest& request, const McpServerContext& context);

HttpResponse no_content() {
  HttpResponse response;
  response.status = 204;
  response.reason = "No Content";
  response.content_type = "text/plain";
  return response;
}

HttpResponse not_found() { return failure_response(404, "Not Found", "Not found"); }

// A path may hold bytes that are not UTF-8, and nlohmann::json by default throws when it
// serializes such a string.
std::string path_text(const std::filesystem::path& path) { return utf8::sanitize(path.string()); }

// The error_code overload does not throw when the working directory cannot be read, for instance
// because it was removed; the text is then empty.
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
// hand it the store and the parsed query or body.
template <ApiReply (*Handler)(LogStore&, const QueryMap&)>
HttpResponse with_query(const HttpRequest& request, const McpServerContext& context) {
  return json_response(Handler(*context.store, request.query));
}

// The wrapped function is a template argument, not a run-time value, so each instance is an
// ordinary function whose address fits the table's handler type.
template <HttpResponse (*Handler)(const McpServerContext&)>
HttpResponse context_only(const HttpRequest&, const McpServerContext& context) {
  return Handler(context);
}

template <ApiReply (*Handler)(LogStore&)>
HttpResponse with_store(const HttpRequest&, const McpServerContext& context) {
  return json_response(Handler(*context.store));
}

template <ApiReply (*Handler)(LogStore&, const std::optional<nlohmann::json>&)>
HttpResponse with_body(const HttpRequest& request, const McpServerContext& context) {
  // A body for which the parser gives none is passed on as none, so the log API decides how to
  // answer it.
  return json_response(Handler(*context.store, parse_json_body(request.body)));
}

// A clean-up of every row ("Clear all logs") also removes the debug log's
// earlier file, which names the actions just deleted.
HttpResponse handle_cleanup(const HttpRequest& request, const McpServerContext& context) {
  std::optional<nlohmann::json> body = parse_json_body(request.body);
  // An object without the key, such as {}, counts as a full clean-up. {"older_than_days": 30} does
  // not, nor does a missing or non-object body.
  const bool every_row = body && body->is_object() && !body->contains("older_than_days");
  ApiReply reply = handle_cleanup_logs(*context.store, body);
  // Waits for the 200, so a clean-up that failed leaves the earlier file in place.
  if (every_row && reply.status == 200) remove_earlier_debug_logs(context.debug_log_path);
  return json_response(std::move(reply));
}

// Searched in order; OPTIONS is answered before the table is looked at.
const std::array kRoutes = {
    Route{"POST", "/log", handle_post_log},
    Route{"POST", "/mcp", handle_mcp_request},
    Route{"POST", "/hooks/claude", handle_claude_hook},
    Route{"POST", "/logs/archive", with_body<handle_archive_log>},
    Route{"POST", "/logs/restore", with_body<handle_restore_log>},
    Route{"GET", "/info", handle_info},
    Route{"GET", "/logs", with_query<handle_list_logs>},
    Route{"GET", "/health", handle_health},
    Route{"GET", "/logs/agents", with_store<handle_list_agents>},
    Route{"GET", "/logs/metrics", with_query<handle_log_metrics>},
    Route{"GET", "/logs/projects", with_store<handle_list_projects>},
    Route{"GET", "/logs/storage-stats", with_store<handle_storage_stats>},
    Route{"GET", "/logs/cleanup/preview", with_query<handle_cleanup_preview>},
    Route{"DELETE", "/logs", with_body<handle_delete_log>},
    Route{"DELETE", "/logs/cleanup", handle_cleanup},
    Route{"DELETE", "/mcp", handle_mcp_session_delete},
    Route{"GET", "/.well-known/oauth-authorization-server",
          context_only<oauth_authorization_server_metadata>},
    Route{"GET", "/.well-known/oauth-protected-resource",
          context_only<oauth_protected_resource_metadata>},
    Route{"GET", "/.well-known/oauth-protected-resource/mcp",
          context_only<oauth_protected_resource_metadata>},
    Route{"POST", "/register", handle_oauth_register},
    Route{"GET", "/authorize", handle_oauth_authorize},
    Route{"POST", "/token", handle_oauth_token},
};

}  // namespace

// The keys are tried in order of precedence, and one that is missing, not a string or blank gives
// way to the next: {"project_root": " ", "cwd": " /work "} gives "/work".
std::optional<std::string> project_root_argument(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"project_root", "cwd", "current_dir", "working_directory"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    std::string trimmed(utf8::trim(it->get_ref<const std::string&>()));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

namespace {

struct Reachable {
  std::string_view method;
  std::string_view path;
};

// What a reporting agent on another computer needs.
constexpr Reachable kFromOtherComputers[] = {
    {"POST", "/hooks/claude"},
    {"POST", "/log"},
    {"POST", "/mcp"},
    {"GET", "/mcp"},
    {"DELETE", "/mcp"},
    {"GET", "/health"},
    {"GET", "/.well-known/oauth-authorization-server"},
    {"GET", "/.well-known/oauth-protected-resource"},
    {"GET", "/.well-known/oauth-protected-resource/mcp"},
    {"POST", "/register"},
    {"GET", "/authorize"},
    {"POST", "/token"},
};

// The method matters as much as the path: GET /mcp is a stream, while POST /mcp is a call. GET
// paths outside the list, such as /health or an unknown one, are calls too.
RouteKind kind_of(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/events") return RouteKind::kEventStream;
  if (method == "GET" && path == "/mcp") return RouteKind::kMcpStream;
  if (method != "GET") return RouteKind::kCall;
  static constexpr std::string_view kReads[] = {
      "/logs",        "/logs/metrics",       "/logs/projects",
      "/logs/agents", "/logs/storage-stats", "/logs/cleanup/preview"};
  for (std::string_view read : kReads) {
    if (path == read) return RouteKind::kRead;
  }
  return RouteKind::kCall;
}

}  // namespace

// Does not consult kRoutes, so a path that no handler serves still gets a class, and
// `from_other_computers` then keeps its default.
RouteClass classify_route(std::string_view method, std::string_view path) {
  RouteClass route;
  route.kind = kind_of(method, path);
  for (const Reachable& reachable : kFromOtherComputers) {
    if (reachable.method == method && reachable.path == path) route.from_other_computers = true;
  }
  return route;
}

// Paths are compared whole, so "/logs/" does not match "/logs". A known path with another method,
// such as PUT /log, also ends in 404. The stream routes GET /events and GET /mcp are not in the
// table.
HttpResponse route_request(HttpRequest request, const McpServerContext& context) {
  if (request.method == "OPTIONS") return no_content();
  for (const Route& route : kRoutes) {
    if (route.method == request.method && route.path == request.path) {
      return route.handler(request, context);
    }
  }
  return not_found();
}

// Copies the text and leaves `value` whole, which suits short fields; take_string_member is the
// moving counterpart for long ones.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

// Takes a string member out of the body (moved, not copied: a log text may
// be tens of megabytes); none when it is missing or not a string.
std::optional<std::string> take_string_member(nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  // The key stays in the body with a moved-from string, so each member should be taken just once.
  return std::move(it->get_ref<std::string&>());
}

// The 201 answer with the stored row, written straight from the record.
HttpResponse created_with_row(const AgentLog& row) {
  HttpResponse response;
  response.status = 201;
  response.reason = "Created";
  response.content_type = "application/json";
  // The envelope is assembled as text so that a large row need not be copied into a JSON tree
  // first. Its keys stand in alphabetical order, the order nlohmann::json gives by default.
  response.body = "{\"data\":";
  append_agent_log_value_text(response.body, row);
  response.body += ",\"error\":null,\"success\":true}";
  return response;
}

// The required fields are checked before the long texts are moved out, so a refused request does
// no work on them and stores nothing.
HttpResponse handle_post_log(const HttpRequest& request, const McpServerContext& context) {
  auto invalid = [] { return failure_response(400, "Bad Request", "Invalid log payload"); };
  std::optional<nlohmann::json> body = parse_json_body(request.body);
  if (!body || !body->is_object()) return invalid();
  NewAgentLog action;
  // A missing, non-string or blank name all become the empty string here and share the 400 below.
  action.agent_name = std::string(utf8::trim(string_member(*body, "agent_name").value_or("")));
  if (action.agent_name.empty()) return invalid();
  std::optional<ActionType> action_type =
      parse_action_type(utf8::trim(string_member(*body, "action_type").value_or("")));
  if (!action_type) return invalid();
  action.action_type = *action_type;
  // `root` owns its text, so it outlives the body and can still be read by the assessment below.
  std::optional<std::string> root = project_root_argument(*body);
  if (root) action.project_root = *root;
  // Exactly one of the four texts, as written: any other is ignored.
  std::optional<RiskLevel> stated;
  if (std::optional<std::string> text = string_member(*body, "risk_level")) {
    stated = parse_risk_level(*text);
  }
  action.command = take_string_member(*body, "command");
  action.note = take_string_member(*body, "note");
  action.output = take_string_member(*body, "output");
  body.reset();  // nothing else is read from it

  // record_action calls this before it inserts and returns, so capturing the locals by reference
  // holds. The command must be read through `read`, since `action` has been moved from by then.
  Result<AgentLog> row = record_action(context, std::move(action), [&](const NewAgentLog& read) {
    RiskAssessment assessment;  // safe, with no label, when there is no command
    if (read.command) {
      assessment =
          assess_command_risk(*read.command, root ? WorkspaceRoot(*root) : WorkspaceRoot());
    }
    // A level the client states replaces the computed one; the label of the
    // rule that fired stays, so the row still says what the rules saw.
    if (stated) assessment.risk_level = *stated;
    // With "risk_level": "safe" and a command that fires a rule, the row is stored as safe with
    // that rule's label. A stated level without a command is stored with no label.
    return assessment;
  });
  // The insert failed, so there is no row to show; its error text becomes the message of the 500.
  if (!row.ok()) return failure_response(500, "Internal Server Error", row.error());
  return created_with_row(row.value());
}

HttpResponse handle_info(const HttpRequest&, const McpServerContext& context) {
  // The working directory is looked up anew for each request, whereas the other values come from
  // the context or a constant.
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
    // The session set is shared between threads, so its size is read under its mutex. The inner
    // scope releases the lock before the JSON is built. The client count was taken earlier, so the
    // two numbers may belong to slightly different moments.
    std::lock_guard lock(context.sessions->mutex);
    sessions = context.sessions->ids.size();
  }
  nlohmann::json health = {
      {"clients", clients},      {"debugLogPath", path_text(context.debug_log_path)},
      {"mcpSessions", sessions}, {"projectRoot", path_text(context.project_root)},
      {"status", "ok"},          {"version", kGatewayVersion},
  };
  return json_response(200, "OK", health);
}

}  // namespace

}  // namespace quillfen
