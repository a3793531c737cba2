// The rules' regular-expression dialect on any pattern and text: a pattern
// compiles or is refused, never ends the program; a compiled one finds the
// same matches whichever way the text's word boundaries are read, and a
// set of it gives a verdict the expression agrees with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "internal/translate.h"
#include "rules/regex/regex.h"
#include "rules/regex/regex_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::regex;
  if (size < 1) return 0;
  Options options;
  options.case_insensitive = data[0] & 1;
  options.multi_line = data[0] & 2;
  options.dot_all = data[0] & 4;
  // The pattern, then after the first line feed the text.
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.find('\n');
  const std::string_view pattern = rest.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? "" : rest.substr(split + 1);

  for (BoundaryForm form :
       {BoundaryForm::kNative, BoundaryForm::kMarker, BoundaryForm::kMarkerOrNative})
    (void)translate_pattern(pattern, options.dot_all, form, 0xFDD0);
  const std::optional<Regex> regex = Regex::compile(pattern, options);
  if (!regex) return 0;

  const Subject fastest(text, Subject::Boundaries::kFastest);
  const Subject marked(text, Subject::Boundaries::kMarked);
  const std::optional<Match> a = regex->find(fastest);
  const std::optional<Match> b = regex->find(marked);
  FUZZ_CHECK("regex-boundaries-agree", a.has_value() == b.has_value());
  if (a && b) {
    bool same = a->groups.size() == b->groups.size();
    for (std::size_t g = 0; same && g < a->groups.size(); ++g) {
      const auto& x = a->groups[g];
      const auto& y = b->groups[g];
      same = x.has_value() == y.has_value() && (!x || (x->begin == y->begin && x->end == y->end));
    }
    FUZZ_CHECK("regex-boundaries-agree", same);
    FUZZ_CHECK("regex-match-within-text",
               a->whole().begin <= a->whole().end && a->whole().end <= text.size());
  }

  const RegexSet set(std::vector<RegexSet::Expression>{{pattern, options}});
  const SetVerdict verdict = set.verdicts(fastest).front();
  FUZZ_CHECK("regex-set-agrees", verdict != SetVerdict::kMatches || a.has_value());
  FUZZ_CHECK("regex-set-agrees", verdict != SetVerdict::kCannotMatch || !a.has_value());
  return 0;
}
