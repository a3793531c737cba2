/*
 * Reads and writes UTF-8 one character at a time. length, prefix, sanitize and the trimming
 * functions step through text with decode, so they agree on where characters begin, even in
 * ill-formed input. decode moves the position by at least one byte whenever it is called on a
 * valid position, which is what ends their forward loops. The views returned by prefix and the
 * trim functions point into the caller's text and live only as long as it does.
 */
#include "base/utf8.h"

namespace quillfen::utf8 {

char32_t decode(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need;
  char32_t c;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Only the first byte is consumed on failure, so decoding resumes at the next one: E2 82 41
    // gives two replacements and then A.
    if (pos + k >= text.size() || (byte(pos + k) & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (byte(pos + k) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 yields 0, below 0x800. ED A0 80 yields the surrogate D800
  // and F4 90 80 80 yields 0x110000, both refused here.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += need + 1;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) decode(text, pos);
  return n;
}

std::string_view prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) decode(text, pos);
  return text.substr(0, pos);
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decode(text, pos);
    // A genuine U+FFFD takes three bytes, so a one-byte step marks a bad byte, which grows to
    // three bytes in the output.
    if (c == kReplacement && pos - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      append(out, kReplacement);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_white_space(decode(text, pos))) return text.substr(start);
  }
  return {};
}

// A byte that is not a continuation byte always begins a character when the
// text is decoded from the start: no well-formed sequence holds one after its
// first byte. So the last character begins at the last such byte among the
// final four, and it ends the text exactly when its sequence is well formed;
// otherwise the final byte is a stray byte of its own.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    const std::size_t lowest = text.size() >= 4 ? text.size() - 4 : 0;
    while (start > lowest && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = decode(text, pos);
    // A sequence that stops short of the end leaves a stray final byte, which is not white space:
    // 20 80 keeps its space.
    if (pos != text.size() || !is_white_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace quillfen::utf8
