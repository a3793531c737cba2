// The risk of a shell command in any dialect (POSIX shells, cmd,
// PowerShell), possibly several commands joined with "&&", "|" or ";".
//
// The command is split into tokens at blanks outside quotes. Quoted words
// are usually data (a commit message, an echo text) and are left out of the
// "effective text" that the command rules see, except the script handed to a
// shell by "-c", "/c" or "-command". The assessment then tries, in order:
// deletes outside the workspace, a guarded delete of a generated build
// folder, reads of sensitive paths, the command rules, reads outside the
// workspace; the first that decides gives the result, else "safe".
#ifndef QUILLFEN_RULES_COMMAND_RISK_H
#define QUILLFEN_RULES_COMMAND_RISK_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/path_risk.h"
#include "rules/risk_types.h"

namespace quillfen {

struct CommandToken {
  std::string text;     // cleaned (clean_command_token); may be empty
  bool quoted = false;  // the raw token contained a quoted section
};

// Splits at Unicode White_Space outside quotes (', ", `). A quote runs to
// the same character or to the end of the text; the other two quote
// characters mean nothing inside it. «a'b c'd» is one token.
std::vector<CommandToken> split_command_tokens(std::string_view command);

// strip_path_quotes, then every trailing ";", "," and ")" removed.
std::string clean_command_token(std::string_view raw);

// Whether the token at `index` belongs to the effective text: unquoted
// tokens do; a quoted one only right after "-c", "/c" or "-command".
bool keep_command_token(const std::vector<CommandToken>& tokens, std::size_t index);

// The kept tokens joined with single spaces.
std::string effective_command_text(std::string_view command);

// gc, ls, cat, dir, gci, type, get-content, get-childitem (ASCII case
// ignored).
bool is_read_verb(std::string_view text);
// Some unquoted token of the command is a read verb.
bool has_read_verb(std::string_view command);
// The command names a delete verb anywhere (rm, del, erase, rd, rmdir,
// Remove-Item as whole words).
bool has_delete_verb(std::string_view command);

// An absolute, home-relative or climbing path, or one that meets a sensitive
// rule. Plain relative names ("src/main.rs") are not path tokens, and a lone
// "/" between two tokens is taken for an operator argument unless an option
// follows it.
bool is_path_like_token(const std::vector<std::string>& texts, std::size_t index);
// The path tokens of the command, quoted ones included, in order.
std::vector<std::string> path_like_tokens(std::string_view command);

// The next path, at or after byte `pos`, that the text hands to Resolve-Path
// in quotes ("." excepted); advances `pos` past it. Nothing when no more.
// Each call prepares the whole text for searching anew: to take all the
// paths of a long text, resolve_path_captures reads it once.
std::optional<std::string> next_resolve_path_capture(std::string_view text, std::size_t& pos);

// All the paths that next_resolve_path_capture yields for the text, in
// order, in time linear in its length.
std::vector<std::string> resolve_path_captures(std::string_view text);

RiskAssessment assess_command_risk(std::string_view command, WorkspaceRoot root);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_COMMAND_RISK_H
