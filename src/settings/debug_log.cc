#include "settings/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/ids.h"

namespace quillfen {

void write_debug_log(const std::filesystem::path& path,
                     std::string_view message, nlohmann::json details) noexcept {
  try {
    nlohmann::json line = nlohmann::json::object();
    line["details"] = std::move(details);
    line["message"] = std::string(message);
    line["timestamp"] = std::to_string(unix_time_secs()) + "Z";
    // Texts from agents may hold bytes that are not UTF-8; they are written
    // as U+FFFD rather than losing the whole line.
    std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';

    // One write() of the whole line on a descriptor opened with O_APPEND:
    // the kernel places it at the end of the file in one piece, so lines of
    // concurrent writers (threads or processes) never interleave.
    // Lines name commands and paths: the file is its owner's alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                          0600);
    if (fd < 0) return;
    ssize_t written;
    do {
      written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
  } catch (...) {
    // Logging never disturbs the caller, not even when memory runs out.
  }
}

}  // namespace quillfen
