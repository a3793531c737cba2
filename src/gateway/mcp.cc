/*
 * Turns one HTTP request body into one JSON-RPC answer. The body is parsed, messages without an id
 * are acknowledged with no work done, and the rest are dispatched on their method name, with tool
 * calls handed to call_mcp_tool. Results and errors both go out through two small builders that
 * echo the request's id. The state kept between requests is the set of session ids in the context,
 * guarded by its mutex: initialize adds an id and the session delete removes it.
 */
#include "gateway/mcp.h"

#include "base/ids.h"
#include "gateway/json_limits.h"
#include "gateway/mcp_tools.h"

namespace quillfen {
namespace {

// Protocol versions accepted by initialize, newest first; the first is the
// default.
constexpr std::string_view kMcpProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                     "2024-11-05", "2024-10-07"};

// {"id", "jsonrpc": "2.0", "result"} as a 200 answer; an absent id is null.
HttpResponse jsonrpc_result_response(
    const std::optional<nlohmann::json>& id, const nlohmann::json& result,
    std::vector<std::pair<std::string, std::string>> extra_headers = {}) {
  nlohmann::json answer = {{"id", id.value_or(nullptr)}, {"jsonrpc", "2.0"}, {"result", result}};
  HttpResponse response = json_response(200, "OK", answer);
  response.extra_headers = std::move(extra_headers);
  return response;
}

// {"error": {code, message}, "id", "jsonrpc": "2.0"} as a 200 answer.
HttpResponse jsonrpc_error_response(const std::optional<nlohmann::json>& id, std::int64_t code,
                                    std::string_view message) {
  nlohmann::json answer = {
      {"error", {{"code", code}, {"message", std::string(message)}}},
      {"id", id.value_or(nullptr)},
      {"jsonrpc", "2.0"},
  };
  return json_response(200, "OK", answer);
}

// Echoes the client's version when it is in the list, otherwise offers the newest. A request for
// "2025-03-26" gets that back; an unlisted "2023-01-01", a number or a missing field gets
// "2025-11-25".
std::string chosen_protocol_version(const nlohmann::json& message) {
  static const nlohmann::json::json_pointer kPointer("/params/protocolVersion");
  if (message.contains(kPointer)) {
    const nlohmann::json& value = message.at(kPointer);
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      for (std::string_view version : kMcpProtocolVersions) {
        if (text == version) return text;
      }
    }
  }
  return std::string(kMcpProtocolVersions[0]);
}

HttpResponse initialize(const McpServerContext& context, const nlohmann::json& message,
                        const nlohmann::json& id) {
  std::string session = next_prefixed_id("session");
  {
    // The lock covers just the insert, so building the answer does not hold up other requests that
    // use the session set.
    std::lock_guard lock(context.sessions->mutex);
    context.sessions->ids.insert(session);
  }
  std::string version = chosen_protocol_version(message);
  nlohmann::json result = {
      {"capabilities", {{"tools", {{"listChanged", true}}}}},
      {"protocolVersion", version},
      {"serverInfo", {{"name", "Quillfen"}, {"version", "0.9.0"}}},
  };
  return jsonrpc_result_response(id, result,
                                 {{"mcp-session-id", session}, {"mcp-protocol-version", version}});
}

}  // namespace

HttpResponse handle_mcp_request(const HttpRequest& request, const McpServerContext& context) {
  std::optional<nlohmann::json> message = parse_json_body(request.body);
  if (!message) return jsonrpc_error_response(std::nullopt, -32700, "Parse error");
  // The test is for the key, not its value: {"id": null} goes on and is answered, while an object
  // without the key, or an array, gets a bare 202.
  if (!message->is_object() || !message->contains("id")) {
    HttpResponse accepted;
    accepted.status = 202;
    accepted.reason = "Accepted";
    accepted.content_type = "text/plain";
    return accepted;
  }
  const nlohmann::json& id = (*message)["id"];
  auto method_it = message->find("method");
  // A missing or non-string method becomes the empty string, which matches no branch and ends in
  // "Method not found".
  std::string method =
      method_it != message->end() && method_it->is_string() ? method_it->get<std::string>() : "";

  if (method == "ping") return jsonrpc_result_response(id, nlohmann::json::object());
  if (method == "initialize") return initialize(context, *message, id);
  if (method == "tools/list") {
    return jsonrpc_result_response(id, {{"tools", mcp_tools_list()}});
  }
  if (method == "tools/call") {
    auto params_it = message->find("params");
    // A null that outlives the call, so params has something to refer to when the field is absent.
    // Both arms of the conditional are lvalues, which is what lets the reference bind without a
    // copy.
    static const nlohmann::json kNoParams;
    // Read in place: the arguments may carry a text of many megabytes.
    const nlohmann::json& params = params_it == message->end() ? kNoParams : *params_it;
    McpToolOutcome outcome = call_mcp_tool(context, params);
    if (auto* error = std::get_if<McpToolError>(&outcome)) {
      return jsonrpc_error_response(id, error->code, error->message);
    }
    return jsonrpc_result_response(id, std::get<nlohmann::json>(outcome));
  }
  return jsonrpc_error_response(id, -32601, "Method not found");
}

HttpResponse handle_mcp_session_delete(const HttpRequest& request,
                                       const McpServerContext& context) {
  // Erasing an id that is not in the set does nothing, so repeating a delete, or sending it
  // without the header, gives the same 204.
  if (const std::string* session = request.header("mcp-session-id")) {
    std::lock_guard lock(context.sessions->mutex);
    context.sessions->ids.erase(*session);
  }
  HttpResponse response;
  response.status = 204;
  response.reason = "No Content";
  response.content_type = "text/plain";
  return response;
}

}  // namespace quillfen
