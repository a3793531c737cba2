#include "rules/regex/prefilter.h"

#include <re2/filtered_re2.h>

#include <array>
#include <cstdint>

#include "internal/translate.h"

namespace quillfen {
namespace {

// A single byte occurs in nearly any text and would rule out nothing.
constexpr int kShortestString = 2;

constexpr unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

constexpr unsigned pair_key(unsigned char a, unsigned char b) { return (unsigned{a} << 8) | b; }

}  // namespace

struct LiteralPrefilter::Impl {
  re2::FilteredRE2 filter{kShortestString};
  bool always = false;  // some expression needs no string: every text may match
  bool never = false;   // there is no expression
  // The strings in lower case, as RE2 numbers them, and which of them
  // start with each pair of bytes (every string has at least two).
  std::vector<std::string> strings;
  std::array<std::uint64_t, 65536 / 64> starts{};
  std::vector<std::vector<int>> by_start;  // indexed by pair_key
};

LiteralPrefilter::LiteralPrefilter(const std::vector<regex::RegexSet::Expression>& expressions) {
  auto impl = std::make_unique<Impl>();
  impl->never = expressions.empty();
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& e : expressions) {
    // The form RE2 itself matches on ASCII text, where its \b is ours.
    const auto translated =
        regex::translate_pattern(regex::with_flag_prefix(e.pattern, e.options.case_insensitive,
                                                         e.options.multi_line, e.options.dot_all),
                                 e.options.dot_all, regex::BoundaryForm::kNative);
    int id = 0;
    if (!translated || impl->filter.Add(translated->pattern, options, &id) != RE2::NoError) {
      impl->always = true;  // an expression left out must never be ruled out
    }
  }
  if (!impl->always && !impl->never) {
    impl->filter.Compile(&impl->strings);
    impl->by_start.resize(65536);
    for (std::size_t k = 0; k < impl->strings.size(); ++k) {
      const std::string& s = impl->strings[k];
      if (s.size() < 2) {
        impl->always = true;
        break;
      }
      const unsigned key =
          pair_key(static_cast<unsigned char>(s[0]), static_cast<unsigned char>(s[1]));
      impl->starts[key / 64] |= std::uint64_t{1} << (key % 64);
      impl->by_start[key].push_back(static_cast<int>(k));
    }
    // An expression that needs no string at all passes every text.
    std::vector<int> none;
    std::vector<int> passing;
    impl->filter.AllPotentials(none, &passing);
    if (!passing.empty()) impl->always = true;
  }
  impl_ = std::move(impl);
}

LiteralPrefilter::LiteralPrefilter(LiteralPrefilter&&) noexcept = default;
LiteralPrefilter& LiteralPrefilter::operator=(LiteralPrefilter&&) noexcept = default;
LiteralPrefilter::~LiteralPrefilter() = default;

bool LiteralPrefilter::may_match(std::string_view text) const {
  const Impl& impl = *impl_;
  if (impl.never) return false;
  if (impl.always) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::vector<bool> seen(impl.strings.size(), false);
  std::vector<int> found;
  // The text is read once, a byte at a time, keeping the one before it in
  // lower case: most pairs of bytes start none of the strings.
  unsigned char before = size > 0 ? lower(bytes[0]) : 0;
  if (size > 0 && bytes[0] >= 0x80) return true;
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x80) return true;
    const unsigned char low = lower(byte);
    const unsigned key = pair_key(before, low);
    before = low;
    if ((impl.starts[key / 64] & (std::uint64_t{1} << (key % 64))) == 0) continue;
    const std::size_t at = i - 1;
    for (int k : impl.by_start[key]) {
      if (seen[k]) continue;
      const std::string& s = impl.strings[k];
      if (size - at < s.size()) continue;
      std::size_t j = 2;
      while (j < s.size() && lower(bytes[at + j]) == static_cast<unsigned char>(s[j])) ++j;
      if (j < s.size()) continue;
      seen[k] = true;
      found.push_back(k);
    }
  }
  std::vector<int> passing;
  impl.filter.AllPotentials(found, &passing);
  return !passing.empty();
}

}  // namespace quillfen
