/*
 * Finds the handler for a command name in one static table and runs it. A handler decodes its
 * arguments with QF_ARG, calls the command's body and hands the outcome to an answer helper, which
 * resolves the call with JSON text or rejects it with the error. Handlers run on the calling
 * thread unless they wrap their work in `as_task`, which passes it to the services' spawn
 * functions and lets it answer later through the shared reply. A standard exception that escapes
 * becomes a rejection either way: `dispatch_command` catches it on the calling thread, `as_task`
 * inside the task.
 */
#include "app/commands.h"

#include <exception>
#include <functional>
#include <unordered_map>

#include "agents/claude_setup.h"
#include "agents/codex_setup.h"
#include "app/analysis_commands.h"
#include "app/command_args.h"
#include "app/external_url.h"
#include "app/server_commands.h"
#include "app/tray_and_window.h"

namespace quillfen {
namespace {

using nlohmann::json;

// Compact output on one line. With the `replace` handler, bytes that are not valid UTF-8 become
// U+FFFD; the default handler would throw, and the page would get an error in place of the value.
std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Handlers wrap plain values in `json(...)` to reach this overload; the other two take a Result or
// a Status and choose between resolve and reject.
void answer(const CommandReply& reply, const json& value) { reply->resolve(to_json_text(value)); }

template <class T>
void answer(const CommandReply& reply, const Result<T>& result) {
  if (result.ok()) {
    // The value is encoded as JSON here, so a string result arrives at the page as a quoted JSON
    // string.
    answer(reply, json(result.value()));
  } else {
    reply->reject(result.error());
  }
}

void answer(const CommandReply& reply, const Status& status) {
  if (status.ok()) {
    // Success without a value is still answered, as null, so that the call does not stay open.
    answer(reply, json(nullptr));
  } else {
    reply->reject(status.error());
  }
}

// Answers a JSON text made by the body itself.
void answer_text(const CommandReply& reply, const Result<std::string>& result) {
  if (result.ok()) {
    // Sent as it stands. The same Result given to `answer` would be encoded a second time, and the
    // page would get a string holding {"a":1} rather than the object.
    reply->resolve(result.value());
  } else {
    reply->reject(result.error());
  }
}

template <class T>
json optional_json(const std::optional<T>& value) {
  // Nothing becomes JSON null, which tells the page that there is no conflict or no error to show.
  return value ? json(*value) : json(nullptr);
}

// Decodes one argument; on failure answers the argument error and gives
// nothing, so the body does not run.
#define QF_ARG(var, expr)                \
  auto var##_result = (expr);            \
  if (!var##_result.ok()) {              \
    reply->reject(var##_result.error()); \
    return;                              \
  }                                      \
  auto var = std::move(var##_result).value()

using Handler = std::function<void(AppContext&, const json&, CommandReply)>;

// Runs `work` as a task on the async runtime (decoding included), answering
// an escaped failure rather than leaving the call open.
void as_task(AppContext& app, const json& args, CommandReply reply, Handler work, bool blocking) {
  // The two Claude Code commands ask for the blocking variant; `analyze_log` and
  // `get_api_usage_summary` use the plain one.
  auto& spawn = blocking ? app.services.spawn_blocking : app.services.spawn;
  // `args` and `reply` are captured by copy because the task may run after the bridge call has
  // returned and its local arguments are gone. `app` is captured by reference, so the context must
  // outlive every task spawned here.
  spawn([&app, args, reply, work = std::move(work)] {
    // The `try` in `dispatch_command` covers only the spawning, so the task needs its own.
    try {
      work(app, args, reply);
    } catch (const std::exception& e) {
      reply->reject(e.what());
    }
  });
}

// Built on first use and not changed afterwards. The lookup map in `dispatch_command` keeps
// pointers to these handlers, so the vector must not grow or be reordered once built. The names
// are views of string literals.
const std::vector<std::pair<std::string_view, Handler>>& table() {
  static const std::vector<std::pair<std::string_view, Handler>> commands = {
      {"analyze_log",
       [](AppContext& app, const json& args, CommandReply reply) {
         // The inner lambda captures nothing and takes its own `app`, `args` and `reply`:
         // `as_task` passes it the task's copies. Capturing the outer `args` by reference would
         // leave it dangling.
         as_task(
             app, args, reply,
             [](AppContext& app, const json& args, CommandReply reply) {
               QF_ARG(request, analyze_log_request_arg("analyze_log", args, "request"));
               answer_text(reply, run_analyze_log(request, app.services.analysis));
             },
             false);
       }},
      {"get_mcp_port",
       [](AppContext&, const json&, CommandReply reply) { answer(reply, json(get_mcp_port())); }},
      {"get_lan_access",
       [](AppContext&, const json&, CommandReply reply) { answer(reply, json(get_lan_access())); }},
      {"set_lan_access",
       [](AppContext& app, const json& args, CommandReply reply) {
         // QF_ARG expands to several statements and also declares `enabled_result`, so it needs a
         // braced scope, and a name can be used only once in that scope.
         QF_ARG(enabled, bool_arg("set_lan_access", args, "enabled"));
         answer(reply, set_lan_access(app, enabled));
       }},
      {"set_app_locale",
       [](AppContext& app, const json& args, CommandReply reply) {
         QF_ARG(locale, text_arg("set_app_locale", args, "locale"));
         answer(reply, set_app_locale(app, locale));
       }},
      {"get_port_conflict",
       [](AppContext& app, const json&, CommandReply reply) {
         answer(reply, optional_json(get_port_conflict(app)));
       }},
      {"get_startup_error",
       [](AppContext& app, const json&, CommandReply reply) {
         answer(reply, optional_json(get_startup_error(app)));
       }},
      {"get_local_lan_url",
       [](AppContext&, const json& args, CommandReply reply) {
         QF_ARG(port, port_arg("get_local_lan_url", args, "port"));
         answer(reply, get_local_lan_url(port));
       }},
      {"open_external_url",
       [](AppContext& app, const json& args, CommandReply reply) {
         QF_ARG(url, text_arg("open_external_url", args, "url"));
         answer(reply, open_external_url(url, app.services.launch_url));
       }},
      {"restart_mcp_server",
       [](AppContext& app, const json& args, CommandReply reply) {
         QF_ARG(port, port_arg("restart_mcp_server", args, "port"));
         answer(reply, restart_mcp_server(app, port));
       }},
      {"load_byok_settings",
       [](AppContext& app, const json&, CommandReply reply) {
         answer_text(reply, run_load_byok_settings(app.services.analysis));
       }},
      {"save_byok_settings",
       [](AppContext& app, const json& args, CommandReply reply) {
         // Both arguments are decoded before the save runs, so malformed `apiKeys` refuse the call
         // with nothing stored, even if `settings` were good.
         QF_ARG(settings, byok_settings_arg("save_byok_settings", args, "settings"));
         QF_ARG(keys, byok_api_keys_arg("save_byok_settings", args, "apiKeys"));
         answer_text(reply, run_save_byok_settings(settings, keys, app.services.analysis));
       }},
      {"clear_byok_settings",
       [](AppContext& app, const json&, CommandReply reply) {
         answer_text(reply, run_clear_byok_settings(app.services.analysis));
       }},
      {"check_port_available",
       [](AppContext&, const json& args, CommandReply reply) {
         QF_ARG(port, port_arg("check_port_available", args, "port"));
         answer(reply, json(check_port_available(port)));
       }},
      {"open_windows_firewall",
       [](AppContext& app, const json& args, CommandReply reply) {
         QF_ARG(port, port_arg("open_windows_firewall", args, "port"));
         // Since the port has been decoded to 16 bits, the second argument is plain decimal
         // digits: port 8080 gives {"--quillfen-firewall-open", "8080"}.
         answer(reply, app.services.run_elevated_firewall_helper(
                           {"--quillfen-firewall-open", std::to_string(port)}));
       }},
      {"get_api_usage_summary",
       [](AppContext& app, const json& args, CommandReply reply) {
         as_task(
             app, args, reply,
             [](AppContext& app, const json&, CommandReply reply) {
               answer_text(reply, run_get_api_usage_summary(app.services.analysis));
             },
             false);
       }},
      {"setup_codex_connection",
       [](AppContext&, const json& args, CommandReply reply) {
         QF_ARG(port, port_arg("setup_codex_connection", args, "port"));
         QF_ARG(rules, text_arg("setup_codex_connection", args, "loggingRules"));
         auto result = setup_codex_connection(port, rules);
         // Rejects and leaves in one statement; going on would ask a failed result for its value.
         if (!result.ok()) return reply->reject(result.error());
         reply->resolve(to_json(result.value()).dump());
       }},
      {"close_windows_firewall",
       [](AppContext& app, const json&, CommandReply reply) {
         // Unlike opening, closing takes no port, so the call's arguments are not looked at.
         answer(reply, app.services.run_elevated_firewall_helper({"--quillfen-firewall-close"}));
       }},
      {"setup_claude_connection",
       [](AppContext& app, const json& args, CommandReply reply) {
         as_task(
             app, args, reply,
             [](AppContext&, const json& args, CommandReply reply) {
               QF_ARG(port, port_arg("setup_claude_connection", args, "port"));
               QF_ARG(rules, text_arg("setup_claude_connection", args, "loggingRules"));
               // This inner `try` only puts context before the message; without it `as_task` would
               // answer with the bare exception text. Decoding stays outside, so argument errors
               // keep their own wording.
               try {
                 auto result = run_claude_setup(port, rules);
                 if (!result.ok()) return reply->reject(result.error());
                 reply->resolve(to_json(result.value()).dump());
               } catch (const std::exception& e) {
                 reply->reject(std::string("Failed to run Claude Code setup: ") + e.what());
               }
             },
             true);
       }},
      {"get_always_run_mcp_server",
       [](AppContext&, const json&, CommandReply reply) {
         answer(reply, json(get_always_run_mcp_server()));
       }},
      {"set_always_run_mcp_server",
       [](AppContext& app, const json& args, CommandReply reply) {
         QF_ARG(enabled, bool_arg("set_always_run_mcp_server", args, "enabled"));
         answer(reply, set_always_run_mcp_server(app, enabled));
       }},
      {"load_exchange_rate_settings",
       [](AppContext& app, const json&, CommandReply reply) {
         answer_text(reply, run_load_exchange_rate_settings(app.services.analysis));
       }},
      {"save_exchange_rate_settings",
       [](AppContext& app, const json& args, CommandReply reply) {
         QF_ARG(request,
                exchange_rate_save_request_arg("save_exchange_rate_settings", args, "request"));
         answer_text(reply, run_save_exchange_rate_settings(request, app.services.analysis));
       }},
      {"check_codex_connection_setup",
       [](AppContext&, const json& args, CommandReply reply) {
         QF_ARG(port, port_arg("check_codex_connection_setup", args, "port"));
         QF_ARG(rules, text_arg("check_codex_connection_setup", args, "loggingRules"));
         // Takes the same two arguments as `setup_codex_connection`, so the page can check with
         // exactly the port and rules it would set up.
         auto status = check_codex_connection_setup(port, rules);
         if (!status.ok()) return reply->reject(status.error());
         reply->resolve(to_json(status.value()).dump());
       }},
      {"get_windows_firewall_enabled",
       [](AppContext& app, const json& args, CommandReply reply) {
         // Decoded although unused: a call with a missing or out-of-range port is still refused.
         QF_ARG(port, port_arg("get_windows_firewall_enabled", args, "port"));
         (void)port;  // only the rule's name and state count
         answer(reply, app.services.firewall_rule_in_force());
       }},
      {"check_claude_connection_setup",
       [](AppContext& app, const json& args, CommandReply reply) {
         as_task(
             app, args, reply,
             [](AppContext&, const json& args, CommandReply reply) {
               QF_ARG(port, port_arg("check_claude_connection_setup", args, "port"));
               QF_ARG(rules, text_arg("check_claude_connection_setup", args, "loggingRules"));
               try {
                 // Built like the setup command: a failed result is rejected with its own text, a
                 // thrown exception with the prefix below.
                 auto status = run_claude_setup_check(port, rules);
                 if (!status.ok()) return reply->reject(status.error());
                 reply->resolve(to_json(status.value()).dump());
               } catch (const std::exception& e) {
                 reply->reject(std::string("Failed to check Claude Code setup: ") + e.what());
               }
             },
             true);
       }},
  };
  return commands;
}

}  // namespace

bool dispatch_command(AppContext& app, const std::string& name, const json& args,
                      CommandReply reply) {
  static const auto by_name = [] {
    std::unordered_map<std::string_view, const Handler*> map;
    // Must bind by reference: `&handler` has to point into the static table, and with a copy it
    // would dangle after each round. If a name stood in the table twice, `emplace` would keep the
    // first.
    for (const auto& [command, handler] : table()) map.emplace(command, &handler);
    return map;
  }();
  auto it = by_name.find(name);
  // The reply is left untouched, so the caller can still answer; `handle_bridge_call` rejects with
  // "not found".
  if (it == by_name.end()) return false;
  try {
    (*it->second)(app, args, reply);
  } catch (const std::exception& e) {
    // The handler was given a copy of `reply`. Moving it into the call would leave a null pointer
    // here.
    reply->reject(e.what());
  }
  // True means that the name was known, not that the command succeeded; a rejected call and a task
  // still running give true as well.
  return true;
}

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    // Copies only the views, which stay valid because the names are string literals.
    for (const auto& entry : table()) out.push_back(entry.first);
    return out;
  }();
  return names;
}

}  // namespace quillfen
