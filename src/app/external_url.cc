/*
 * Checks an address against the fixed list before the launcher sees it; the launcher is a
 * parameter, so the check does not depend on the desktop.
 */
#include "app/external_url.h"

#include "app/config.h"
#include "base/os_error.h"
#include "platform/process.h"

namespace quillfen {
namespace {

bool is_allowed_external_url(const std::string& url) {
  for (std::string_view allowed : allowed_external_urls()) {
    if (url == allowed) return true;
  }
  return false;
}

}  // namespace

Status open_external_url(const std::string& url,
                         const std::function<Status(const std::string&)>& launch) {
  if (!is_allowed_external_url(url)) return fail("External URL is not allowed");
  return launch(url);
}

Status launch_with_desktop_opener(const std::string& url) {
  // Zero means only that xdg-open was started, not that a page opened.
  int error = platform::spawn_detached({"xdg-open", url});
  if (error != 0) return fail("Failed to open external URL: " + os_error_text(error));
  return {};
}

}  // namespace quillfen
