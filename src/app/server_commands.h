// The commands that read and change how the agent gateway runs (its port,
// LAN access, start at login, the outcome of the start at launch) and the
// gateway restart that two of them share.
#ifndef QUILLFEN_APP_SERVER_COMMANDS_H
#define QUILLFEN_APP_SERVER_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "base/result.h"

namespace quillfen {

// Stops the running gateway and starts one on `port` with `lan_access`,
// holding the McpServerState lock throughout; on success stores both values
// in the settings and clears the conflict and the start error.
Status reconfigure_mcp_server(AppContext& app, std::uint16_t port, bool lan_access);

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
