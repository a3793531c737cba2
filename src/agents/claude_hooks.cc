#include "agents/claude_hooks.h"

#include <algorithm>

namespace quillfen {
namespace {

using nlohmann::json;

// The tools that the hook endpoint records, in the order the entries name
// them.
constexpr std::string_view kClaudeHookTools[] = {"Bash", "Read", "Edit", "Write", "MultiEdit"};

// The event of a prompt, sent once per prompt before any tool runs and
// without a tool name: it tells the hook endpoint the folder a session
// started in, before a `cd` of the Bash tool moves the folder that later
// calls report. Its entry holds our hook with no matcher.
constexpr std::string_view kClaudePromptEvent = "UserPromptSubmit";

bool has_string(const json& value, const char* key, std::string_view expected) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool text_has_marker(const json& value) {
  return value.is_string() &&
         value.get_ref<const std::string&>().find("quillfen-hooks") != std::string::npos;
}

json own_hook(std::uint16_t port) { return json{{"type", "http"}, {"url", claude_hook_url(port)}}; }

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host that names this machine itself: what an earlier set-up of ours
// could have written, and nobody else's listener.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Our endpoint's path on a loopback address at some port.
bool is_own_hook_of_any_port(const json& hook) {
  if (!has_string(hook, "type", "http")) return false;
  auto url = hook.find("url");
  if (url == hook.end() || !url->is_string()) return false;
  std::string_view text = url->get_ref<const std::string&>();
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kPath = "/hooks/claude";
  if (text.substr(0, kScheme.size()) != kScheme || text.size() < kScheme.size() + kPath.size() ||
      text.substr(text.size() - kPath.size()) != kPath) {
    return false;
  }
  std::string_view authority =
      text.substr(kScheme.size(), text.size() - kScheme.size() - kPath.size());
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  return is_loopback_host(authority.substr(0, colon)) && all_digits(authority.substr(colon + 1));
}

// Takes our hooks of earlier ports out of every entry of the event, and an
// entry that this leaves without hooks: Claude Code would otherwise go on
// sending every tool's input and output to a port that another program may
// hold by now. The merges then add the current port's hook once, where a
// set-up puts it, so no tool is reported twice. The user's own hooks stay
// where they are.
bool remove_earlier_port_hooks(json& entries, std::uint16_t port) {
  bool changed = false;
  for (auto entry = entries.begin(); entry != entries.end();) {
    if (!entry->is_object()) {
      ++entry;
      continue;
    }
    auto hooks = entry->find("hooks");
    if (hooks == entry->end() || !hooks->is_array()) {
      ++entry;
      continue;
    }
    const std::size_t before = hooks->size();
    hooks->erase(std::remove_if(hooks->begin(), hooks->end(),
                                [&](const json& hook) {
                                  return is_own_hook_of_any_port(hook) &&
                                         !is_own_http_hook(hook, port);
                                }),
                 hooks->end());
    if (hooks->size() == before) {
      ++entry;
      continue;
    }
    changed = true;
    entry = hooks->empty() ? entries.erase(entry) : entry + 1;
  }
  return changed;
}

bool holds_own_hook(const json& entry, std::uint16_t port) {
  if (!entry.is_object()) return false;
  auto hooks = entry.find("hooks");
  return hooks != entry.end() && hooks->is_array() &&
         std::any_of(hooks->begin(), hooks->end(),
                     [&](const json& hook) { return is_own_http_hook(hook, port); });
}

// The event's list of entries. A member that is missing is created
// quietly; one of the wrong type is replaced, which counts as a change.
json& event_entries(json& settings, std::string_view event, bool& changed) {
  auto member = [&changed](json& parent, const std::string& key, json empty) -> json& {
    auto it = parent.find(key);
    if (it == parent.end()) return parent[key] = std::move(empty);
    if (it->type() != empty.type()) {
      *it = std::move(empty);
      changed = true;
    }
    return *it;
  };
  json& hooks = member(settings, "hooks", json::object());
  return member(hooks, std::string(event), json::array());
}

}  // namespace

std::string claude_hook_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/hooks/claude";
}

bool is_own_http_hook(const json& hook, std::uint16_t port) {
  return has_string(hook, "type", "http") && has_string(hook, "url", claude_hook_url(port));
}

bool is_legacy_command_hook(const json& hook) {
  if (!has_string(hook, "type", "command")) return false;
  if (auto command = hook.find("command"); command != hook.end() && text_has_marker(*command)) {
    return true;
  }
  auto args = hook.find("args");
  return args != hook.end() && args->is_array() &&
         std::any_of(args->begin(), args->end(), text_has_marker);
}

bool claude_hooks_complete(const json& settings, std::string_view event, std::uint16_t port) {
  const json::json_pointer pointer("/hooks/" + std::string(event));
  if (!settings.is_object() || !settings.contains(pointer)) return false;
  const json& entries = settings.at(pointer);
  if (!entries.is_array() || entries.empty()) return false;
  return std::all_of(std::begin(kClaudeHookTools), std::end(kClaudeHookTools), [&](auto tool) {
    return std::any_of(entries.begin(), entries.end(), [&](const json& entry) {
      if (!has_string(entry, "matcher", tool)) return false;
      auto hooks = entry.find("hooks");
      return hooks != entry.end() && hooks->is_array() &&
             std::any_of(hooks->begin(), hooks->end(),
                         [&](const json& hook) { return is_own_http_hook(hook, port); });
    });
  });
}

bool merge_claude_hooks(json& settings, std::string_view event, std::uint16_t port) {
  bool changed = false;
  json& entries = event_entries(settings, event, changed);
  changed = remove_earlier_port_hooks(entries, port) || changed;
  for (std::string_view tool : kClaudeHookTools) {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const json& e) { return has_string(e, "matcher", tool); });
    if (entry == entries.end()) {
      entries.push_back(json{{"hooks", json::array({own_hook(port)})}, {"matcher", tool}});
      changed = true;
      continue;
    }
    json& tool_hooks = (*entry)["hooks"];
    if (!tool_hooks.is_array()) tool_hooks = json::array();
    std::size_t before = tool_hooks.size();
    tool_hooks.erase(std::remove_if(tool_hooks.begin(), tool_hooks.end(), is_legacy_command_hook),
                     tool_hooks.end());
    if (tool_hooks.size() != before) changed = true;
    if (std::none_of(tool_hooks.begin(), tool_hooks.end(),
                     [&](const json& hook) { return is_own_http_hook(hook, port); })) {
      tool_hooks.push_back(own_hook(port));
      changed = true;
    }
  }
  return changed;
}

bool claude_prompt_hook_complete(const json& settings, std::uint16_t port) {
  const json::json_pointer pointer("/hooks/" + std::string(kClaudePromptEvent));
  if (!settings.is_object() || !settings.contains(pointer)) return false;
  const json& entries = settings.at(pointer);
  return entries.is_array() && std::any_of(entries.begin(), entries.end(),
                                           [&](const json& e) { return holds_own_hook(e, port); });
}

bool merge_claude_prompt_hook(json& settings, std::uint16_t port) {
  bool changed = false;
  json& entries = event_entries(settings, kClaudePromptEvent, changed);
  changed = remove_earlier_port_hooks(entries, port) || changed;
  if (std::none_of(entries.begin(), entries.end(),
                   [&](const json& e) { return holds_own_hook(e, port); })) {
    entries.push_back(json{{"hooks", json::array({own_hook(port)})}});
    changed = true;
  }
  return changed;
}

}  // namespace quillfen
