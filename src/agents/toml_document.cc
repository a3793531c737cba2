#include "agents/toml_document.h"

#include <sstream>

#include <toml++/toml.h>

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

}  // namespace

// The parser's failures come back as a message; nothing of the library
// escapes this file.
Result<TomlDocument> TomlDocument::parse(std::string_view text) {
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
