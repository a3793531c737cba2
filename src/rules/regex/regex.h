// Regular expressions for the risk rules and the masking of assignments.
//
// The dialect is RE2's syntax with three differences that the rule documents
// rely on:
//   - \s and \S are Unicode White_Space and its complement (also inside
//     character classes), not only the ASCII blanks;
//   - \b is a Unicode word boundary: word characters are the Alphabetic
//     characters, marks, decimal digits, connector punctuation and the two
//     join controls;
//   - case-insensitive matching folds Unicode letters.
// Searching is linear in the length of the text, whatever the expression.
// \B and \C are not offered; an expression that uses them does not compile.
// Neither does one with a \b inside a repeated group ("(a|\b)*", "(\bx)?")
// or with two \b that can stand at one position, only parts that may match
// nothing between them ("\b(?:x)?\b"; "\b\b" is one \b). Escapes are
// RE2's: \x with two hexadecimal digits or some in braces, octal \0 or of
// two or three digits (\1 to \9 alone are refused), \a \f \t \n \r \v,
// the classes \d \D \w \W \s \S \p \P, \A \z \b, \Q...\E, and every ASCII
// character that is neither a letter nor a digit as itself; any other
// escape, and a pattern that is not valid UTF-8, does not compile. Inside a
// class "[:name:]" is a POSIX class, and a "[:" that no ":]" follows is a
// "[" like any other.
//
// A Regex is immutable after compilation and may be used from any number of
// threads at once. A Subject is a text prepared for searching; it caches work
// that several expressions share, so one Subject should be searched by all
// the expressions that look at the same text. A Subject is used by one
// thread at a time.
#ifndef QUILLFEN_RULES_REGEX_REGEX_H
#define QUILLFEN_RULES_REGEX_REGEX_H

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::regex {

struct Options {
  bool case_insensitive = false;  // flag letter "i"
  bool multi_line = false;        // "m": ^ and $ also at line starts and ends
  bool dot_all = false;           // "s": . also matches a line feed
};

// A byte range [begin, end) of the searched text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// One match: group 0 is the whole match; a group that did not take part in
// the match is empty (std::nullopt).
struct Match {
  std::vector<std::optional<Span>> groups;
  Span whole() const { return *groups[0]; }
};

class Subject {
 public:
  // How expressions with \b search the text. kFastest lets the engine take
  // the quickest exact way: RE2's own \b when every word character of the
  // text is ASCII (the two agree there), the marked text otherwise. kMarked
  // always takes the marked text, the general way that the others must agree
  // with.
  enum class Boundaries { kFastest, kMarked };

  explicit Subject(std::string_view text, Boundaries boundaries = Boundaries::kFastest);
  ~Subject();
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  std::string_view text() const { return text_; }

  // The text as expressions without \b read it: every byte that is not part
  // of a well-formed UTF-8 sequence written as U+FFFD. The text itself when
  // it is valid UTF-8.
  std::string_view clean_text() const;

  // Whether RE2's own \b reads this text exactly like ours.
  bool native_boundaries() const;

  struct Prepared;  // internal: the text in the form the engine searches

 private:
  friend class Regex;
  friend class RegexSet;
  // The forms of the text that the engine searches (regex.cc): clean (bad
  // bytes replaced) for expressions without \b, marked at every word
  // boundary for expressions with \b, and sparse, marked only where RE2's
  // own \b misses a boundary, for the set's prefilter. nullptr when the text
  // itself can be searched as it is.
  enum class Form { kClean, kSparse, kMarked };
  const Prepared* form(Form which) const;
  // The sparse form's text and the marker it carries (0 for U+FDD0, ...).
  std::string_view sparse_text(int& marker_slot) const;
  void classify() const;

  std::string_view text_;
  Boundaries boundaries_;
  // Learnt in one pass on first use: -1 unknown, else 0 or 1.
  mutable int valid_utf8_ = -1;
  mutable int native_boundaries_ = -1;
  mutable bool every_marker_present_ = false;
  mutable std::unique_ptr<Prepared> clean_;
  mutable std::unique_ptr<Prepared> sparse_;
  mutable std::unique_ptr<Prepared> marked_;
};

// Why an expression does not compile.
struct CompileError {
  std::string message;
  // It puts a \b where the dialect cannot give it its meaning (see above).
  bool unsupported_boundary = false;
};

class Regex {
 public:
  // Compiles the expression; nothing when it does not compile.
  static std::optional<Regex> compile(std::string_view pattern, Options options = {});
  // The same, telling why when it does not.
  static std::optional<Regex> compile(std::string_view pattern, Options options,
                                      CompileError& error);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // True when the expression matches anywhere in the text.
  bool search(const Subject& subject) const;
  bool search(std::string_view text) const;

  // The leftmost-first match that starts at or after byte `from`; the text
  // before `from` still counts as context for ^ and \b.
  std::optional<Match> find(const Subject& subject, std::size_t from = 0) const;

  // Calls `visit` for every non-overlapping match from left to right; stops
  // early when `visit` returns false.
  void for_each_match(const Subject& subject, const std::function<bool(const Match&)>& visit) const;

  // Number of capture groups, not counting group 0.
  int group_count() const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quillfen::regex

#endif  // QUILLFEN_RULES_REGEX_REGEX_H
