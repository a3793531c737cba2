// The set is RE2's set matching over the translated expressions: one
// automaton runs over the text and reports every expression that matched.
// Two sets are kept, one with RE2's own \b and one without \b; which one a
// text gets depends on whether RE2's \b reads it exactly (regex.cc).
#include "core/regex_set.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <optional>
#include <string>

#include "core/regex_translate.h"

namespace quillfen::regex {

namespace {

enum class Kind : uint8_t {
  kNever,        // does not compile: never matches
  kUnknown,      // compiles, but the set could not take it: always "may"
  kPlain,        // no \b: the set's answer is exact
  kBoundary,     // \b: exact with RE2's \b, else a superset
};

// As for a single expression (regex.cc): the bound on what the automaton may
// keep, whatever text it reads.
constexpr int64_t kSetMemory = 32 << 20;

}  // namespace

struct RegexSet::Impl {
  std::vector<Kind> kinds;
  // Per set, the expression index of each member in the order it was added.
  std::vector<std::size_t> native_members;
  std::vector<std::size_t> relaxed_members;
  std::unique_ptr<RE2::Set> native;   // \b as RE2's own
  std::unique_ptr<RE2::Set> relaxed;  // \b removed
};

namespace {

std::unique_ptr<RE2::Set> new_set() {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kSetMemory);
  return std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
}

// Adds the expression in the given form; false when RE2 does not take it.
bool add(RE2::Set& set, std::vector<std::size_t>& members, std::size_t index,
         const std::string& flagged, bool dot_all, BoundaryForm form) {
  auto t = translate_pattern(flagged, dot_all, form);
  if (!t) return false;
  if (set.Add(t->pattern, nullptr) < 0) return false;
  members.push_back(index);
  return true;
}

}  // namespace

RegexSet::RegexSet(const std::vector<Expression>& expressions) : count_(expressions.size()) {
  auto impl = std::make_unique<Impl>();
  impl->native = new_set();
  impl->relaxed = new_set();
  for (std::size_t k = 0; k < expressions.size(); ++k) {
    const Expression& e = expressions[k];
    if (!Regex::compile(e.pattern, e.options)) {
      impl->kinds.push_back(Kind::kNever);
      continue;
    }
    const std::string flagged = with_flag_prefix(e.pattern, e.options.case_insensitive,
                                                 e.options.multi_line, e.options.dot_all);
    const auto plain = translate_pattern(flagged, e.options.dot_all, BoundaryForm::kNative);
    Kind kind = plain->uses_boundary ? Kind::kBoundary : Kind::kPlain;
    // An expression without \b reads the same in both sets.
    const BoundaryForm relaxed_form =
        kind == Kind::kPlain ? BoundaryForm::kNative : BoundaryForm::kDropped;
    const bool in_native =
        add(*impl->native, impl->native_members, k, flagged, e.options.dot_all,
            BoundaryForm::kNative);
    const bool in_relaxed = in_native && add(*impl->relaxed, impl->relaxed_members, k, flagged,
                                             e.options.dot_all, relaxed_form);
    if (!in_relaxed) {
      // RE2 numbers the members of a set in the order they were added, and a
      // member cannot be taken back: it stays, and its answers are ignored.
      if (in_native) impl->native_members.back() = expressions.size();
      kind = Kind::kUnknown;
    }
    impl->kinds.push_back(kind);
  }
  const bool compiled = impl->native->Compile() && impl->relaxed->Compile();
  if (!compiled) {
    for (Kind& kind : impl->kinds)
      if (kind != Kind::kNever) kind = Kind::kUnknown;
  }
  impl_ = std::move(impl);
}

RegexSet::RegexSet(RegexSet&&) noexcept = default;
RegexSet& RegexSet::operator=(RegexSet&&) noexcept = default;
RegexSet::~RegexSet() = default;

std::vector<SetVerdict> RegexSet::verdicts(const Subject& subject) const {
  std::vector<SetVerdict> out(count_, SetVerdict::kMayMatch);
  const Impl& impl = *impl_;
  for (std::size_t k = 0; k < count_; ++k)
    if (impl.kinds[k] == Kind::kNever) out[k] = SetVerdict::kCannotMatch;

  if (subject.native_boundaries_ < 0) subject.classify();
  const bool native = subject.native_boundaries();
  // With every marker candidate present, the marked text reads the first of
  // them as U+FFFD and no set reads it that way: everything may match.
  if (!native && subject.every_marker_present_) return out;

  const RE2::Set& set = native ? *impl.native : *impl.relaxed;
  const std::vector<std::size_t>& members = native ? impl.native_members : impl.relaxed_members;
  const std::string_view text = subject.clean_text();
  std::vector<int> hits;
  RE2::Set::ErrorInfo error{};
  if (!set.Match(re2::StringPiece(text.data(), text.size()), &hits, &error) &&
      error.kind != RE2::Set::kNoError) {
    return out;  // the automaton gave up: every expression must be asked
  }
  std::vector<bool> hit(count_, false);
  for (int h : hits) {
    const std::size_t k = members[static_cast<std::size_t>(h)];
    if (k < count_) hit[k] = true;
  }
  for (std::size_t k = 0; k < count_; ++k) {
    switch (impl.kinds[k]) {
      case Kind::kNever:
      case Kind::kUnknown:
        break;
      case Kind::kPlain:
        out[k] = hit[k] ? SetVerdict::kMatches : SetVerdict::kCannotMatch;
        break;
      case Kind::kBoundary:
        if (!hit[k]) {
          out[k] = SetVerdict::kCannotMatch;
        } else {
          out[k] = native ? SetVerdict::kMatches : SetVerdict::kMayMatch;
        }
        break;
    }
  }
  return out;
}

}  // namespace quillfen::regex
