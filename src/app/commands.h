// The invoke handler: the web UI's calls of the program's 26 commands. Each
// call's arguments are decoded by key before its body runs; the body runs at
// once on the UI thread or as a task on the async runtime; every handled call
// is answered exactly once, with the body's JSON value or its error text.
#ifndef QUILLFEN_APP_COMMANDS_H
#define QUILLFEN_APP_COMMANDS_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "platform/web_window.h"

namespace quillfen {

using CommandReply = std::shared_ptr<platform::BridgeCall>;

// False for a name that is not one of the commands (compared exactly); the
// call is then not answered here.
bool dispatch_command(AppContext& app, const std::string& name, const nlohmann::json& args,
                      CommandReply reply);

// The commands' names, in the order of the dispatcher's table.
const std::vector<std::string_view>& command_names();

}  // namespace quillfen

#endif  // QUILLFEN_APP_COMMANDS_H
