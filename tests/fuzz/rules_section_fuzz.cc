// The logging-rules merge on any instruction file. Properties: the user's
// bytes before the first rules section and after the last one stay as
// they were (an appended section may only trim the file's trailing white
// space); merging the same rules again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/rules_section.h"
#include "agents/text_lines.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  if (size < 1) return 0;
  static const char* const kRules[] = {
      "## Quillfen Logging Rules\n- Call `log_note`.\n",
      "## Quillfen ログ記録ルール\r\n- `log_note` を呼ぶ。\r\n\r\n### Tools\r\nx\r\n",
  };
  const std::string_view rules = kRules[data[0] & 1];
  const std::string_view existing(reinterpret_cast<const char*>(data) + 1, size - 1);

  const MergedText merged = merge_rules_section(existing, rules);
  if (merged.changed) {
    const std::string& after = merged.text;
    // The file up to its first rules heading is kept, whole or trimmed of
    // its trailing white space when the section was appended.
    const std::vector<std::string_view> lines = split_lines(existing);
    std::size_t first = 0;
    while (first < lines.size() && !is_rules_heading(lines[first])) ++first;
    if (first == lines.size()) {
      const std::string_view kept = trim_end(existing);
      FUZZ_CHECK("rules-keep-text-before", after.substr(0, kept.size()) == kept);
    } else {
      const std::size_t offset = static_cast<std::size_t>(lines[first].data() - existing.data());
      FUZZ_CHECK("rules-keep-text-before", after.substr(0, offset) == existing.substr(0, offset));
    }
  }
  const MergedText again = merge_rules_section(merged.text, rules);
  FUZZ_CHECK("rules-merge-idempotent", !again.changed);
  return 0;
}
