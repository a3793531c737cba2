// Reading a TOML text as the agents that own it read it: whether it is
// valid TOML at all, and what it holds under a path of keys. Read only;
// nothing here writes TOML (the files are changed line by line elsewhere,
// so that the user's comments and layout stay).
#ifndef QUILLFEN_AGENTS_TOML_DOCUMENT_H
#define QUILLFEN_AGENTS_TOML_DOCUMENT_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfen {

// How a key got its value.
enum class TomlDefinition {
  kTable,          // a table: by a [header], by dotted keys, or made implicitly
  kInlineTable,    // { ... }
  kArrayOfTables,  // [[header]] or an array of inline tables
  kValue,          // a string, number, date, boolean or other array
};

struct TomlEntry {
  TomlDefinition definition;
  std::size_t line;  // 1-based line where the value (or its header) starts
};

class TomlDocument {
 public:
  // Fails with the parser's description and "at line L, column C", or with
  // the cause that refused_text gives.
  static Result<TomlDocument> parse(std::string_view text);

  // Why the text is not handed to the TOML parser at all, or none. The
  // parser is not safe on every text. Asked whether some characters beyond
  // ASCII are white space (U+00A1 to U+0499 among them) it reaches code the
  // library marks unreachable; it asks that of characters outside strings
  // and comments, of a number or date read ahead to its end (over quotes
  // too), of the character after a backslash in a multi-line basic string
  // and of the first one after a line it continues. And some shapes trip
  // its assertions: a table header that does not start with a key, a "}"
  // where an array's value belongs, a value with a blank and a lone digit
  // after it. Refused: text that is not valid UTF-8, a character beyond
  // ASCII in those places, and those shapes; none is valid TOML but the
  // continued line. The cause ends with "at line L, column C".
  static std::optional<std::string> refused_text(std::string_view text);

  // The entry at `keys` (each key as TOML holds it, unquoted), or none when
  // any step is missing or a step before the last is not a table.
  std::optional<TomlEntry> find(const std::vector<std::string>& keys) const;

  // The text at `keys` when it is a string, else none.
  std::optional<std::string> string_at(const std::vector<std::string>& keys) const;

  // The names of the members of the table at `keys`, in sorted order; none
  // when there is no table there.
  std::vector<std::string> table_keys(const std::vector<std::string>& keys) const;

 private:
  struct Parsed;
  explicit TomlDocument(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}
  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_TOML_DOCUMENT_H
