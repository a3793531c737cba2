#include "internal/translate.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace quillfen::regex {
namespace {

// Unicode White_Space as the body of a character class.
constexpr std::string_view kWhiteSpaceClass =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

std::string hex_escape(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  return buf;
}

// What a part of an expression can do around \b, over all the ways it can
// match. The marked text carries one marker at a boundary, so two \b that
// stand at one position, with only parts that matched nothing between them,
// would need two; and a \b in a repeated group can be passed another number
// of times than a real \b would. Those expressions are refused. Two \b
// count as able to stand at one position unless the characters around that
// position are sure to be both word characters or both not
// ("\bdd\b.*\bof": a "d" and an "o" never have a boundary between them).
// The marker stands between the characters, so a \b before ^ or \A, or
// after $ or \z, at one position, would need to be on both sides of it:
// refused as well.
//
// Sets of what a character next to something can be: a word character, a
// character that is not one, or none (the part took no character there, and
// what stands there comes from around it).
constexpr unsigned kWord = 1;
constexpr unsigned kNonWord = 2;
constexpr unsigned kNone = 4;
constexpr unsigned kAny = kWord | kNonWord;

struct Shape {
  unsigned first = kNone;  // the first character it takes
  unsigned last = kNone;   // the last character it takes
  unsigned starts_b = 0;   // what follows a \b that it can pass before any character
  unsigned ends_b = 0;     // what precedes a \b that it can pass after every character
  // Two \b with nothing taken between them whose surroundings are still
  // open on a side: bit 3 * before + after, each side an index of kWord,
  // kNonWord, kNone.
  unsigned open_twins = 0;
  bool twin_b = false;  // two \b at a position that can be a boundary
  bool has_b = false;
  bool starts_anchor = false;  // can pass ^ or \A before any character
  bool ends_anchor = false;    // can pass $ or \z after every character
};

unsigned kind_index(unsigned kind) { return kind == kWord ? 0 : kind == kNonWord ? 1 : 2; }

// `set` with its kNone replaced by what stands there instead.
unsigned resolved(unsigned set, unsigned instead) {
  return (set & ~kNone) | ((set & kNone) != 0 ? instead : 0);
}

// Adds the twins of every pair of a `before` and an `after`: settled when
// both sides are characters, open otherwise.
void add_twins(Shape& s, unsigned before, unsigned after) {
  for (unsigned b : {kWord, kNonWord, kNone}) {
    if ((before & b) == 0) continue;
    for (unsigned a : {kWord, kNonWord, kNone}) {
      if ((after & a) == 0) continue;
      if (b == kNone || a == kNone) {
        s.open_twins |= 1u << (3 * kind_index(b) + kind_index(a));
      } else if (b != a) {
        s.twin_b = true;
      }
    }
  }
}

Shape then(const Shape& a, const Shape& b) {
  Shape s;
  s.first = resolved(a.first, b.first);
  s.last = resolved(b.last, a.last);
  s.starts_b = resolved(a.starts_b, b.first) | ((a.first & kNone) != 0 ? b.starts_b : 0);
  s.ends_b = resolved(b.ends_b, a.last) | ((b.last & kNone) != 0 ? a.ends_b : 0);
  s.twin_b = a.twin_b || b.twin_b || (a.ends_b != 0 && b.starts_anchor) ||
             (a.ends_anchor && b.starts_b != 0);
  s.has_b = a.has_b || b.has_b;
  s.starts_anchor = a.starts_anchor || ((a.first & kNone) != 0 && b.starts_anchor);
  s.ends_anchor = b.ends_anchor || ((b.last & kNone) != 0 && a.ends_anchor);
  static constexpr unsigned kKinds[] = {kWord, kNonWord, kNone};
  for (unsigned bit = 0; bit < 9; ++bit) {
    const unsigned before = kKinds[bit / 3];
    const unsigned after = kKinds[bit % 3];
    // A's open twins look to B for what follows, B's to A for what precedes.
    if (a.open_twins & (1u << bit)) add_twins(s, before, after == kNone ? b.first : after);
    if (b.open_twins & (1u << bit)) add_twins(s, before == kNone ? a.last : before, after);
  }
  add_twins(s, a.ends_b, b.starts_b);
  return s;
}

Shape either(const Shape& a, const Shape& b) {
  return Shape{a.first | b.first,
               a.last | b.last,
               a.starts_b | b.starts_b,
               a.ends_b | b.ends_b,
               a.open_twins | b.open_twins,
               a.twin_b || b.twin_b,
               a.has_b || b.has_b,
               a.starts_anchor || b.starts_anchor,
               a.ends_anchor || b.ends_anchor};
}

// One character that is a word character (`kWord`), one that is not, or
// either.
Shape character(unsigned kind) { return Shape{kind, kind, 0, 0, 0, false, false}; }
constexpr Shape kNothing{};  // an empty group, or a repetition of none
constexpr Shape kStart{kNone, kNone, 0, 0, 0, false, false, true, false};  // ^, \A
constexpr Shape kEnd{kNone, kNone, 0, 0, 0, false, false, false, true};    // $, \z
constexpr Shape kBoundary{kNone, kNone, kNone, kNone, 0, false, true};

// The noncharacters U+FDD0..U+FDEF stand for \b in a prepared text, so an
// expression may not name one: it would match where a boundary was marked.
bool is_reserved(char32_t c) { return c >= 0xFDD0 && c <= 0xFDEF; }
constexpr const char* kReservedText =
    "the expression names a character of U+FDD0-U+FDEF, which stand for word boundaries";

// What a character of the expression is. Outside ASCII the answer would
// need the properties; either will do there.
unsigned kind_of(char32_t c) {
  if (c >= 0x80) return kAny;
  const bool word =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return word ? kWord : kNonWord;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Rewrites an expression of our dialect into RE2 syntax: \s and \S always,
// \b as the form asks (see the header).
class Rewriter {
 public:
  Rewriter(std::string_view pattern, bool dot_all, BoundaryForm form, char32_t marker)
      : p_(pattern),
        form_(form),
        marker_(form == BoundaryForm::kMarker || form == BoundaryForm::kMarkerOrNative ? marker
                                                                                       : 0),
        m_(marker_ ? hex_escape(marker_) : "") {
    dot_all_.push_back(dot_all);
    frames_.emplace_back();
  }

  std::optional<std::string> run() {
    for (std::size_t pos = 0; pos < p_.size();) {
      const std::size_t start = pos;
      if (utf8::decode(p_, pos) == utf8::kReplacement && pos - start == 1) {
        fail("invalid UTF-8 in the expression");
        return std::nullopt;
      }
    }
    while (i_ < p_.size()) {
      if (!step()) {
        if (error_.empty()) error_ = "invalid expression";
        return std::nullopt;
      }
    }
    if (frames_.size() == 1) {
      const Shape whole = close_alternative(frames_.back());
      // Open twins meet the text around the match, which can be anything.
      if (whole.twin_b || whole.open_twins != 0) {
        unsupported_boundary_ = true;
        fail("two word boundaries (\\b) that can stand at one position are not supported");
        return std::nullopt;
      }
    }
    return out_;
  }

  bool uses_boundary() const { return uses_boundary_; }
  const std::string& error() const { return error_; }
  bool unsupported_boundary() const { return unsupported_boundary_; }

 private:
  // The shapes of the group being read: its finished alternatives, and of
  // the current one the part before its last item and that item, to which
  // a repetition applies.
  struct Frame {
    std::optional<Shape> alternatives;
    Shape before;
    std::optional<Shape> last;
  };

  static Shape close_alternative(const Frame& f) {
    const Shape whole = f.last ? then(f.before, *f.last) : f.before;
    return f.alternatives ? either(*f.alternatives, whole) : whole;
  }

  void add_item(const Shape& shape) {
    Frame& f = frames_.back();
    if (f.last) f.before = then(f.before, *f.last);
    f.last = shape;
    after_repetition_ = false;
    after_flags_ = false;
  }

  // A repetition of the last item, from `min` to `max` times (max < 0: no
  // limit). Only the laziness mark may follow one. An optional \b ("?",
  // "{0,1}") is passed at most once, as a real one is.
  bool repeat(long min, long max) {
    Frame& f = frames_.back();
    // RE2 would apply it to what stands before the flags.
    if (after_flags_) return fail("missing argument to repetition operator");
    if (after_repetition_ || !f.last) return true;  // RE2 judges these
    after_repetition_ = true;
    if (f.last->has_b && (max < 0 || max > 1)) {
      unsupported_boundary_ = true;
      return fail("a word boundary (\\b) inside a repeated group is not supported");
    }
    if (max == 0) {
      *f.last = kNothing;
    } else if (min == 0) {
      *f.last = either(*f.last, kNothing);
    }
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool bad_escape(std::size_t begin) {
    std::size_t end = std::min(i_ + 1, p_.size());
    return fail("invalid escape sequence: " + std::string(p_.substr(begin, end - begin)));
  }

  bool marked() const { return marker_ != 0; }

  // One character of the text, of the given kind (kWord, kNonWord, kAny).
  void atom(std::string_view text, unsigned kind = kAny) {
    add_item(character(kind));
    last_was_boundary_ = false;
    if (marked()) {
      out_ += "(?:";
      out_ += m_;
      out_ += '?';
      out_ += text;
      out_ += ')';
    } else {
      out_ += text;
    }
  }

  void raw(std::string_view text) {
    last_was_boundary_ = false;
    out_ += text;
  }

  // A class that excludes the marker in marked mode: "[^" body M "]".
  std::string negated(std::string_view body) const {
    std::string s = "[^";
    s += body;
    if (marked()) s += m_;
    s += ']';
    return s;
  }

  bool step() {
    const char c = p_[i_];
    switch (c) {
      case '\\': return escape();
      case '[': return char_class();
      case '(': return open_group();
      case ')':
        if (dot_all_.size() > 1) dot_all_.pop_back();
        if (frames_.size() > 1) {
          const Shape group = close_alternative(frames_.back());
          frames_.pop_back();
          add_item(group);
        }
        ++i_;
        raw(")");
        return true;
      case '|': {
        Frame& f = frames_.back();
        f.alternatives = close_alternative(f);
        f.before = Shape{};
        f.last.reset();
        after_repetition_ = false;
        after_flags_ = false;
        ++i_;
        raw("|");
        return true;
      }
      case '^':
        ++i_;
        add_item(kStart);
        raw("^");
        return true;
      case '$':
        ++i_;
        add_item(kEnd);
        if (marked()) {
          raw("(?:" + m_ + "?$)");
        } else {
          raw("$");
        }
        return true;
      case '*':
      case '+':
      case '?':
        if (!repeat(c == '+' ? 1 : 0, c == '?' ? 1 : -1)) return false;
        ++i_;
        raw(std::string(1, c));
        return true;
      case '{': {
        const auto repeated = repetition();
        if (!repeated) return false;
        if (*repeated) return true;
        ++i_;
        atom("\\{", kNonWord);
        return true;
      }
      case '.':
        ++i_;
        if (!marked()) {
          atom(".");
        } else {
          atom(negated(dot_all_.back() ? "" : "\\n"));
        }
        return true;
      default: {
        const std::size_t start = i_;
        const char32_t cp = utf8::decode(p_, i_);
        if (is_reserved(cp)) return fail(kReservedText);
        atom(p_.substr(start, i_ - start), kind_of(cp));
        return true;
      }
    }
  }

  // "{n}", "{n,}" or "{n,m}" is a repetition; anything else is a literal "{".
  // Nothing when it is one that the expression cannot have.
  std::optional<bool> repetition() {
    std::size_t j = i_ + 1;
    const auto digits = [&](long& value) {
      const std::size_t s = j;
      value = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
        if (value < 100000) value = value * 10 + (p_[j] - '0');  // RE2 limits it far below
        ++j;
      }
      return j > s;
    };
    long min = 0;
    long max = 0;
    if (!digits(min)) return false;
    max = min;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      if (!digits(max)) max = -1;
    }
    if (j >= p_.size() || p_[j] != '}') return false;
    if (!repeat(min, max)) return std::nullopt;
    raw(p_.substr(i_, j + 1 - i_));
    i_ = j + 1;
    return true;
  }

  bool open_group() {
    std::size_t j = i_ + 1;
    bool dot_all = dot_all_.back();
    if (j < p_.size() && p_[j] == '?') {
      ++j;
      if (j < p_.size() && (p_[j] == 'P' || p_[j] == '<')) {
        // Named capture group: copied as it is.
        const std::size_t close = p_.find('>', j);
        if (close == std::string_view::npos) return false;
        j = close + 1;
      } else {
        bool negate = false;
        for (; j < p_.size() && p_[j] != ':' && p_[j] != ')'; ++j) {
          if (p_[j] == '-') {
            negate = true;
          } else if (p_[j] == 's') {
            dot_all = !negate;
          }
        }
        if (j >= p_.size()) return fail("missing closing )");
        if (p_[j] == ')') {
          // "(?flags)" changes the flags of the enclosing group.
          dot_all_.back() = dot_all;
          after_flags_ = true;
          raw(p_.substr(i_, j + 1 - i_));
          i_ = j + 1;
          return true;
        }
        ++j;  // past ':'
      }
    }
    frames_.emplace_back();
    after_repetition_ = false;
    after_flags_ = false;
    dot_all_.push_back(dot_all);
    raw(p_.substr(i_, j - i_));
    i_ = j;
    return true;
  }

  // \p and \P with a one-letter or a braced name; returns the positive form
  // and whether it was negated.
  bool property(std::string& positive, bool& negate) {
    negate = p_[i_] == 'P';
    ++i_;
    if (i_ >= p_.size()) return false;
    if (p_[i_] == '{') {
      const std::size_t close = p_.find('}', i_);
      if (close == std::string_view::npos) return false;
      std::string name(p_.substr(i_ + 1, close - i_ - 1));
      if (!name.empty() && name[0] == '^') {
        negate = !negate;
        name.erase(0, 1);
      }
      positive = "\\p{" + name + "}";
      i_ = close + 1;
    } else {
      const std::size_t start = i_;
      utf8::decode(p_, i_);
      positive = "\\p" + std::string(p_.substr(start, i_ - start));
    }
    return true;
  }

  // A single-character escape after the backslash (\x.., octal, \n, \., ...):
  // its code point, for ranges inside classes. As RE2 reads them: \x and two
  // hexadecimal digits or any number of them in braces (up to U+10FFFF); an
  // octal escape of up to three digits that is \0 or has at least two (a
  // lone \1 to \7 would be a back-reference); \a \f \t \n \r \v; and any
  // ASCII character that is neither a letter nor a digit, as itself.
  // Returns false, with the error set, for any other.
  bool char_escape(char32_t& cp) {
    const std::size_t begin = i_ - 1;  // the backslash
    const char c = p_[i_];
    if (c == 'x') {
      ++i_;
      if (i_ < p_.size() && p_[i_] == '{') {
        std::size_t j = i_ + 1;
        char32_t value = 0;
        for (; j < p_.size() && is_hex(p_[j]); ++j) {
          value = value * 16 + hex_value(p_[j]);
          if (value > 0x10FFFF) break;
        }
        if (j == i_ + 1 || j >= p_.size() || p_[j] != '}') {
          i_ = std::min(j, p_.size() - 1);
          return bad_escape(begin);
        }
        cp = value;
        i_ = j + 1;
        return true;
      }
      if (i_ + 2 > p_.size() || !is_hex(p_[i_]) || !is_hex(p_[i_ + 1])) {
        i_ = std::min(i_ + 1, p_.size() - 1);
        return bad_escape(begin);
      }
      cp = static_cast<char32_t>(hex_value(p_[i_]) * 16 + hex_value(p_[i_ + 1]));
      i_ += 2;
      return true;
    }
    if (c >= '0' && c <= '7') {
      if (c != '0' && (i_ + 1 >= p_.size() || p_[i_ + 1] < '0' || p_[i_ + 1] > '7'))
        return bad_escape(begin);
      cp = 0;
      for (int k = 0; k < 3 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++k) {
        cp = cp * 8 + static_cast<char32_t>(p_[i_++] - '0');
      }
      return true;
    }
    static constexpr std::pair<char, char32_t> kControls[] = {
        {'a', 0x07}, {'f', 0x0C}, {'t', 0x09}, {'n', 0x0A}, {'r', 0x0D}, {'v', 0x0B}};
    for (const auto& [letter, code] : kControls) {
      if (c == letter) {
        ++i_;
        cp = code;
        return true;
      }
    }
    if (static_cast<unsigned char>(c) < 0x80 &&
        !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      ++i_;
      cp = static_cast<unsigned char>(c);
      return true;
    }
    // The whole character after the backslash, for the message.
    std::size_t after = i_;
    utf8::decode(p_, after);
    i_ = after - 1;
    return bad_escape(begin);
  }

  bool escape() {
    ++i_;
    if (i_ >= p_.size()) return fail("trailing backslash at the end of the expression");
    const char c = p_[i_];
    switch (c) {
      case 'b':
        ++i_;
        uses_boundary_ = true;
        // \b\b is one boundary, and one marker; but not when a repetition
        // follows, which applies to the second alone.
        if (!last_was_boundary_ ||
            (i_ < p_.size() && std::string_view("*+?{").find(p_[i_]) != std::string_view::npos)) {
          add_item(kBoundary);
          if (form_ == BoundaryForm::kMarker) out_ += m_;
          if (form_ == BoundaryForm::kMarkerOrNative) out_ += "(?:\\b|" + m_ + ")";
        } else {
          after_repetition_ = false;
        }
        if (form_ == BoundaryForm::kNative) out_ += "\\b";
        last_was_boundary_ = true;
        return true;
      case 'B':
      case 'C': return fail(std::string("\\") + c + " is not supported");
      case 'A':
        ++i_;
        add_item(kStart);
        raw("\\A");
        return true;
      case 'z':
        ++i_;
        add_item(kEnd);
        raw(marked() ? "(?:" + m_ + "?\\z)" : "\\z");
        return true;
      case 's':
        ++i_;
        atom("[" + std::string(kWhiteSpaceClass) + "]", kNonWord);
        return true;
      case 'S':
        ++i_;
        atom(negated(kWhiteSpaceClass));
        return true;
      case 'd':
      case 'w':
        ++i_;
        atom(std::string("\\") + c, kWord);
        return true;
      case 'D':
      case 'W':
        ++i_;
        atom(marked() ? negated(c == 'D' ? "\\d" : "\\w") : std::string("\\") + c);
        return true;
      case 'p':
      case 'P': {
        std::string positive;
        bool negate;
        if (!property(positive, negate)) return false;
        atom(negate ? negated(positive) : positive);
        return true;
      }
      case 'Q': {
        ++i_;
        std::size_t end = p_.find("\\E", i_);
        if (end == std::string_view::npos) end = p_.size();
        while (i_ < end) {
          char32_t cp = utf8::decode(p_, i_);
          if (is_reserved(cp)) return fail(kReservedText);
          atom(hex_escape(cp), kind_of(cp));
        }
        if (end < p_.size()) i_ = end + 2;
        return true;
      }
      default: {
        char32_t cp;
        if (!char_escape(cp)) return false;
        if (is_reserved(cp)) return fail(kReservedText);
        atom(hex_escape(cp), kind_of(cp));
        return true;
      }
    }
  }

  // Parses "[...]" into ranges, positive items and negated items, and writes
  // it back with \s and \S expanded and, in marked mode, the marker excluded.
  bool char_class() {
    ++i_;
    bool negate_class = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negate_class = true;
      ++i_;
    }
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<std::string> positives;
    std::vector<std::string> negatives;
    bool first = true;
    for (;;) {
      if (i_ >= p_.size()) return fail("missing closing ]");
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      // "[:name:]"; a "[:" that no ":]" follows is a "[" like any other.
      const std::size_t close = p_[i_] == '[' && i_ + 2 < p_.size() && p_[i_ + 1] == ':'
                                    ? p_.find(":]", i_ + 2)
                                    : std::string_view::npos;
      if (close != std::string_view::npos) {
        std::string name(p_.substr(i_ + 2, close - i_ - 2));
        if (!name.empty() && name[0] == '^') {
          negatives.push_back("[:" + name.substr(1) + ":]");
        } else {
          positives.push_back("[:" + name + ":]");
        }
        i_ = close + 2;
        continue;
      }
      char32_t lo;
      if (p_[i_] == '\\') {
        ++i_;
        if (i_ >= p_.size()) return false;
        const char e = p_[i_];
        if (e == 's' || e == 'S' || e == 'd' || e == 'D' || e == 'w' || e == 'W') {
          ++i_;
          const bool neg = e == 'S' || e == 'D' || e == 'W';
          const char lower = static_cast<char>(e | 0x20);
          std::string item =
              lower == 's' ? std::string(kWhiteSpaceClass) : std::string("\\") + lower;
          (neg ? negatives : positives).push_back(item);
          continue;
        }
        if (e == 'p' || e == 'P') {
          std::string positive;
          bool negate;
          if (!property(positive, negate)) return false;
          (negate ? negatives : positives).push_back(positive);
          continue;
        }
        if (!char_escape(lo)) return false;
      } else {
        lo = utf8::decode(p_, i_);
      }
      char32_t hi = lo;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        if (p_[i_] == '\\') {
          ++i_;
          if (i_ >= p_.size() || !char_escape(hi)) return false;
        } else {
          hi = utf8::decode(p_, i_);
        }
        if (hi < lo) return fail("invalid character class range");
      }
      if (is_reserved(lo) || is_reserved(hi)) return fail(kReservedText);
      ranges.emplace_back(lo, hi);
    }

    std::string body;
    for (auto [lo, hi] : ranges) {
      const auto add = [&](char32_t a, char32_t b) {
        if (a > b) return;
        body += hex_escape(a);
        if (b != a) body += "-" + hex_escape(b);
      };
      if (marked() && !negate_class && lo <= marker_ && marker_ <= hi) {
        add(lo, marker_ - 1);
        add(marker_ + 1, hi);
      } else {
        add(lo, hi);
      }
    }
    for (const auto& item : positives) body += item;

    if (negate_class) {
      // The complement of a union that holds a complement cannot be written
      // as one RE2 class; no rule needs it.
      if (!negatives.empty())
        return fail("a negated class that holds a negated class is not supported");
      atom(negated(body));
      return true;
    }
    std::vector<std::string> alternatives;
    if (!body.empty()) alternatives.push_back("[" + body + "]");
    for (const auto& item : negatives) alternatives.push_back(negated(item));
    if (alternatives.empty()) return false;
    if (alternatives.size() == 1) {
      atom(alternatives[0]);
    } else {
      std::string joined = "(?:";
      for (std::size_t k = 0; k < alternatives.size(); ++k) {
        if (k) joined += '|';
        joined += alternatives[k];
      }
      atom(joined + ")");
    }
    return true;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  BoundaryForm form_;
  char32_t marker_;
  std::string m_;
  std::vector<bool> dot_all_;
  std::vector<Frame> frames_;
  std::string out_;
  std::string error_;
  bool uses_boundary_ = false;
  bool last_was_boundary_ = false;
  bool after_repetition_ = false;
  bool after_flags_ = false;  // the last thing read was a "(?flags)" group
  bool unsupported_boundary_ = false;
};

}  // namespace

std::string with_flag_prefix(std::string_view pattern, bool case_insensitive, bool multi_line,
                             bool dot_all) {
  std::string s;
  if (case_insensitive || multi_line || dot_all) {
    s = "(?";
    if (case_insensitive) s += 'i';
    if (multi_line) s += 'm';
    if (dot_all) s += 's';
    s += ')';
  }
  s += pattern;
  return s;
}

std::optional<Translation> translate_pattern(std::string_view pattern, bool dot_all,
                                             BoundaryForm form, char32_t marker,
                                             TranslationError* error) {
  Rewriter rw(pattern, dot_all, form, marker);
  auto out = rw.run();
  if (!out) {
    if (error) *error = TranslationError{rw.error(), rw.unsupported_boundary()};
    return std::nullopt;
  }
  return Translation{std::move(*out), rw.uses_boundary()};
}

}  // namespace quillfen::regex
