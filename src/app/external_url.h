// Opening one of the fixed web pages of the built-in configuration in the
// user's browser; any other address is refused.
#ifndef QUILLFEN_APP_EXTERNAL_URL_H
#define QUILLFEN_APP_EXTERNAL_URL_H

#include <functional>
#include <string>

#include "base/result.h"

namespace quillfen {

// Refuses with "External URL is not allowed" unless the address equals one
// of the allow-list whole, case-sensitive, byte for byte; otherwise hands the address to
// `launch` (the desktop's URL opener) and answers its outcome.
Status open_external_url(const std::string& url,
                         const std::function<Status(const std::string&)>& launch);

// The desktop's opener: xdg-open with the address as its one argument,
// started without a command interpreter and not waited for.
Status launch_with_desktop_opener(const std::string& url);

}  // namespace quillfen

#endif  // QUILLFEN_APP_EXTERNAL_URL_H
