#include "json/json_text.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace quillfen {
namespace {

// Bytes that end a run of bytes copied as they are.
bool needs_attention(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// Per byte of `word`, its high bit set when the byte equals `byte`.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
std::uint64_t equal_bytes(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

}  // namespace

std::size_t plain_json_bytes(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // Any byte at or above 0x80, below 0x20, a quote or a backslash.
    const std::uint64_t special = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                                  equal_bytes(word, '"') | equal_bytes(word, '\\');
    if (special != 0) break;
    pos += 8;
  }
  while (pos < text.size() && !needs_attention(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos - from;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += plain_json_bytes(text, pos);
    if (pos == text.size()) break;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const std::size_t start = pos;
      const char32_t decoded = utf8::decode(text, pos);
      // A well-formed sequence stays in the run; a bad byte is replaced.
      if (decoded != utf8::kReplacement || pos - start > 1) continue;
      out.append(text, run, start - run);
      utf8::append(out, utf8::kReplacement);
      run = pos;
      continue;
    }
    out.append(text, run, pos - run);
    append_escape(out, c);
    run = ++pos;
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void append_json_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_key(std::string& out, std::string_view name) {
  append_json_string(out, name);
  out += ':';
}

}  // namespace quillfen
