// One call of the web UI's invoke bridge: the shell's own operations (the
// app version, the updater, the process restart and exit), then the
// program's commands; any other name is refused with "command NAME not
// found".
//
// The updater's check answers null or {version, body, rawJson}; its install
// downloads the release that the latest check found (never another one the
// manifest may name by then), verifies it and puts it in place of the
// program's file (restart with shell:process_restart), reporting progress
// as window events "quillfen-updater-event".
#ifndef QUILLFEN_APP_BRIDGE_H
#define QUILLFEN_APP_BRIDGE_H

#include <string>
#include <string_view>

#include "app/app_context.h"
#include "app/commands.h"

namespace quillfen {

// `args_json` is the arguments' JSON text; an unreadable text reads as no
// arguments.
void handle_bridge_call(AppContext& app, const std::string& command, const std::string& args_json,
                        CommandReply reply);

}  // namespace quillfen

#endif  // QUILLFEN_APP_BRIDGE_H
