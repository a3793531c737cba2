#include "app/bridge.h"

#include "app/config.h"
#include "json/json_reader.h"
#include "platform/ui_loop.h"
#include "platform/updater.h"

namespace quillfen {
namespace {

// The shell's own operations, reachable under these names.
constexpr std::string_view kAppVersionCall = "shell:app_version";
constexpr std::string_view kUpdaterCheckCall = "shell:updater_check";
constexpr std::string_view kUpdaterInstallCall = "shell:updater_download_and_install";
constexpr std::string_view kProcessRestartCall = "shell:process_restart";
constexpr std::string_view kProcessExitCall = "shell:process_exit";

constexpr long kUpdateCheckTimeoutMs = 10000;
constexpr int kMaxArgsDepth = 128;

// Download progress reaches the page as window events
// "quillfen-updater-event" whose detail is {event: "Started", data:
// {contentLength}} once, then {event: "Progress", data: {chunkLength}} per
// chunk and {event: "Finished"} at the end.
void tell_page(AppContext& app, const nlohmann::json& detail) {
  const std::string script =
      "window.dispatchEvent(new CustomEvent('quillfen-updater-event', {detail: " + detail.dump() +
      "}));";
  platform::post_to_ui([&app, script] { app.shell.run_script_in_main_window(script); });
}

// The check's answer is kept: it is what the page shows, and so what an
// install installs.
void check_update(AppContext& app, CommandReply reply) {
  app.services.spawn_blocking([&app, reply] {
    std::string error;
    auto update = platform::check_for_update(app.services.updater, kUpdateCheckTimeoutMs, &error);
    app.found_update.set(error.empty() ? update : std::nullopt);
    if (!error.empty()) {
      reply->reject(error);
    } else if (!update) {
      reply->resolve("null");
    } else {
      reply->resolve(
          nlohmann::json{{"version", update->version},
                         {"body", update->body},
                         {"rawJson", nlohmann::json::parse(update->raw_json, nullptr, false)}}
              .dump());
    }
  });
}

void install_update(AppContext& app, CommandReply reply) {
  app.services.spawn_blocking([&app, reply] {
    // No new check: the manifest may name another release by now, and the
    // user agreed to the one shown.
    std::optional<platform::AvailableUpdate> update = app.found_update.get();
    if (!update) {
      reply->reject("No update has been found to install; check for updates first.");
      return;
    }
    if (app.program_path.empty()) {
      reply->reject("Update install failed: the program's own file is not known");
      return;
    }
    std::string error = platform::download_and_install(
        app.services.updater, *update, app.program_path,
        [&app](std::uint64_t chunk, std::uint64_t total) {
          if (chunk == 0) {
            tell_page(app, {{"event", "Started"}, {"data", {{"contentLength", total}}}});
          } else {
            tell_page(app, {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
          }
        });
    if (!error.empty()) {
      reply->reject(error);
      return;
    }
    app.found_update.set(std::nullopt);
    tell_page(app, {{"event", "Finished"}});
    reply->resolve("null");
  });
}

}  // namespace

void handle_bridge_call(AppContext& app, const std::string& command, const std::string& args_json,
                        CommandReply reply) {
  // Members given twice stay visible to the decoders, which refuse them.
  std::optional<nlohmann::json> read = read_json_marking_repeats(args_json, kMaxArgsDepth, nullptr);
  nlohmann::json args = read ? std::move(*read) : nlohmann::json::object();

  if (command == kAppVersionCall) {
    reply->resolve(nlohmann::json(std::string(kVersion)).dump());
    return;
  }
  if (command == kUpdaterCheckCall) {
    check_update(app, reply);
    return;
  }
  if (command == kUpdaterInstallCall) {
    install_update(app, reply);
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
    if (auto it = args.find("code");
        args.is_object() && it != args.end() && it->is_number_integer()) {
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
