// The program's MCP server section in the Codex CLI's config.toml:
//
//   [mcp_servers.quillfen]
//   url = "http://127.0.0.1:PORT/mcp"
//
// Only the url line of that section is ever written; every other byte of the
// file stays as it was. The rewrite works on lines: a small line
// scanner knows just enough TOML (strings of the four kinds, comments,
// arrays and inline tables spread over lines) to tell which lines are
// table headers, so that a "[" at the start of a line inside a multi-line
// string or array is not taken for one. Whether the result is still a
// file the Codex CLI can load is judged by a real TOML parser.
#ifndef QUILLFEN_AGENTS_CODEX_CONFIG_H
#define QUILLFEN_AGENTS_CODEX_CONFIG_H

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/rules_section.h"
#include "base/result.h"

namespace quillfen {

// "http://127.0.0.1:" + port + "/mcp".
std::string codex_mcp_url(std::uint16_t port);

// The two lines of the section, without a final newline.
std::string codex_mcp_section(std::uint16_t port);

// The section, as the file holds it, runs from the first header naming the
// table mcp_servers.quillfen (any spelling TOML allows for it) to the last
// key before the next table header or the end of the file: the comments and
// blank lines in front of that header belong to what follows. Inside it
// only the url line is ever touched: it is current when, read as TOML, it
// holds the port's URL (a comment after it changes nothing); otherwise it
// is replaced, keeping its indent and line break, or, when there is none,
// added right under the header. Every other byte of the file stays, its
// line breaks (CRLF too) and the other keys of the section included.
// Without a section, the section is appended after a blank line and
// followed by one, in the file's own line breaks.
MergedText merge_codex_mcp_section(std::string_view text, std::uint16_t port);

// The file's text with the section of the port merged in as above, judged
// by what the Codex CLI will make of it. A valid TOML text that defines the
// server some other way (an inline table, dotted keys) is refused with a
// cause that names that definition; so is a server whose members the
// Codex CLI does not accept beside a url (command, args, env, env_vars,
// cwd, bearer_token: it would then refuse the whole file), with a cause
// that names them; and so is a merge whose result would not be valid TOML
// or would not hold the URL. A text that the TOML parser cannot be given
// safely (TomlDocument::refused_text: not valid UTF-8, characters beyond
// ASCII where TOML allows none, shapes that trip the parser's assertions)
// is refused with that cause. Any other text that is not valid TOML
// already gets the line merge alone.
Result<MergedText> merge_codex_config(std::string_view text, std::uint16_t port);

// True when the text is valid TOML, defines the server by its table with
// the port's URL as mcp_servers.quillfen.url and nothing the url form
// refuses, and the merge would change nothing.
bool codex_config_ready(std::string_view text, std::uint16_t port);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_CODEX_CONFIG_H
