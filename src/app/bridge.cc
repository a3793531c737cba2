#include "app/bridge.h"

#include <unistd.h>

#include <climits>

#include "app/config.h"
#include "core/json_reader.h"
#include "platform/ui_loop.h"
#include "platform/updater.h"

namespace quillfen {
namespace {

constexpr long kUpdateCheckTimeoutMs = 10000;
constexpr int kMaxArgsDepth = 128;

platform::UpdaterConfig updater_config() {
  return platform::UpdaterConfig{std::string(update_endpoint()), std::string(update_public_key()),
                                 platform::current_platform_key(), std::string(kVersion)};
}

// Download progress reaches the page as window events
// "quillfen-updater-event" whose detail is {event: "Started", data:
// {contentLength}} once, then {event: "Progress", data: {chunkLength}} per
// chunk and {event: "Finished"} at the end.
void tell_page(AppContext& app, const nlohmann::json& detail) {
  const std::string script =
      "window.dispatchEvent(new CustomEvent('quillfen-updater-event', {detail: " +
      detail.dump() + "}));";
  platform::post_to_ui([&app, script] { app.shell.run_script_in_main_window(script); });
}

std::filesystem::path running_executable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::filesystem::path(std::string(path, static_cast<std::size_t>(n)))
               : std::filesystem::path();
}

void check_update(AppContext& app, CommandReply reply) {
  app.services.spawn_blocking([reply] {
    std::string error;
    auto update = platform::check_for_update(updater_config(), kUpdateCheckTimeoutMs, &error);
    if (!error.empty()) {
      reply->reject(error);
    } else if (!update) {
      reply->resolve("null");
    } else {
      reply->resolve(nlohmann::json{{"version", update->version},
                                    {"body", update->body},
                                    {"rawJson", nlohmann::json::parse(update->raw_json, nullptr,
                                                                      false)}}
                         .dump());
    }
  });
}

void install_update(AppContext& app, CommandReply reply) {
  app.services.spawn_blocking([&app, reply] {
    const platform::UpdaterConfig config = updater_config();
    std::string error;
    auto update = platform::check_for_update(config, kUpdateCheckTimeoutMs, &error);
    if (!update) {
      reply->reject(error.empty() ? "No newer release is available." : error);
      return;
    }
    error = platform::download_and_install(
        config, *update, running_executable(), [&app](std::uint64_t chunk, std::uint64_t total) {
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
    tell_page(app, {{"event", "Finished"}});
    reply->resolve("null");
  });
}

}  // namespace

void handle_bridge_call(AppContext& app, const std::string& command,
                        const std::string& args_json, CommandReply reply) {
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
