// The route table of the local server and the handlers that belong to no
// other module: OPTIONS, the 404, GET /info, GET /health and POST /log.
//
// Routes match by exact method and exact path: no trailing-slash folding,
// no decoding, the query never part of it. GET /mcp and GET /events never
// get here; the server's event loop serves them as streams.
#ifndef QUILLFEN_GATEWAY_ROUTES_H
#define QUILLFEN_GATEWAY_ROUTES_H

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {

HttpResponse route_request(HttpRequest request, const McpServerContext& context);

// What kind of request a method and path make, for the server's loop:
// the two streams it serves itself, the reads behind the web UI's pages
// (which get their own share of the workers) and every other call; and
// whether another computer may make it. A peer on the LAN is an agent
// that reports: it may record actions, speak MCP, get an OAuth token and
// ask after the server's health, never read, change or delete what is
// stored.
enum class RouteKind { kCall, kRead, kEventStream, kMcpStream };
struct RouteClass {
  RouteKind kind = RouteKind::kCall;
  bool from_other_computers = false;
};
RouteClass classify_route(std::string_view method, std::string_view path);

// The project root named by a request body or tool arguments: the first of
// project_root, cwd, current_dir, working_directory that is a string not
// blank after trimming, trimmed.
std::optional<std::string> project_root_argument(const nlohmann::json& value);

// The member's text when it is a JSON string; any other type counts as
// absent (also when `value` is not an object).
std::optional<std::string> string_member(const nlohmann::json& value, const char* key);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_ROUTES_H
