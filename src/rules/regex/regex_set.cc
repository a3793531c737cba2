// The set is RE2's set matching over the translated expressions: one
// automaton runs over the text and reports every expression that matched.
// A text whose word characters are all ASCII is read by a set with RE2's own
// \b, which is exact there (regex.cc). Any other text is read in its sparse
// form, marked only where RE2's \b misses a boundary, by a set in which \b
// is either RE2's or a marker: exact for expressions without \b, a close
// superset for the others. That set depends on the marker the text takes,
// so it is built for each marker when a text first needs it.
#include "rules/regex/regex_set.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "internal/translate.h"

namespace quillfen::regex {

namespace {

enum class Kind : uint8_t {
  kNever,     // does not compile: never matches
  kUnknown,   // compiles, but the set could not take it: always "may"
  kPlain,     // no \b: the set's answer is exact
  kBoundary,  // \b: exact with RE2's \b, else a superset
};

// As for a single expression (regex.cc): the bound on what the automaton may
// keep, whatever text it reads.
constexpr int64_t kSetMemory = 32 << 20;

}  // namespace

namespace {
constexpr int kMarkerSlots = 32;  // U+FDD0..U+FDEF, as in regex.cc
constexpr char32_t kFirstMarker = 0xFDD0;
}  // namespace

struct RegexSet::Impl {
  std::vector<Kind> kinds;
  // The flagged expression of each member, for building the sparse sets.
  std::vector<std::string> flagged;
  std::vector<bool> dot_all;
  // Per set, the expression index of each member in the order it was added.
  std::vector<std::size_t> native_members;
  std::unique_ptr<RE2::Set> native;  // \b as RE2's own
  // For sparse texts, per marker; nullptr when that set could not be built.
  mutable std::array<std::once_flag, kMarkerSlots> once;
  mutable std::array<std::unique_ptr<RE2::Set>, kMarkerSlots> sparse;
  mutable std::array<std::vector<std::size_t>, kMarkerSlots> sparse_members;

  bool build_sparse(int slot, std::unique_ptr<RE2::Set>& set,
                    std::vector<std::size_t>& members) const;
  const RE2::Set* sparse_for(int slot) const {
    std::call_once(once[slot], [&] {
      std::unique_ptr<RE2::Set> set;
      if (build_sparse(slot, set, sparse_members[slot])) sparse[slot] = std::move(set);
    });
    return sparse[slot].get();
  }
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
         const std::string& flagged, bool dot_all, BoundaryForm form, char32_t marker = 0) {
  auto t = translate_pattern(flagged, dot_all, form, marker);
  if (!t) return false;
  if (set.Add(t->pattern, nullptr) < 0) return false;
  members.push_back(index);
  return true;
}

}  // namespace

// The members that the native set took; one that this set does not take
// leaves the set unbuilt, and every text of this marker gets "may".
bool RegexSet::Impl::build_sparse(int slot, std::unique_ptr<RE2::Set>& set,
                                  std::vector<std::size_t>& members) const {
  set = new_set();
  const char32_t marker = kFirstMarker + static_cast<char32_t>(slot);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (kinds[k] != Kind::kPlain && kinds[k] != Kind::kBoundary) continue;
    // Without \b the marker form only skips markers: exact.
    const BoundaryForm form =
        kinds[k] == Kind::kPlain ? BoundaryForm::kMarker : BoundaryForm::kMarkerOrNative;
    if (!add(*set, members, k, flagged[k], dot_all[k], form, marker)) return false;
  }
  return set->Compile();
}

RegexSet::RegexSet(const std::vector<Expression>& expressions) : count_(expressions.size()) {
  auto impl = std::make_unique<Impl>();
  impl->native = new_set();
  for (std::size_t k = 0; k < expressions.size(); ++k) {
    const Expression& e = expressions[k];
    impl->flagged.push_back(with_flag_prefix(e.pattern, e.options.case_insensitive,
                                             e.options.multi_line, e.options.dot_all));
    impl->dot_all.push_back(e.options.dot_all);
    if (!Regex::compile(e.pattern, e.options)) {
      impl->kinds.push_back(Kind::kNever);
      continue;
    }
    const std::string& flagged = impl->flagged.back();
    const auto plain = translate_pattern(flagged, e.options.dot_all, BoundaryForm::kNative);
    Kind kind = plain->uses_boundary ? Kind::kBoundary : Kind::kPlain;
    const bool in_native = add(*impl->native, impl->native_members, k, flagged, e.options.dot_all,
                               BoundaryForm::kNative);
    // The sparse form must compile too (checked here for the first marker).
    const bool in_sparse =
        in_native && translate_pattern(flagged, e.options.dot_all,
                                       kind == Kind::kPlain ? BoundaryForm::kMarker
                                                            : BoundaryForm::kMarkerOrNative,
                                       kFirstMarker)
                         .has_value();
    if (!in_sparse) {
      // RE2 numbers the members of a set in the order they were added, and a
      // member cannot be taken back: it stays, and its answers are ignored.
      if (in_native) impl->native_members.back() = expressions.size();
      kind = Kind::kUnknown;
    }
    impl->kinds.push_back(kind);
  }
  if (!impl->native->Compile()) {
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

  const RE2::Set* set = impl.native.get();
  const std::vector<std::size_t>* members = &impl.native_members;
  std::string_view text;
  if (native) {
    text = subject.clean_text();
  } else {
    int slot = 0;
    text = subject.sparse_text(slot);
    set = impl.sparse_for(slot);
    if (set == nullptr) return out;
    members = &impl.sparse_members[static_cast<std::size_t>(slot)];
  }
  std::vector<int> hits;
  RE2::Set::ErrorInfo error{};
  if (!set->Match(re2::StringPiece(text.data(), text.size()), &hits, &error) &&
      error.kind != RE2::Set::kNoError) {
    return out;  // the automaton gave up: every expression must be asked
  }
  std::vector<bool> hit(count_, false);
  for (int h : hits) {
    const std::size_t k = (*members)[static_cast<std::size_t>(h)];
    if (k < count_) hit[k] = true;
  }
  for (std::size_t k = 0; k < count_; ++k) {
    switch (impl.kinds[k]) {
      case Kind::kNever:
      case Kind::kUnknown: break;
      case Kind::kPlain: out[k] = hit[k] ? SetVerdict::kMatches : SetVerdict::kCannotMatch; break;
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
