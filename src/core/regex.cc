// The regular-expression layer over RE2.
//
// RE2 gives linear-time matching, inline flags and Unicode case folding, but
// its \s, \S and \b are ASCII-only. We make them Unicode-exact without giving
// up linearity:
//
//   \s, \S   are rewritten into explicit classes of the White_Space set.
//
//   \b       is rewritten into a marker character M. Before such an
//            expression searches a text, the text gets an M at every Unicode
//            word boundary (the "marked" text). \b then means "consume an M",
//            every atom that consumes a character may first skip one M
//            ("(?:M?atom)"), and no atom can consume M itself (".", negated
//            classes and \S, \D, \W, \P exclude it). A $ or \z may skip the M
//            that follows the last word character. Spans found in the marked
//            text are mapped back to offsets of the original text.
//
// M is one of the noncharacters U+FDD0..U+FDEF: the first that the text does
// not contain, so a text can never fake a boundary. An expression is compiled
// for the first marker eagerly and for the others when a text needs them.
#include "core/regex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/utf8.h"

namespace quillfen::regex {
namespace {

constexpr char32_t kFirstMarker = 0xFDD0;
constexpr int kMarkerSlots = 32;  // U+FDD0..U+FDEF
constexpr std::size_t kMarkerBytes = 3;

// Unicode White_Space as the body of a character class.
constexpr std::string_view kWhiteSpaceClass =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

bool is_word_char(char32_t c) {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

constexpr auto kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_';
  }
  return t;
}();

std::string hex_escape(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  return buf;
}

// Rewrites an expression of our dialect into RE2 syntax. With marker == 0 it
// only rewrites \s and \S and notes whether the expression uses \b; with a
// marker it also performs the \b rewriting described at the top of the file.
class Rewriter {
 public:
  Rewriter(std::string_view pattern, bool dot_all, char32_t marker)
      : p_(pattern), marker_(marker), m_(marker ? hex_escape(marker) : "") {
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
        if (marked() && !last_was_boundary_) out_ += m_;
        if (!marked()) out_ += "\\b";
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
  char32_t marker_;
  std::string m_;
  std::vector<bool> dot_all_;
  std::string out_;
  bool uses_boundary_ = false;
  bool last_was_boundary_ = false;
};

std::string flag_prefix(const Options& o) {
  if (!o.case_insensitive && !o.multi_line && !o.dot_all) return "";
  std::string s = "(?";
  if (o.case_insensitive) s += 'i';
  if (o.multi_line) s += 'm';
  if (o.dot_all) s += 's';
  return s + ")";
}

std::unique_ptr<RE2> compile_re2(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(32 << 20);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

// A text in the form that RE2 searches: every byte that is not part of a
// well-formed UTF-8 sequence written as U+FFFD (RE2 would let no class match
// it, so a secret with one stray byte inside would hide), and, for
// expressions with \b, a marker at every word boundary. Both insert bytes;
// `original` and `prepared` translate offsets between the two texts.
struct Subject::Prepared {
  int slot = -1;  // which marker, or -1 when the text carries none
  std::string text;
  // Offsets in `text` of the U+FFFD written for bad bytes (rare).
  std::vector<std::size_t> replacements;

  // Spans are translated with a cursor, a pair of offsets known to match,
  // that moves forward with the search; matches come from left to right, so
  // translating all of them costs one pass over the text.
  mutable std::size_t cursor_prepared = 0;
  mutable std::size_t cursor_original = 0;

  enum class Insertion { kNone, kMarker, kReplacement };

  // The first inserted run at or after `from`, and where it begins.
  Insertion next_insertion(std::size_t from, std::size_t& at) const {
    std::size_t marker = std::string::npos;
    if (slot >= 0) {
      const char last = static_cast<char>(0x90 + slot);
      for (std::size_t p = from; p < text.size(); ++p) {
        const void* hit = std::memchr(text.data() + p, 0xEF, text.size() - p);
        if (hit == nullptr) break;
        p = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        if (p + 2 < text.size() && text[p + 1] == '\xB7' && text[p + 2] == last) {
          marker = p;
          break;
        }
      }
    }
    const auto r = std::lower_bound(replacements.begin(), replacements.end(), from);
    const std::size_t replacement = r == replacements.end() ? std::string::npos : *r;
    if (marker == std::string::npos && replacement == std::string::npos) return Insertion::kNone;
    if (replacement < marker) {
      at = replacement;
      return Insertion::kReplacement;
    }
    at = marker;
    return Insertion::kMarker;
  }

  // Moves the cursor over the insertion at `at`: a marker stands for no
  // original byte, a replacement for one.
  void pass(Insertion kind, std::size_t at) const {
    cursor_original += at - cursor_prepared + (kind == Insertion::kReplacement ? 1 : 0);
    cursor_prepared = at + kMarkerBytes;
  }

  std::size_t original(std::size_t t) const {
    if (t < cursor_prepared) cursor_prepared = cursor_original = 0;
    for (std::size_t at; ;) {
      const Insertion kind = next_insertion(cursor_prepared, at);
      if (kind == Insertion::kNone || at >= t) break;
      pass(kind, at);
    }
    cursor_original += t - cursor_prepared;
    cursor_prepared = t;
    return cursor_original;
  }

  // The offset of an original offset, before anything inserted there.
  std::size_t prepared(std::size_t o) const {
    if (o < cursor_original) cursor_prepared = cursor_original = 0;
    for (std::size_t at; ;) {
      const Insertion kind = next_insertion(cursor_prepared, at);
      if (kind == Insertion::kNone || cursor_original + (at - cursor_prepared) >= o) break;
      pass(kind, at);
    }
    cursor_prepared += o - cursor_original;
    cursor_original = o;
    return cursor_prepared;
  }
};

Subject::Subject(std::string_view text) : text_(text) {}
Subject::~Subject() = default;

namespace {

// Which of the candidate markers occur in the text (bit k: U+FDD0 + k).
uint32_t markers_present(std::string_view text) {
  uint32_t present = 0;
  for (std::size_t pos = 0;;) {
    pos = text.find("\xEF\xB7", pos);
    if (pos == std::string_view::npos || pos + 2 >= text.size()) break;
    const unsigned char b = static_cast<unsigned char>(text[pos + 2]);
    if (b >= 0x90 && b <= 0xAF) present |= 1u << (b - 0x90);
    pos += 2;
  }
  return present;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    if (utf8::decode(text, pos) == utf8::kReplacement && pos - start == 1) return false;
  }
  return true;
}

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

std::unique_ptr<Subject::Prepared> prepare(std::string_view text, bool with_markers) {
  auto m = std::make_unique<Subject::Prepared>();
  std::string marker;
  if (with_markers) {
    const uint32_t present = markers_present(text);
    int slot = 0;
    while (slot < kMarkerSlots && (present & (1u << slot))) ++slot;
    // When every candidate occurs, the first is searched as if it were a
    // bad byte: no expression of ours tells the two apart.
    m->slot = slot == kMarkerSlots ? 0 : slot;
    utf8::append(marker, kFirstMarker + static_cast<char32_t>(m->slot));
  }
  const bool replace_first_marker = with_markers && m->slot == 0 &&
                                    (markers_present(text) & 1u) != 0;

  // Two passes: the first counts what the second inserts, so the text is
  // allocated once; ASCII, the common case, needs no decoding.
  const auto walk = [&](auto&& on_boundary, auto&& on_bad, auto&& on_char) {
    bool prev_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      const unsigned char b = static_cast<unsigned char>(text[pos]);
      bool word = false;
      bool bad = false;
      if (b < 0x80) {
        word = kAsciiWord[b];
        ++pos;
      } else {
        const char32_t c = utf8::decode(text, pos);
        bad = (c == utf8::kReplacement && pos - start == 1) ||
              (replace_first_marker && c == kFirstMarker);
        word = !bad && with_markers && is_word_char(c);
      }
      if (with_markers && word != prev_word) on_boundary(start);
      prev_word = word;
      if (bad) {
        on_bad(start, pos);
      } else {
        on_char(start, pos);
      }
    }
    if (with_markers && prev_word) on_boundary(text.size());
  };
  std::size_t extra = 0;
  walk([&](std::size_t) { extra += kMarkerBytes; },
       [&](std::size_t a, std::size_t b) { extra += kReplacementBytes.size() - (b - a); },
       [](std::size_t, std::size_t) {});
  m->text.resize(text.size() + extra);
  char* const base = m->text.data();
  char* out = base;
  std::size_t run_start = 0;
  const auto flush = [&](std::size_t upto) {
    std::memcpy(out, text.data() + run_start, upto - run_start);
    out += upto - run_start;
    run_start = upto;
  };
  walk(
      [&](std::size_t at) {
        flush(at);
        std::memcpy(out, marker.data(), kMarkerBytes);
        out += kMarkerBytes;
      },
      [&](std::size_t a, std::size_t b) {
        flush(a);
        m->replacements.push_back(static_cast<std::size_t>(out - base));
        std::memcpy(out, kReplacementBytes.data(), kReplacementBytes.size());
        out += kReplacementBytes.size();
        run_start = b;
      },
      [](std::size_t, std::size_t) {});
  flush(text.size());
  return m;
}

}  // namespace

struct Regex::Impl {
  std::string pattern;  // with the flag prefix, in our dialect
  bool dot_all = false;
  bool uses_boundary = false;
  std::unique_ptr<RE2> plain;  // when the expression has no \b
  mutable std::array<std::once_flag, kMarkerSlots> once;
  mutable std::array<std::unique_ptr<RE2>, kMarkerSlots> by_marker;

  const RE2* for_marker(int slot) const {
    std::call_once(once[slot], [&] {
      Rewriter rw(pattern, dot_all, kFirstMarker + static_cast<char32_t>(slot));
      if (auto text = rw.run()) by_marker[slot] = compile_re2(*text);
    });
    return by_marker[slot].get();
  }

  const RE2* engine_for(const Subject::Prepared* form) const {
    return uses_boundary ? for_marker(form->slot) : plain.get();
  }
};

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = flag_prefix(options) + std::string(pattern);
  impl->dot_all = options.dot_all;
  Rewriter probe(impl->pattern, options.dot_all, 0);
  auto plain = probe.run();
  if (!plain) return std::nullopt;
  impl->uses_boundary = probe.uses_boundary();
  if (!impl->uses_boundary) {
    impl->plain = compile_re2(*plain);
    if (!impl->plain) return std::nullopt;
  } else if (!impl->for_marker(0)) {
    return std::nullopt;
  }
  return Regex(std::move(impl));
}

int Regex::group_count() const {
  const RE2* re = impl_->uses_boundary ? impl_->for_marker(0) : impl_->plain.get();
  return re->NumberOfCapturingGroups();
}

const Subject::Prepared* Subject::form(bool with_markers) const {
  if (with_markers) {
    if (!marked_) marked_ = prepare(text_, true);
    return marked_.get();
  }
  if (valid_utf8_ < 0) valid_utf8_ = is_valid_utf8(text_) ? 1 : 0;
  if (valid_utf8_ == 1) return nullptr;
  if (!clean_) clean_ = prepare(text_, false);
  return clean_.get();
}

std::optional<Match> Regex::find(const Subject& subject, std::size_t from) const {
  if (from > subject.text().size()) return std::nullopt;
  const Subject::Prepared* form = subject.form(impl_->uses_boundary);
  const RE2* re = impl_->engine_for(form);
  if (re == nullptr) return std::nullopt;
  const std::string_view text = form ? std::string_view(form->text) : subject.text();
  if (form) from = form->prepared(from);
  const int n = re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const re2::StringPiece piece(text.data(), text.size());
  if (!re->Match(piece, from, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    return std::nullopt;
  }
  Match m;
  m.groups.reserve(groups.size());
  std::vector<std::size_t> ends;  // offsets to translate, in rising order
  for (const auto& g : groups) {
    if (g.data() == nullptr) {
      m.groups.emplace_back();
      continue;
    }
    const std::size_t b = static_cast<std::size_t>(g.data() - text.data());
    m.groups.push_back(Span{b, b + g.size()});
    ends.push_back(b);
    ends.push_back(b + g.size());
  }
  if (form) {
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<std::size_t> mapped(ends.size());
    for (std::size_t k = 0; k < ends.size(); ++k) mapped[k] = form->original(ends[k]);
    const auto translate = [&](std::size_t t) {
      return mapped[static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), t) -
                                             ends.begin())];
    };
    for (auto& g : m.groups) {
      if (g) *g = Span{translate(g->begin), translate(g->end)};
    }
  }
  return m;
}

bool Regex::search(const Subject& subject) const {
  const Subject::Prepared* form = subject.form(impl_->uses_boundary);
  const RE2* re = impl_->engine_for(form);
  if (re == nullptr) return false;
  const std::string_view t = form ? std::string_view(form->text) : subject.text();
  return re->Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::UNANCHORED,
                   nullptr, 0);
}

bool Regex::search(std::string_view text) const {
  Subject subject(text);
  return search(subject);
}

void Regex::for_each_match(const Subject& subject,
                           const std::function<bool(const Match&)>& visit) const {
  const std::string_view text = subject.text();
  std::size_t from = 0;
  while (from <= text.size()) {
    auto m = find(subject, from);
    if (!m || !visit(*m)) return;
    const Span w = m->whole();
    if (w.end > w.begin) {
      from = w.end;
    } else if (w.end < text.size()) {
      // An empty match: go on after the next character, as RE2's own global
      // replacement does.
      std::size_t next = w.end;
      utf8::decode(text, next);
      from = next;
    } else {
      return;
    }
  }
}

}  // namespace quillfen::regex
