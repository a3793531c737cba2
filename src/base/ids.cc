#include "base/ids.h"

#include <atomic>
#include <chrono>

namespace quillfen {
namespace {
std::atomic<std::uint64_t> id_counter{1};
}  // namespace

std::uint64_t unix_time_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string next_prefixed_id(std::string_view prefix) {
  // The fetch-and-add alone makes every value unique; the time only helps a
  // reader see when the identifier was made.
  const std::uint64_t n = id_counter.fetch_add(1, std::memory_order_seq_cst);
  std::string id(prefix);
  id += '-';
  id += std::to_string(unix_time_secs());
  id += '-';
  id += std::to_string(n);
  return id;
}

}  // namespace quillfen
