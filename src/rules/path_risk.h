// Paths as agents report them (quoted or not, with backslashes or slashes,
// drive letters, UNC and long-path names, "~", "." and "..") brought to one
// normal form, and the questions the command and file-read assessments ask
// of a path.
//
// The normal form uses "/" as its only separator, has no repeated or
// trailing "/", lower-cases ASCII letters, drops "." segments and resolves
// ".." (a ".." survives only at the start of a relative path). It begins
// with a drive ("c:" alone, "c:/..." otherwise), with "/", or with neither.
// "/" itself and texts made only of separators, blanks and quotes normalise
// to the empty text. Blanks and quotes around the path are trimmed, those
// inside the quotes too. A normal form is its own normal form. Paths are
// compared only in this form.
//
// The workspace root is the project root that the reporting client gave, as
// text. The user's home folder is only ever taken from path texts, never from
// the environment. All functions are pure and never fail.
#ifndef QUILLFEN_RULES_PATH_RISK_H
#define QUILLFEN_RULES_PATH_RISK_H

#include <optional>
#include <string>
#include <string_view>

#include "rules/risk_types.h"

namespace quillfen {

using WorkspaceRoot = std::optional<std::string_view>;

// The text without surrounding blanks, then without the quote characters
// (', ", `) at either end, however many; blanks inside the quotes stay.
std::string_view strip_path_quotes(std::string_view text);

std::string normalize_path_text(std::string_view text);

// A drive path ("c:\" or "c:/"), a path from "/", or a UNC path ("\\").
// "\x" and the drive-relative "c:x" are not absolute. Expects the text after
// strip_path_quotes.
bool is_absolute_path_text(std::string_view text);

// The normal form climbs above its start ("../b"; "a/../b" does not).
bool has_parent_dir_segment(std::string_view text);

// Both normal forms: the path is the root or lies below it.
bool path_within(std::string_view path, std::string_view root);

// The normal form of the path, first joined to the root when it is relative
// (neither absolute nor starting with "~/" or "~\").
std::string resolve_against_root(std::string_view path, WorkspaceRoot root);

// A home-relative or UNC path is always outside. With a root, a path is
// outside unless it resolves to within the root; without one, absolute paths
// and paths that climb above their start are outside. The empty path is not.
bool is_outside_workspace(std::string_view path, WorkspaceRoot root);

// "c:/users/NAME", "/home/NAME" or "/users/NAME" at the start of a normal
// form.
std::optional<std::string> home_prefix_of_path(std::string_view normal_form);

// The path lies in one of the agents' configuration folders (".codex",
// ".claude") of the user's home folder: the root's when the root is inside a
// home folder, else the path's own.
bool is_agent_config_read(std::string_view path, WorkspaceRoot root);

// A critical assessment labelled by the first sensitive rule that the path
// meets (environment files, credential folders and files); nothing when it
// meets none.
std::optional<RiskAssessment> match_sensitive_path(std::string_view path);

// The content rules must not look at this file: documentation folders and
// files, and example, sample and template files.
bool is_content_excluded_path(std::string_view path, WorkspaceRoot root);

// A path taken from a delete command names a generated build folder (or
// something inside one) within the workspace.
bool is_generated_artifact_path(std::string_view path, WorkspaceRoot root);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_PATH_RISK_H
