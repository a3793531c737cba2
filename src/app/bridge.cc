#include "app/bridge.h"

#include "app/config.h"

namespace quillfen {

void handle_bridge_call(AppContext& app, const std::string& command,
                        const std::string& args_json, CommandReply reply) {
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded()) args = nlohmann::json::object();

  if (command == kAppVersionCall) {
    reply->resolve(nlohmann::json(std::string(kVersion)).dump());
    return;
  }
  if (command == kUpdaterCheckCall || command == kUpdaterInstallCall) {
    // Checking the signed release manifest and installing packages is not
    // built on Linux yet; the settings page shows this text.
    reply->reject(std::string(kUpdatesUnavailable));
    return;
  }
  if (command == kProcessRestartCall) {
    app.restart_requested = true;
    reply->resolve("null");
    app.shell.exit(0);
    return;
  }
  if (command == kProcessExitCall) {
    int code = 0;
    if (auto it = args.find("code"); args.is_object() && it != args.end() && it->is_number_integer()) {
      code = it->get<int>();
    }
    reply->resolve("null");
    app.shell.exit(code);
    return;
  }
  if (!dispatch_command(app, command, args, reply)) {
    reply->reject("command " + command + " not found");
  }
}

}  // namespace quillfen
