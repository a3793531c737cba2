// The parsing of a provider's analysis answer on any text. Properties: an
// answer read as valid gives three lists that are never empty, in either
// language, and every line of them is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analysis_answer.h"
#include "base/utf8.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)is_useful_analysis_text(text);
  const Result<AnalysisJsonV2> parsed = parse_analysis_json(text);
  if (!parsed.ok()) return 0;
  for (const char* language : {"English", "Japanese"}) {
    const AnalysisLists lists = build_analysis_lists(parsed.value(), language);
    FUZZ_CHECK("analysis-lists-not-empty",
               !lists.risk.empty() && !lists.advice.empty() && !lists.follow_up.empty());
    for (const auto* list : {&lists.risk, &lists.advice, &lists.follow_up}) {
      for (const std::string& line : *list) {
        FUZZ_CHECK("analysis-lines-utf8", utf8::sanitize(line) == line);
      }
    }
  }
  return 0;
}
