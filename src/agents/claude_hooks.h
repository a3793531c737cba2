// The program's HTTP hook in Claude Code's settings: recognising it,
// adding it for each recorded tool, removing the older command hooks that
// it replaced, and telling whether it is complete. Works on the parsed
// settings in memory; reading and writing the file is claude_setup's.
//
// Structure: settings.hooks is an object of event names; each event holds
// a list of matcher entries {"hooks": [hook objects], "matcher": tool}.
#ifndef QUILLFEN_AGENTS_CLAUDE_HOOKS_H
#define QUILLFEN_AGENTS_CLAUDE_HOOKS_H

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfen {

// The events that the hook endpoint records, in the order the entries are
// written.
inline constexpr std::string_view kClaudeHookEvents[] = {"PostToolUse", "PostToolUseFailure"};

// "http://127.0.0.1:" + port + "/hooks/claude".
std::string claude_hook_url(std::uint16_t port);

// {"type": "http", "url": the hook URL of this port}. A hook of our path on
// a loopback address at another port is one an earlier set-up wrote: the
// merges below take it out and add the current port's hook.
bool is_own_http_hook(const nlohmann::json& hook, std::uint16_t port);

// A command hook of the earlier set-up: type "command" and the marker
// "quillfen-hooks" in its command text or in one of its args texts.
bool is_legacy_command_hook(const nlohmann::json& hook);

// Every tool has a matcher entry of the event holding our hook.
bool claude_hooks_complete(const nlohmann::json& settings, std::string_view event,
                           std::uint16_t port);

// Puts our hook into the event's entry of each tool (adding entries that
// are missing), removes legacy hooks from those entries and our hooks of
// earlier ports from every entry of the event (with an entry left empty). `settings`
// must be an object. Answers whether anything changed.
bool merge_claude_hooks(nlohmann::json& settings, std::string_view event, std::uint16_t port);

// Some entry of the prompt event holds our hook.
bool claude_prompt_hook_complete(const nlohmann::json& settings, std::uint16_t port);

// Removes our hooks of earlier ports from the prompt event's entries, then
// adds an entry {"hooks": [our hook]} unless one of them holds ours already; a set-up written
// before the entry existed is brought up to date this way. `settings` must be an object. Answers
// whether anything changed.
bool merge_claude_prompt_hook(nlohmann::json& settings, std::uint16_t port);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_CLAUDE_HOOKS_H
