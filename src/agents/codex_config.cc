#include "agents/codex_config.h"

#include <cctype>
#include <optional>
#include <vector>

#include "agents/text_lines.h"
#include "agents/toml_document.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

bool is_toml_blank(char c) { return c == ' ' || c == '\t'; }

// Walks the file line by line and tells which lines are table headers: a
// line whose first character (after blanks) is "[" while no multi-line
// string and no bracket of a value is open at its start. Lines that start
// in the open are the only ones that can begin a key.
struct LineKind {
  bool header = false;
  bool top_level = false;  // no string or bracket open at its start
};

class HeaderScanner {
 public:
  LineKind kind(std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && is_toml_blank(line[first])) ++first;
    LineKind kind;
    kind.top_level = mode_ == Mode::kNormal && depth_ == 0;
    kind.header = kind.top_level && first < line.size() && line[first] == '[';
    scan(line);
    return kind;
  }

 private:
  enum class Mode { kNormal, kMultiLineBasic, kMultiLineLiteral };

  static bool at(std::string_view line, std::size_t i, std::string_view token) {
    return line.substr(i, token.size()) == token;
  }
  // Past the closing quotes of a multi-line string at `i`: a run of up to
  // five quotes closes it, the extra ones being part of the string.
  static std::size_t past_quotes(std::string_view line, std::size_t i, char quote) {
    std::size_t end = i;
    while (end < line.size() && end - i < 5 && line[end] == quote) ++end;
    return end;
  }

  void scan(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
      if (mode_ == Mode::kMultiLineBasic) {
        if (line[i] == '\\') {
          i += 2;
        } else if (at(line, i, "\"\"\"")) {
          i = past_quotes(line, i, '"');
          mode_ = Mode::kNormal;
        } else {
          ++i;
        }
        continue;
      }
      if (mode_ == Mode::kMultiLineLiteral) {
        if (at(line, i, "'''")) {
          i = past_quotes(line, i, '\'');
          mode_ = Mode::kNormal;
        } else {
          ++i;
        }
        continue;
      }
      char c = line[i];
      if (c == '#') return;
      if (at(line, i, "\"\"\"")) {
        mode_ = Mode::kMultiLineBasic;
        i += 3;
      } else if (at(line, i, "'''")) {
        mode_ = Mode::kMultiLineLiteral;
        i += 3;
      } else if (c == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\') ++i;
        }
        ++i;
      } else if (c == '\'') {
        std::size_t close = line.find('\'', i + 1);
        i = close == std::string_view::npos ? line.size() : close + 1;
      } else {
        if (c == '[' || c == '{') ++depth_;
        if ((c == ']' || c == '}') && depth_ > 0) --depth_;
        ++i;
      }
    }
  }

  Mode mode_ = Mode::kNormal;
  std::size_t depth_ = 0;
};

// The keys of a header line "[a.b]" (blanks around the dots and brackets
// and a final comment allowed; quoted keys unquoted when they hold no
// escape); none for any other line, an array-of-tables header included.
std::optional<std::vector<std::string>> table_header_keys(std::string_view line) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < line.size() && is_toml_blank(line[i])) ++i;
  };
  skip_blanks();
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  if (i < line.size() && line[i] == '[') return std::nullopt;
  std::vector<std::string> keys;
  for (;;) {
    skip_blanks();
    if (i >= line.size()) return std::nullopt;
    std::string key;
    if (line[i] == '"' || line[i] == '\'') {
      char quote = line[i];
      std::size_t close = line.find(quote, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      key = std::string(line.substr(i + 1, close - i - 1));
      if (quote == '"' && key.find('\\') != std::string::npos) return std::nullopt;
      i = close + 1;
    } else {
      std::size_t start = i;
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                                 line[i] == '_' || line[i] == '-')) {
        ++i;
      }
      if (i == start) return std::nullopt;
      key = std::string(line.substr(start, i - start));
    }
    keys.push_back(std::move(key));
    skip_blanks();
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    if (i >= line.size() || line[i] != ']') return std::nullopt;
    ++i;
    skip_blanks();
    if (i < line.size() && line[i] != '#') return std::nullopt;
    return keys;
  }
}

bool names_our_table(std::string_view line) {
  std::optional<std::vector<std::string>> keys = table_header_keys(line);
  return keys && *keys == std::vector<std::string>{"mcp_servers", "quillfen"};
}

std::size_t offset_of(std::string_view text, std::string_view line) {
  return static_cast<std::size_t>(line.data() - text.data());
}

// The file's lines, the first without a byte order mark: the Codex CLI
// reads past one, so a header right after it is a header all the same. The
// mark stays in the text, before the first line's view.
std::vector<std::string_view> config_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (!lines.empty() && lines[0].starts_with("\xEF\xBB\xBF")) lines[0].remove_prefix(3);
  return lines;
}

std::vector<LineKind> line_kinds(const std::vector<std::string_view>& lines) {
  std::vector<LineKind> kinds(lines.size());
  HeaderScanner scanner;
  for (std::size_t i = 0; i < lines.size(); ++i) kinds[i] = scanner.kind(lines[i]);
  return kinds;
}

const std::vector<std::string> kServerKeys = {"mcp_servers", "quillfen"};
const std::vector<std::string> kUrlKeys = {"mcp_servers", "quillfen", "url"};

// The members that make a server one the Codex CLI starts as a program, or
// that it refuses beside a url: with any of them and a url it rejects the
// whole file ("env is not supported for streamable_http"), so a url must
// not be added to such a server.
const char* const kNotBesideUrl[] = {"command", "args", "env", "env_vars", "cwd", "bearer_token"};

// The members of the server's table that the url form does not accept.
std::vector<std::string> members_not_beside_url(const TomlDocument& document) {
  std::vector<std::string> present = document.table_keys(kServerKeys);
  std::vector<std::string> refused;
  for (const char* name : kNotBesideUrl) {
    for (const std::string& key : present) {
      if (key == name) refused.push_back(key);
    }
  }
  return refused;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The key of a line that starts in the open ("url = ..." gives "url"); a
// quoted key is unquoted when it holds no escape. Empty for any other line.
std::string line_key(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_toml_blank(line[i])) ++i;
  std::string key;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    char quote = line[i];
    std::size_t close = line.find(quote, i + 1);
    if (close == std::string_view::npos) return {};
    key = std::string(line.substr(i + 1, close - i - 1));
    if (quote == '"' && key.find('\\') != std::string::npos) return {};
    i = close + 1;
  } else {
    std::size_t start = i;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                               line[i] == '_' || line[i] == '-')) {
      ++i;
    }
    key = std::string(line.substr(start, i - start));
  }
  while (i < line.size() && is_toml_blank(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return {};
  return key;
}

// The line break the file uses: the first one it has, "\n" when it has none.
std::string_view line_break_of(std::string_view text) {
  std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r') return "\r\n";
  return "\n";
}

// The url line holds this URL: the line alone read as TOML, so that any
// spelling of the string and a trailing comment count as well.
bool url_line_is(std::string_view line, std::string_view url) {
  Result<TomlDocument> alone = TomlDocument::parse(line);
  return alone.ok() && alone.value().string_at({"url"}) == url;
}

// Where a valid file defines the server other than by a table header (an
// inline table, dotted keys, an array of tables, a plain value): a header
// appended or rewritten by the line merge would then define it twice.
// A table whose definition starts on a header line is the section itself,
// or was made implicitly by a header of one of its sub-tables; TOML allows
// the section's own header after that.
std::optional<std::string> definition_elsewhere(const TomlDocument& document,
                                                std::string_view text) {
  std::optional<TomlEntry> entry = document.find(kServerKeys);
  if (!entry) return std::nullopt;
  std::vector<std::string_view> lines = config_lines(text);
  std::vector<LineKind> kinds = line_kinds(lines);
  std::size_t index = entry->line - 1;
  bool on_header = entry->line >= 1 && index < lines.size() && kinds[index].header;
  const char* how = nullptr;
  switch (entry->definition) {
    case TomlDefinition::kTable:
      if (on_header) return std::nullopt;
      how = "by dotted keys";
      break;
    case TomlDefinition::kInlineTable: how = "as an inline table"; break;
    case TomlDefinition::kArrayOfTables: how = "as an array of tables"; break;
    case TomlDefinition::kValue: how = "as a value"; break;
  }
  return std::string("mcp_servers.quillfen is already defined ") + how + " at line " +
         std::to_string(entry->line);
}

}  // namespace

std::string codex_mcp_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

std::string codex_mcp_section(std::uint16_t port) {
  return "[mcp_servers.quillfen]\nurl = \"" + codex_mcp_url(port) + "\"";
}

Result<MergedText> merge_codex_config(std::string_view text, std::uint16_t port) {
  // Whether such a text is TOML cannot be asked safely, so it cannot be
  // told whether the line merge would break it.
  if (std::optional<std::string> refused = TomlDocument::refused_text(text)) {
    return fail("config.toml cannot be read as TOML: " + *refused);
  }
  MergedText merged = merge_codex_mcp_section(text, port);
  Result<TomlDocument> before = TomlDocument::parse(text);
  // The Codex CLI cannot read such a file now; the line merge is the best
  // that can be done for it.
  if (!before.ok()) return merged;
  if (std::optional<std::string> elsewhere = definition_elsewhere(before.value(), text)) {
    return fail(*elsewhere);
  }
  if (std::vector<std::string> refused = members_not_beside_url(before.value()); !refused.empty()) {
    return fail("mcp_servers.quillfen holds " + joined(refused) +
                ", which the Codex CLI does not accept beside a url");
  }
  if (!merged.changed) return merged;
  Result<TomlDocument> after = TomlDocument::parse(merged.text);
  if (!after.ok()) return fail("the merged file would not be valid TOML: " + after.error());
  if (after.value().string_at(kUrlKeys) != codex_mcp_url(port)) {
    return fail("the merged file would not hold " + codex_mcp_url(port) +
                " as mcp_servers.quillfen.url");
  }
  return merged;
}

bool codex_config_ready(std::string_view text, std::uint16_t port) {
  Result<TomlDocument> document = TomlDocument::parse(text);
  if (!document.ok() || document.value().string_at(kUrlKeys) != codex_mcp_url(port)) return false;
  if (definition_elsewhere(document.value(), text)) return false;
  if (!members_not_beside_url(document.value()).empty()) return false;
  return !merge_codex_mcp_section(text, port).changed;
}

MergedText merge_codex_mcp_section(std::string_view text, std::uint16_t port) {
  const std::string url = codex_mcp_url(port);
  const std::string url_line = "url = \"" + url + "\"";
  const std::string_view line_break = line_break_of(text);
  std::vector<std::string_view> lines = config_lines(text);
  std::vector<LineKind> kinds = line_kinds(lines);

  std::size_t start = 0;
  while (start < lines.size() && !(kinds[start].header && names_our_table(lines[start]))) ++start;
  if (start == lines.size()) {
    // Appended after what the file holds, every byte of it kept, with a
    // blank line before and after.
    std::string appended(text);
    if (!appended.empty() && appended.back() != '\n') appended += line_break;
    if (!lines.empty() && !utf8::trim(lines.back()).empty()) appended += line_break;
    appended += "[mcp_servers.quillfen]";
    appended += line_break;
    appended += url_line;
    appended += line_break;
    appended += line_break;
    return {std::move(appended), true};
  }
  // The section's own lines end at the next header; the comments and blank
  // lines before that header belong to what follows, and a url line can
  // only be among the keys before them.
  std::size_t end = start + 1;
  while (end < lines.size() && !kinds[end].header) ++end;
  while (end > start + 1) {
    std::string_view last = utf8::trim(lines[end - 1]);
    if (!last.empty() && !last.starts_with("#")) break;
    --end;
  }
  std::size_t found = start + 1;
  while (found < end && !(kinds[found].top_level && line_key(lines[found]) == "url")) ++found;

  std::string merged;
  if (found < end) {
    if (url_line_is(lines[found], url)) return {std::string(text), false};
    // Only this line changes; its indent and line break stay.
    std::string_view line = lines[found];
    std::size_t indent = 0;
    while (indent < line.size() && is_toml_blank(line[indent])) ++indent;
    merged = text.substr(0, offset_of(text, line) + indent);
    merged += url_line;
    merged += text.substr(offset_of(text, line) + line.size());
    return {std::move(merged), true};
  }
  // No url line yet: one is put right under the header.
  std::size_t after_header = offset_of(text, lines[start]) + lines[start].size();
  std::string_view rest = text.substr(after_header);
  std::size_t ending = rest.starts_with("\r\n") ? 2 : rest.starts_with("\n") ? 1 : 0;
  merged = text.substr(0, after_header + ending);
  if (ending == 0) merged += line_break;
  merged += url_line;
  merged += line_break;
  merged += rest.substr(ending);
  return {std::move(merged), true};
}

}  // namespace quillfen
