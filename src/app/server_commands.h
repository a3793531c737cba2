// The commands that read and change how the agent gateway runs (its port,
// LAN access, start at login, the outcome of the start at launch). A change
// of the port or of LAN access restarts the gateway under the McpServerState
// lock and stores both values in the settings once it runs again.
#ifndef QUILLFEN_APP_SERVER_COMMANDS_H
#define QUILLFEN_APP_SERVER_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "base/result.h"

namespace quillfen {

std::uint16_t get_mcp_port();
bool check_port_available(std::uint16_t port);
Status restart_mcp_server(AppContext& app, std::uint16_t port);
std::optional<std::uint16_t> get_port_conflict(AppContext& app);
std::optional<std::string> get_startup_error(AppContext& app);
bool get_lan_access();
Result<bool> set_lan_access(AppContext& app, bool enabled);
bool get_always_run_mcp_server();
Result<bool> set_always_run_mcp_server(AppContext& app, bool enabled);

// "http://" + the local address on the default route + ":" + `port`.
Result<std::string> get_local_lan_url(std::uint16_t port);

}  // namespace quillfen

#endif  // QUILLFEN_APP_SERVER_COMMANDS_H
