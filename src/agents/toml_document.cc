#include "agents/toml_document.h"

#include <cctype>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "base/utf8.h"

namespace quillfen {

struct TomlDocument::Parsed {
  toml::table root;
};

namespace {

const toml::node* node_at(const toml::table& root, const std::vector<std::string>& keys) {
  const toml::table* table = &root;
  const toml::node* node = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (table == nullptr) return nullptr;
    node = table->get(keys[i]);
    if (node == nullptr) return nullptr;
    table = node->as_table();
  }
  return node;
}

TomlDefinition definition_of(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    return table->is_inline() ? TomlDefinition::kInlineTable : TomlDefinition::kTable;
  }
  if (const toml::array* array = node.as_array(); array != nullptr && array->is_array_of_tables()) {
    return TomlDefinition::kArrayOfTables;
  }
  return TomlDefinition::kValue;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool starts_key(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '"' ||
         c == '\'';
}

// Reads the text as TOML's lexer sees it (strings of the four kinds,
// comments, brackets) to find the places where the parser must not be
// given what stands there. Lines and columns are counted as the parser
// counts them: from 1, in characters.
class UnsafeTextScan {
 public:
  explicit UnsafeTextScan(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    if (std::optional<std::string> invalid = invalid_utf8()) return invalid;
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // read past, as the parser does
    while (pos_ < text_.size()) {
      if (std::optional<std::string> refused = step()) return refused;
    }
    return std::nullopt;
  }

 private:
  enum class Mode { kNormal, kComment, kBasic, kLiteral, kMultiLineBasic, kMultiLineLiteral };

  bool at(std::string_view token) const { return text_.substr(pos_, token.size()) == token; }
  unsigned char byte(std::size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }

  std::string where() const {
    return " at line " + std::to_string(line_) + ", column " + std::to_string(column_);
  }

  // Past `n` bytes of ASCII, or past one character when it is not ASCII.
  void advance(std::size_t n) {
    for (std::size_t i = 0; i < n && pos_ < text_.size(); ++i) {
      if (text_[pos_] == '\n') {
        ++line_;
        column_ = 1;
        line_blank_ = true;
        if (mode_ == Mode::kComment || mode_ == Mode::kBasic || mode_ == Mode::kLiteral)
          mode_ = Mode::kNormal;
        ++pos_;
        continue;
      }
      if (!is_blank(text_[pos_])) line_blank_ = false;
      if (byte(pos_) < 0x80) {
        ++pos_;
      } else {
        utf8::decode(text_, pos_);
      }
      ++column_;
    }
  }

  std::optional<std::string> invalid_utf8() {
    for (std::size_t line = 1, column = 1, i = 0; i < text_.size(); ++column) {
      const std::size_t start = i;
      if (text_[i] == '\n') ++line, column = 0;
      if (utf8::decode(text_, i) == utf8::kReplacement &&
          text_.substr(start, i - start) != "\xEF\xBF\xBD") {
        return "the text is not valid UTF-8 at line " + std::to_string(line) + ", column " +
               std::to_string(column);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> step() {
    if (byte(pos_) >= 0x80) {
      if (mode_ == Mode::kNormal) {
        return "a character beyond ASCII stands outside any string or comment" + where();
      }
      advance(1);
      return std::nullopt;
    }
    switch (mode_) {
      case Mode::kNormal: return normal();
      case Mode::kComment: advance(1); return std::nullopt;
      case Mode::kBasic:
        if (at("\\")) {
          advance(1);
          advance(1);  // whatever is escaped, even a character beyond ASCII
        } else {
          if (at("\"")) mode_ = Mode::kNormal;
          advance(1);
        }
        return std::nullopt;
      case Mode::kLiteral:
        if (at("'")) mode_ = Mode::kNormal;
        advance(1);
        return std::nullopt;
      case Mode::kMultiLineBasic: return multi_line_basic();
      case Mode::kMultiLineLiteral:
        if (at("'''")) {
          close_multi_line('\'');
        } else {
          advance(1);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // A run of three to five quotes closes the string, the extra ones being
  // part of it.
  void close_multi_line(char quote) {
    std::size_t run = 0;
    while (run < 5 && byte(pos_ + run) == static_cast<unsigned char>(quote)) ++run;
    advance(run);
    mode_ = Mode::kNormal;
  }

  std::optional<std::string> multi_line_basic() {
    if (at("\"\"\"")) {
      close_multi_line('"');
      return std::nullopt;
    }
    if (!at("\\")) {
      advance(1);
      return std::nullopt;
    }
    advance(1);
    const unsigned char escaped = byte(pos_);
    if (escaped >= 0x80) return "a multi-line string escapes a character beyond ASCII" + where();
    if (!is_blank(static_cast<char>(escaped)) && escaped != '\r' && escaped != '\n') {
      advance(1);
      return std::nullopt;
    }
    // A line continued: white space and line breaks up to the next
    // character are skipped, and that character is asked about.
    while (pos_ < text_.size() &&
           (is_blank(text_[pos_]) || text_[pos_] == '\r' || text_[pos_] == '\n'))
      advance(1);
    if (byte(pos_) >= 0x80) {
      return "a line continued in a multi-line string goes on with a character beyond ASCII" +
             where();
    }
    return std::nullopt;
  }

  std::optional<std::string> normal() {
    const char c = text_[pos_];
    const bool value_here = expect_value_;
    if (c == '#') {
      mode_ = Mode::kComment;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // White space and line breaks do not end the wait for a value (a line
      // break only inside an array, which TOML allows).
    } else if (at("\"\"\"") || at("\'\'\'")) {
      mode_ = c == '"' ? Mode::kMultiLineBasic : Mode::kMultiLineLiteral;
      expect_value_ = false;
      advance(3);
      return std::nullopt;
    } else if (c == '"' || c == '\'') {
      mode_ = c == '"' ? Mode::kBasic : Mode::kLiteral;
      expect_value_ = false;
    } else if (c == '[' && brackets_.empty() && only_blanks_before()) {
      return header();
    } else if (c == '[' || c == '{') {
      brackets_.push_back(c);
      expect_value_ = c == '[';
    } else if (c == ']' || c == '}') {
      // In an array the parser takes anything but "]" and "," where a
      // value belongs for the start of one, and asserts that it is.
      if (c == '}' && value_here && !brackets_.empty() && brackets_.back() == '[') {
        return "an array holds a \"}\" where a value belongs" + where();
      }
      if (!brackets_.empty()) brackets_.pop_back();
      expect_value_ = false;
    } else if (c == '=' || (c == ',' && !brackets_.empty() && brackets_.back() == '[')) {
      expect_value_ = true;
    } else {
      expect_value_ = false;
      // A value that no first character tells apart (a number, a date, a
      // boolean) is read ahead up to the character that ends a value, each
      // one asked whether it is white space, strings and all.
      if (value_here) {
        std::size_t end = text_.find_first_of(" \t\r\n],}#", pos_);
        if (end == std::string_view::npos) end = text_.size();
        for (std::size_t i = pos_; i < end; ++i) {
          if (byte(i) >= 0x80) return "a value runs into a character beyond ASCII" + where();
        }
        // A date and a blank are read on as a date and a time; a single
        // digit there followed by the end of a value trips an assertion.
        // No valid value has a blank and a lone digit after it.
        if (byte(end) == ' ' && std::isdigit(byte(end + 1)) &&
            std::string_view(" \t\n\v\f\r],}#").find(static_cast<char>(byte(end + 2))) !=
                std::string_view::npos &&
            end + 2 < text_.size()) {
          return "a value is followed by a blank and a lone digit" + where();
        }
      }
    }
    advance(1);
    return std::nullopt;
  }

  bool only_blanks_before() const { return line_blank_; }

  // At the "[" of a table header: the parser takes what follows "[" or
  // "[[" and any blanks for the start of a key.
  std::optional<std::string> header() {
    std::size_t i = pos_ + 1;
    if (byte(i) == '[') ++i;
    while (is_blank(static_cast<char>(byte(i)))) ++i;
    const char first = static_cast<char>(byte(i));
    if (i < text_.size() && !starts_key(first) && first != ']') {
      return "a table header does not start with a key" + where();
    }
    brackets_.push_back('[');  // a header holds keys, no values
    expect_value_ = false;
    advance(byte(pos_ + 1) == '[' ? 2 : 1);
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool line_blank_ = true;  // nothing but blanks so far on the line
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::vector<char> brackets_;  // the arrays, inline tables and header open here
  bool expect_value_ = false;   // after "=", or in an array after "[" or ","
  Mode mode_ = Mode::kNormal;
};

}  // namespace

std::optional<std::string> TomlDocument::refused_text(std::string_view text) {
  return UnsafeTextScan(text).run();
}

// The parser's failures come back as a message; nothing of the library
// escapes this file.
Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  if (std::optional<std::string> refused = refused_text(text)) return fail(*refused);
  auto held = std::make_shared<Parsed>();
  try {
    held->root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << error.description() << " at line " << error.source().begin.line << ", column "
            << error.source().begin.column;
    return fail(message.str());
  }
  return TomlDocument(std::move(held));
}

std::optional<TomlEntry> TomlDocument::find(const std::vector<std::string>& keys) const {
  const toml::node* node = node_at(parsed_->root, keys);
  if (node == nullptr) return std::nullopt;
  return TomlEntry{definition_of(*node), static_cast<std::size_t>(node->source().begin.line)};
}

std::optional<std::string> TomlDocument::string_at(const std::vector<std::string>& keys) const {
  const toml::node* node = node_at(parsed_->root, keys);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

std::vector<std::string> TomlDocument::table_keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> names;
  const toml::node* node = node_at(parsed_->root, keys);
  const toml::table* table = node == nullptr ? nullptr : node->as_table();
  if (table == nullptr) return names;
  for (const auto& [key, value] : *table) names.emplace_back(key.str());
  return names;
}

}  // namespace quillfen
