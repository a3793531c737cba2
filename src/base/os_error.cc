/*
 * Builds message text from an error number, with the std::error_code form delegating to the int
 * form.
 */
#include "base/os_error.h"

#include <cstring>

namespace quillfen {

std::string os_error_text(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // std::errc values carry the generic category, errors from operating system calls usually the
  // system one.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace quillfen
