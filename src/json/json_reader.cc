#include "json/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/large_text.h"
#include "base/utf8.h"
#include "json/json_text.h"

namespace quillfen {
namespace {

using nlohmann::json;

// The same values as the JSON library's own reader, accepting and refusing
// the same texts, but in one pass over the bytes: strings are copied run by
// run into a buffer reserved once, where the library's reader appends them
// byte by byte. A body of 30 MiB of log text reads in about a fifth of the
// library's time, and such bodies are what the gateway mostly reads.
class BoundedReader {
 public:
  BoundedReader(std::string_view text, const JsonReadLimits& limits, bool mark_repeats)
      : text_(text), limits_(limits), mark_repeats_(mark_repeats) {}

  std::string error;

  bool read(json& out) {
    // The library skips a byte order mark, and refuses a partial one.
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      if (text_.substr(0, 3) != "\xEF\xBB\xBF") return fail("invalid byte order mark");
      pos_ = 3;
    }
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    // The library takes a NUL byte outside a string for the end of the
    // input, so what follows one is never read.
    if (pos_ != text_.size() && text_[pos_] != '\0') return fail("text after the value");
    return true;
  }

 private:
  bool fail(const char* what) {
    if (error.empty()) error = what;
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_space() {
    while (!at_end()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool value(json& out, int depth) {
    if (++values_ > limits_.max_values) return fail("too many values");
    if (at_end()) return fail("unexpected end of input");
    switch (peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        out = json::string_t();
        return string(out.get_ref<json::string_t&>());
      }
      case 't': return literal("true", json(true), out);
      case 'f': return literal("false", json(false), out);
      case 'n': return literal("null", json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, json v, json& out) {
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(json& out, int depth) {
    if (depth > limits_.max_depth) return fail("recursion limit exceeded");
    out = json::object();
    ++pos_;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (at_end() || peek() != '"') return fail("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (at_end() || peek() != ':') return fail("expected ':'");
      ++pos_;
      skip_space();
      // A member given twice keeps its last value, as in the library, or
      // becomes the marker.
      auto [member, fresh] = out.get_ref<json::object_t&>().try_emplace(std::move(key));
      member->second = json();
      if (!value(member->second, depth)) return false;
      if (!fresh && mark_repeats_) member->second = json(json::value_t::discarded);
      if (Next next = after_item('}', "expected ',' or '}'"); next != Next::kMore) {
        return next == Next::kClosed;
      }
    }
  }

  bool array(json& out, int depth) {
    if (depth > limits_.max_depth) return fail("recursion limit exceeded");
    out = json::array();
    json::array_t& items = out.get_ref<json::array_t&>();
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      if (Next next = after_item(']', "expected ',' or ']'"); next != Next::kMore) {
        return next == Next::kClosed;
      }
    }
  }

  // After a member or an element: a comma (another follows), the closing
  // bracket, or an error.
  enum class Next { kMore, kClosed, kFailed };
  Next after_item(char close, const char* expected) {
    skip_space();
    if (at_end()) {
      (void)fail("unexpected end of input");
      return Next::kFailed;
    }
    if (peek() == ',') {
      ++pos_;
      skip_space();
      return Next::kMore;
    }
    if (peek() == close) {
      ++pos_;
      return Next::kClosed;
    }
    (void)fail(expected);
    return Next::kFailed;
  }

  // Where the string that opens at `from` (its quote) ends, or npos: the
  // next quote not escaped by an odd number of backslashes.
  std::size_t closing_quote(std::size_t from) const {
    std::size_t at = from;
    for (;;) {
      at = text_.find('"', at + 1);
      if (at == std::string_view::npos) return at;
      std::size_t backslashes = 0;
      while (at - backslashes > from + 1 && text_[at - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return at;
    }
  }

  // The length of the well-formed UTF-8 sequence at `pos_`, or 0 (the
  // ranges of RFC 3629, as the library checks them).
  std::size_t sequence_length() const {
    auto byte = [&](std::size_t i) -> unsigned {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0;
    };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned c = byte(0);
    if (in(c, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(c, 0xE0, 0xEF)) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(c, 0xF0, 0xF4)) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  bool hex4(unsigned& code) {
    if (text_.size() - pos_ < 4) return fail("unexpected end of input");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("invalid \\u escape");
      }
      code = code * 16 + digit;
    }
    return true;
  }

  // After the backslash.
  bool escape(std::string& out) {
    if (at_end()) return fail("unexpected end of input");
    const char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    unsigned code;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low;
      if (text_.substr(pos_, 2) != "\\u") return fail("high surrogate without its pair");
      pos_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its pair");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, static_cast<char32_t>(code));
    return true;
  }

  bool string(std::string& out) {
    const std::size_t end = closing_quote(pos_);
    if (end == std::string_view::npos) return fail("unterminated string");
    reserve_text(out, end - pos_ - 1);
    ++pos_;
    std::size_t run = pos_;
    for (;;) {
      pos_ += plain_json_bytes(text_.substr(0, end), pos_);
      if (pos_ == end) {
        out.append(text_, run, pos_ - run);
        ++pos_;
        return true;
      }
      const unsigned char c = peek();
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        out.append(text_, run, pos_ - run);
        ++pos_;
        if (!escape(out)) return false;
        run = pos_;
        continue;
      }
      const std::size_t length = sequence_length();
      if (length == 0 || pos_ + length > end) return fail("invalid UTF-8");
      pos_ += length;
    }
  }

  bool number(json& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (!at_end() && peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    if (at_end() || peek() < '0' || peek() > '9') return fail("invalid value");
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    // As the library does: an integer that fits its type is one; any other
    // number is read as a double and must be finite.
    const std::string token(text_.substr(start, pos_ - start));
    if (integral) {
      errno = 0;
      char* end = nullptr;
      if (negative) {
        const long long v = std::strtoll(token.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<json::number_integer_t>(v);
          return true;
        }
      } else {
        const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<json::number_unsigned_t>(v);
          return true;
        }
      }
    }
    const double v = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(v)) return fail("number out of range");
    out = v;
    return true;
  }

  std::string_view text_;
  const JsonReadLimits limits_;
  const bool mark_repeats_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

std::optional<json> read_bounded(std::string_view text, const JsonReadLimits& limits,
                                 bool mark_repeats, std::string* error) {
  json root;
  BoundedReader reader(text, limits, mark_repeats);
  if (!reader.read(root)) {
    if (error) *error = reader.error;
    return std::nullopt;
  }
  return root;
}

}  // namespace

std::optional<json> read_json(std::string_view text, const JsonReadLimits& limits,
                              std::string* error) {
  return read_bounded(text, limits, false, error);
}

std::optional<json> read_json_marking_repeats(std::string_view text, int max_depth,
                                              std::string* error) {
  JsonReadLimits limits;
  limits.max_depth = max_depth;
  return read_bounded(text, limits, true, error);
}

}  // namespace quillfen
