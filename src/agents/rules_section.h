// The logging-rules section that the set-up writes into an agent's Markdown
// instruction file (CLAUDE.md, AGENTS.md). The rules text comes from the web
// UI and begins with one of the two rules headings; a section under either
// heading is found and replaced in place, a second one is removed, and the
// rest of the file stays as it was.
//
// A section runs from its heading to the next heading of level one or two
// ("# ", "## "), or to the end of the file; "### " and deeper headings belong
// to it. Ending at a level-one heading too keeps text that the user put
// under a "# " heading after the section out of it, so a later change of
// the rules does not delete it.
#ifndef QUILLFEN_AGENTS_RULES_SECTION_H
#define QUILLFEN_AGENTS_RULES_SECTION_H

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// The line, trimmed, is one of the two rules headings: "## Quillfen Logging
// Rules" or "## Quillfen ログ記録ルール".
bool is_rules_heading(std::string_view line);
// The line, without its leading white space, begins with "## ".
bool is_section_heading(std::string_view line);

struct MergedText {
  std::string text;
  bool changed = false;
};

// The file's text (empty when there is none) with the rules merged in. When
// `changed` is false the file already holds the rules and is left alone,
// even where `text` differs from its bytes (line endings, a final newline);
// the rules are compared line by line, so their own line breaks do not
// count either. Otherwise every byte outside the rules sections stays as
// it was (the blank lines after a section are the user's, not the
// section's); the rules are written in the line break of the file's first
// line, and the text ends with a line break.
MergedText merge_rules_section(std::string_view existing, std::string_view rules);

// Joins a text and the rules: the text without trailing white space and a
// blank line (when anything remains), then the trimmed rules and a line
// break, each break in `line_break`.
std::string join_text_blocks(std::string_view base, std::string_view rules);
std::string join_text_blocks(std::string_view base, std::string_view rules,
                             std::string_view line_break);

// Merges the rules into the file and writes it when that changed anything;
// answers whether it wrote. A missing file counts as empty; a file that
// cannot be read is reported ("Failed to read NAME: "), never replaced.
// Other failures: "Failed to create project dir: " and
// "Failed to write NAME: ", NAME being the file's name.
Result<bool> write_rules_file(const std::filesystem::path& path, std::string_view rules);

// The file can be read and already holds exactly these rules.
bool rules_file_is_current(const std::filesystem::path& path, std::string_view rules);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_RULES_SECTION_H
