// The text of a system error, as the program's messages write it: the
// system's message for the code, trailing white space removed, then
// " (os error N)". An error code of another category than the system's or
// the generic one has no such number and gives its own message alone.
#ifndef QUILLFEN_BASE_OS_ERROR_H
#define QUILLFEN_BASE_OS_ERROR_H

#include <string>
#include <system_error>

namespace quillfen {

std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

}  // namespace quillfen

#endif  // QUILLFEN_BASE_OS_ERROR_H
