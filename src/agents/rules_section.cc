#include "agents/rules_section.h"

#include <optional>
#include <vector>

#include "agents/agent_file.h"
#include "agents/text_lines.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

constexpr std::string_view kRulesHeadingEnglish = "## Quillfen Logging Rules";
constexpr std::string_view kRulesHeadingJapanese = "## Quillfen ログ記録ルール";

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

// A file whose first line ends in CRLF gets the rules' lines that way; the
// user's own lines keep whatever breaks they have.
std::string_view line_break_of(std::string_view text) {
  const std::size_t newline = text.find('\n');
  const bool crlf = newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r';
  return crlf ? "\r\n" : "\n";
}

// The rules' lines, trimmed at both ends, in the given line break.
std::string rules_lines(std::string_view rules, std::string_view line_break) {
  const std::vector<std::string_view> lines = split_lines(utf8::trim(rules));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += line_break;
    text += lines[i];
  }
  return text;
}

// One rules section of the file, in lines: [start, end) are its own lines,
// its heading first. The blank lines between its last line of text and the
// heading that ends it belong to what follows, so that replacing the
// section keeps the user's spacing around it.
struct SectionLines {
  std::size_t start;
  std::size_t end;
};

std::vector<SectionLines> rules_sections(const std::vector<std::string_view>& lines) {
  std::vector<SectionLines> sections;
  for (std::size_t i = 0; i < lines.size();) {
    if (!is_rules_heading(lines[i])) {
      ++i;
      continue;
    }
    const std::size_t next = section_end(lines, i);
    std::size_t end = next;
    while (end > i + 1 && utf8::trim(lines[end - 1]).empty()) --end;
    sections.push_back({i, end});
    i = next;
  }
  return sections;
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
  return join_text_blocks(base, rules, "\n");
}

std::string join_text_blocks(std::string_view base, std::string_view rules,
                             std::string_view line_break) {
  std::string text(trim_end(base));
  if (!text.empty()) (text += line_break) += line_break;
  text += rules_lines(rules, line_break);
  text += line_break;
  return text;
}

// Works on the file's bytes: what lies outside the rules sections is copied
// as it stands, line breaks and blank lines included; only the first
// section is rewritten and the later ones are cut out.
MergedText merge_rules_section(std::string_view existing, std::string_view rules) {
  const std::string_view line_break = line_break_of(existing);
  const std::vector<LineSpan> spans = line_spans(existing);
  std::vector<std::string_view> lines;
  lines.reserve(spans.size());
  for (const LineSpan& span : spans)
    lines.push_back(existing.substr(span.begin, span.end - span.begin));
  const std::vector<SectionLines> sections = rules_sections(lines);
  if (sections.empty()) return {join_text_blocks(existing, rules, line_break), true};

  const SectionLines& first = sections.front();
  if (sections.size() == 1 &&
      utf8::trim(join_lines(lines, first.start, first.end)) == rules_lines(rules, "\n")) {
    return {ensure_trailing_newline(join_lines(lines)), false};
  }
  auto offset = [&](std::size_t line) {
    return line < spans.size() ? spans[line].begin : existing.size();
  };
  std::string text;
  std::size_t copied = 0;
  for (const SectionLines& section : sections) {
    text += existing.substr(copied, offset(section.start) - copied);
    if (&section == &first) (text += rules_lines(rules, line_break)) += line_break;
    copied = offset(section.end);
  }
  text += existing.substr(copied);
  if (text.back() != '\n') text += line_break;
  return {std::move(text), true};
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
