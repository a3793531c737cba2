// The project folder of each Claude Code session, as the hook endpoint
// learns it. Claude Code reports with every hook call the folder its shell
// is in now (`cwd`), which after a `cd sub` is no longer the project's; the
// folder of the session's first call is. Its HTTP hooks cannot carry the
// project folder itself: the variable that names it is set only for the
// command hooks' processes, so a header naming it arrives empty.
//
// The memory is bounded: a request cannot grow it past a fixed number of
// sessions, the oldest being forgotten first, and ids or folders longer
// than any real one are not kept. It lives as long as the process, so a
// gateway restarted within the process keeps its sessions.
#ifndef QUILLFEN_GATEWAY_SESSION_ROOTS_H
#define QUILLFEN_GATEWAY_SESSION_ROOTS_H

#include <cstddef>
#include <string>

namespace quillfen {

inline constexpr std::size_t kMaxRememberedSessions = 4096;

// The folder the session was first seen in: `cwd` itself the first time
// (which is then remembered), the remembered one afterwards. A session id
// or folder too long to keep answers `cwd` and is not remembered.
std::string session_project_root(const std::string& session_id, const std::string& cwd);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_SESSION_ROOTS_H
