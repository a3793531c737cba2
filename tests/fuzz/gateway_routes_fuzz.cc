// The gateway's handlers of outside input: the Claude Code hook payload,
// the MCP JSON-RPC messages and POST /log on any body, and the listing's
// query (search terms, filters, paging) on any query text, through the
// route table as the server calls it. The listing reads a store that holds
// a few rows from the start and every row the run's own POST /log calls
// leave. Properties: no storage error comes back for a well-formed
// database (500 is left to a hook call without its command or path, and to
// no other route), every answer head is free of line breaks, and every
// JSON answer is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "gateway/context.h"
#include "gateway/http.h"
#include "gateway/routes.h"
#include "store/log_store.h"

namespace quillfen {
namespace {

std::filesystem::path& data_home() {
  static std::filesystem::path home;
  return home;
}

// One data home for the run, in memory when the system has a folder for
// it, removed when the run ends (a crash leaves it for a look).
const McpServerContext& fuzz_context() {
  static const McpServerContext context = [] {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    char name[] = "quillfen-fuzz-XXXXXX";
    std::string pattern = (base / name).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::filesystem::path home(pattern);
    data_home() = home;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(data_home(), ignored);
    });
    McpServerContext made;
    Result<std::shared_ptr<LogStore>> store = LogStore::open(home / "logs.db");
    if (!store.ok()) std::abort();
    made.store = store.value();
    made.project_root = home / "project";
    made.debug_log_path = home / "mcp_debug.log";
    made.port = 43117;
    // Rows for the listing's searches to find and pass over: texts with
    // wildcards, letters beyond ASCII and pieces shared between rows.
    for (const char* note : {"module_777777::case", "Stra\u00dfe 50% done",
                             "cargo test -- --ignored", "rm -rf /tmp/x_y", "module_5::case"}) {
      HttpRequest row;
      row.method = "POST";
      row.path = "/log";
      row.headers["content-type"] = "application/json";
      row.body =
          nlohmann::json{{"agent_name", "fuzz"}, {"action_type", "note"}, {"note", note}}.dump();
      if (route_request(row, made).status / 100 != 2) std::abort();
    }
    return made;
  }();
  return context;
}

bool has_line_break(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

}  // namespace
}  // namespace quillfen

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  if (size < 1) return 0;
  static const char* const kRoutes[] = {"/hooks/claude", "/mcp", "/log", "/logs"};
  HttpRequest request;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  request.path = kRoutes[data[0] % 4];
  if (request.path == "/logs") {
    request.method = "GET";
    request.query_text = rest;
    parse_query(request);
  } else {
    request.method = "POST";
    request.headers["content-type"] = "application/json";
    request.body = rest;
  }
  const bool hook = request.path == "/hooks/claude";

  const HttpResponse response = route_request(request, fuzz_context());
  FUZZ_CHECK("routes-no-storage-error", response.status != 500 || hook);
  FUZZ_CHECK("routes-head-without-line-breaks",
             !has_line_break(response.reason) && !has_line_break(response.content_type));
  for (const auto& [name, value] : response.extra_headers) {
    FUZZ_CHECK("routes-head-without-line-breaks", !has_line_break(name) && !has_line_break(value));
  }
  if (response.content_type.starts_with("application/json") && !response.body.empty()) {
    FUZZ_CHECK("routes-json-answers-are-json", nlohmann::json::accept(response.body));
  }
  return 0;
}
