#include "agents/rules_section.h"

#include <optional>
#include <vector>

#include "agents/agent_file.h"
#include "agents/text_lines.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_section(std::string_view line) {
  return is_section_heading(line) || starts_with(utf8::trim_start(line), "# ");
}

// The end of the section whose heading is at `start`.
std::size_t section_end(const std::vector<std::string_view>& lines, std::size_t start) {
  std::size_t end = start + 1;
  while (end < lines.size() && !ends_section(lines[end])) ++end;
  return end;
}

// A file whose first line ends in CRLF gets its lines back that way; the
// merge itself works on "\n".
bool uses_crlf(std::string_view text) {
  const std::size_t newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r';
}

MergedText changed_text(std::string text, bool crlf) {
  if (!crlf) return {std::move(text), true};
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return {std::move(out), true};
}

}  // namespace

bool is_rules_heading(std::string_view line) {
  std::string_view trimmed = utf8::trim(line);
  return trimmed == kRulesHeadingEnglish || trimmed == kRulesHeadingJapanese;
}

bool is_section_heading(std::string_view line) {
  return starts_with(utf8::trim_start(line), "## ");
}

std::string join_text_blocks(std::string_view base, std::string_view rules) {
  std::string text(trim_end(base));
  if (!text.empty()) text += "\n\n";
  text += utf8::trim(rules);
  text += '\n';
  return text;
}

MergedText merge_rules_section(std::string_view existing, std::string_view rules) {
  // Keep the first rules section and drop every later one.
  std::vector<std::string_view> lines = split_lines(existing);
  std::vector<std::string_view> kept;
  bool seen_section = false;
  bool dropped = false;
  for (std::size_t i = 0; i < lines.size();) {
    if (is_rules_heading(lines[i])) {
      std::size_t end = section_end(lines, i);
      if (seen_section) {
        dropped = true;
      } else {
        kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                    lines.begin() + static_cast<std::ptrdiff_t>(end));
      }
      seen_section = true;
      i = end;
    } else {
      kept.push_back(lines[i++]);
    }
  }
  std::string base = ensure_trailing_newline(join_lines(kept));
  const bool crlf = uses_crlf(existing);
  if (!seen_section) return changed_text(join_text_blocks(base, rules), crlf);

  std::vector<std::string_view> base_lines = split_lines(base);
  std::size_t start = 0;
  while (!is_rules_heading(base_lines[start])) ++start;
  std::size_t end = section_end(base_lines, start);
  std::string_view wanted = utf8::trim(rules);
  if (!dropped && utf8::trim(join_lines(base_lines, start, end)) == wanted) {
    return {std::move(base), false};
  }
  std::string text = join_lines(base_lines, 0, start);
  if (start > 0) text += '\n';
  text += join_lines(split_lines(wanted));
  if (end < base_lines.size()) text += '\n' + join_lines(base_lines, end, base_lines.size());
  return changed_text(ensure_trailing_newline(std::move(text)), crlf);
}

Result<bool> write_rules_file(const std::filesystem::path& path, std::string_view rules) {
  const std::string name = path.filename().string();
  Result<std::optional<std::string>> existing = read_agent_file(path);
  if (!existing.ok()) return fail("Failed to read " + name + ": " + existing.error());
  MergedText merged = merge_rules_section(existing.value().value_or(""), rules);
  if (!merged.changed) return false;
  if (Status made = create_agent_dir(path.parent_path()); !made.ok()) {
    return fail("Failed to create project dir: " + made.error());
  }
  if (Status written = write_agent_file(path, merged.text); !written.ok()) {
    return fail("Failed to write " + name + ": " + written.error());
  }
  return true;
}

bool rules_file_is_current(const std::filesystem::path& path, std::string_view rules) {
  Result<std::optional<std::string>> existing = read_agent_file(path);
  if (!existing.ok() || !existing.value()) return false;
  return !merge_rules_section(*existing.value(), rules).changed;
}

}  // namespace quillfen
