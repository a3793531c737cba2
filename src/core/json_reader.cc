#include "core/json_reader.h"

#include <cmath>
#include <vector>

namespace quillfen {
namespace {

using nlohmann::json;

// Builds the value as nlohmann's own reader does, counting values and
// levels; with `mark_repeats` it also remembers, per open object, whether
// the member being read was seen before.
class BoundedBuilder : public nlohmann::json_sax<json> {
 public:
  BoundedBuilder(json& root, const JsonReadLimits& limits, bool mark_repeats)
      : root_(root), limits_(limits), mark_repeats_(mark_repeats) {}

  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) {
      error = "number out of range";
      return false;
    }
    return put(json(v));
  }
  // The reader's buffer is refilled for the next token: its text can move.
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Frame& f = frames_.back();
    f.key = std::move(name);
    f.repeated = mark_repeats_ && f.value->contains(f.key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  struct Frame {
    json* value;
    std::string key;       // the member being read (objects)
    bool repeated = false;  // that member occurred before
  };

  // Places a value in the open container (or as the top-level value) and
  // answers where it now lives.
  json* place(json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(value));
      return &f.value->back();
    }
    json& slot = (*f.value)[f.key];
    slot = std::move(value);
    return &slot;
  }

  // A complete member of an object that occurred before becomes the marker.
  void settle() {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.value->is_object() && f.repeated) (*f.value)[f.key] = json(json::value_t::discarded);
  }

  bool counted() {
    if (++values_ <= limits_.max_values) return true;
    error = "too many values";
    return false;
  }

  bool put(json value) {
    if (!counted()) return false;
    place(std::move(value));
    settle();
    return true;
  }

  bool open(json container) {
    if (static_cast<int>(frames_.size()) + 1 > limits_.max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    if (!counted()) return false;
    json* at = place(std::move(container));
    frames_.push_back(Frame{at, {}, false});
    return true;
  }

  bool close() {
    frames_.pop_back();
    settle();
    return true;
  }

  json& root_;
  const JsonReadLimits limits_;
  const bool mark_repeats_;
  std::size_t values_ = 0;
  std::vector<Frame> frames_;
};

std::optional<json> read_bounded(std::string_view text, const JsonReadLimits& limits,
                                 bool mark_repeats, std::string* error) {
  json root;
  BoundedBuilder builder(root, limits, mark_repeats);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  if (!ok) {
    if (error) *error = builder.error.empty() ? "invalid JSON" : builder.error;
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
