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
  }

  std::optional<std::string> run() {
    while (i_ < p_.size()) {
      if (!step()) return std::nullopt;
    }
    return out_;
  }

  bool uses_boundary() const { return uses_boundary_; }

 private:
  bool marked() const { return marker_ != 0; }

  void atom(std::string_view text) {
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
      case '\\':
        return escape();
      case '[':
        return char_class();
      case '(':
        return open_group();
      case ')':
        if (dot_all_.size() > 1) dot_all_.pop_back();
        ++i_;
        raw(")");
        return true;
      case '|':
        ++i_;
        raw("|");
        return true;
      case '^':
        ++i_;
        raw("^");
        return true;
      case '$':
        ++i_;
        if (marked()) {
          raw("(?:" + m_ + "?$)");
        } else {
          raw("$");
        }
        return true;
      case '*':
      case '+':
      case '?':
        ++i_;
        raw(std::string(1, c));
        return true;
      case '{':
        if (repetition()) return true;
        ++i_;
        atom("\\{");
        return true;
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
        utf8::decode(p_, i_);
        atom(p_.substr(start, i_ - start));
        return true;
      }
    }
  }

  // "{n}", "{n,}" or "{n,m}" is a repetition; anything else is a literal "{".
  bool repetition() {
    std::size_t j = i_ + 1;
    const auto digits = [&] {
      const std::size_t s = j;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
      return j > s;
    };
    if (!digits()) return false;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      digits();
    }
    if (j >= p_.size() || p_[j] != '}') return false;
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
        if (j >= p_.size()) return false;
        if (p_[j] == ')') {
          // "(?flags)" changes the flags of the enclosing group.
          dot_all_.back() = dot_all;
          raw(p_.substr(i_, j + 1 - i_));
          i_ = j + 1;
          return true;
        }
        ++j;  // past ':'
      }
    }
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
  // its code point, for ranges inside classes. Returns false when unknown.
  bool char_escape(char32_t& cp) {
    const char c = p_[i_];
    if (c == 'x') {
      ++i_;
      if (i_ < p_.size() && p_[i_] == '{') {
        const std::size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) return false;
        cp = static_cast<char32_t>(std::strtoul(std::string(p_.substr(i_ + 1, close - i_ - 1)).c_str(), nullptr, 16));
        i_ = close + 1;
      } else {
        if (i_ + 2 > p_.size()) return false;
        cp = static_cast<char32_t>(std::strtoul(std::string(p_.substr(i_, 2)).c_str(), nullptr, 16));
        i_ += 2;
      }
      return cp <= 0x10FFFF;
    }
    if (c >= '0' && c <= '7') {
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
        !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      ++i_;
      cp = static_cast<unsigned char>(c);
      return true;
    }
    return false;
  }

  bool escape() {
    ++i_;
    if (i_ >= p_.size()) return false;
    const char c = p_[i_];
    switch (c) {
      case 'b':
        ++i_;
        uses_boundary_ = true;
        if (!last_was_boundary_) {
          if (form_ == BoundaryForm::kMarker) out_ += m_;
          if (form_ == BoundaryForm::kMarkerOrNative) out_ += "(?:\\b|" + m_ + ")";
        }
        if (form_ == BoundaryForm::kNative) out_ += "\\b";
        last_was_boundary_ = true;
        return true;
      case 'B':
      case 'C':
        return false;
      case 'A':
        ++i_;
        raw("\\A");
        return true;
      case 'z':
        ++i_;
        raw(marked() ? "(?:" + m_ + "?\\z)" : "\\z");
        return true;
      case 's':
        ++i_;
        atom("[" + std::string(kWhiteSpaceClass) + "]");
        return true;
      case 'S':
        ++i_;
        atom(negated(kWhiteSpaceClass));
        return true;
      case 'd':
      case 'w':
        ++i_;
        atom(std::string("\\") + c);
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
          atom(hex_escape(cp));
        }
        if (end < p_.size()) i_ = end + 2;
        return true;
      }
      default: {
        char32_t cp;
        if (!char_escape(cp)) return false;
        atom(hex_escape(cp));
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
      if (i_ >= p_.size()) return false;
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (p_[i_] == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return false;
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
          std::string item = lower == 's' ? std::string(kWhiteSpaceClass)
                                          : std::string("\\") + lower;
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
        if (hi < lo) return false;
      }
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
      if (!negatives.empty()) return false;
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
  std::string out_;
  bool uses_boundary_ = false;
  bool last_was_boundary_ = false;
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
                                             BoundaryForm form, char32_t marker) {
  Rewriter rw(pattern, dot_all, form, marker);
  auto out = rw.run();
  if (!out) return std::nullopt;
  return Translation{std::move(*out), rw.uses_boundary()};
}

}  // namespace quillfen::regex
