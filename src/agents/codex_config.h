// The program's MCP server section in the Codex CLI's config.toml:
//
//   [mcp_servers.quillfen]
//   url = "http://127.0.0.1:PORT/mcp"
//
// Only that section is ever rewritten; every byte of the file before and
// after it stays as it was. The file is not parsed as a whole: a small line
// scanner knows just enough TOML (strings of the four kinds, comments,
// arrays and inline tables spread over lines) to tell which lines are
// table headers, so that a "[" at the start of a line inside a multi-line
// string or array is not taken for one.
#ifndef QUILLFEN_AGENTS_CODEX_CONFIG_H
#define QUILLFEN_AGENTS_CODEX_CONFIG_H

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/rules_section.h"

namespace quillfen {

// The two lines of the section, without a final newline.
std::string codex_mcp_section(std::uint16_t port);

// The section, as the file holds it, runs from the first header naming the
// table mcp_servers.quillfen (any spelling TOML allows for it) to the next
// table header or the end of the file. It is current when its text equals
// `section` and a following header stands after a blank line; otherwise it
// is replaced in place by `section` and one blank line. Without one,
// `section` is appended after a blank line and followed by one.
MergedText merge_codex_mcp_section(std::string_view text, std::string_view section);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_CODEX_CONFIG_H
