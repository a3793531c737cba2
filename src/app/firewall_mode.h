// The firewall rule for the gateway's port, which needs administrator
// rights: the launcher in the normal instance starts our own executable
// elevated in its firewall mode, and that mode adds or removes the rule and
// hands its outcome back through a result file.
//
// Command line of the mode: "--quillfen-firewall-open" PORT [RESULT-FILE]
// or "--quillfen-firewall-close" [RESULT-FILE], the flag first.
#ifndef QUILLFEN_APP_FIREWALL_MODE_H
#define QUILLFEN_APP_FIREWALL_MODE_H

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/firewall.h"

namespace quillfen {

// The port of the open mode: an optional "+", then one or more ASCII digits,
// at most 65535.
std::optional<std::uint16_t> parse_firewall_port(std::string_view text);

// When the first argument after the program path selects the firewall mode:
// runs it against `firewall` and answers the exit code (0, or 1 after the
// "[firewall] " line on `err`). Nothing for a normal start.
std::optional<int> run_firewall_mode(const std::vector<std::string>& args,
                                     platform::Firewall& firewall, std::ostream& err);

// The launcher: runs the executable elevated with `args` and the path of a
// fresh result file, waits, and answers the mode's outcome. A dismissed
// approval answers a text with "0x800704C7" in it, which the settings page
// recognises.
Status run_elevated_firewall_helper(const std::vector<std::string>& args);
// The same with the executable given (tests start the built program).
Status run_elevated_firewall_helper_with(const std::string& executable,
                                         const std::vector<std::string>& args);

}  // namespace quillfen

#endif  // QUILLFEN_APP_FIREWALL_MODE_H
