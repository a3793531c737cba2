// The host firewall as the program uses it: one inbound rule that lets TCP
// connections to the agent gateway's port through.
//
// On Linux the rule lives in ufw, driven through its command line with an
// argument vector; the rule is recognised by its comment, "Quillfen MCP
// Server". Where ufw is not
// installed, or installed but inactive, nothing filters inbound traffic: the
// port counts as open, and adding or removing the rule succeeds without
// changing anything.
#ifndef QUILLFEN_PLATFORM_FIREWALL_H
#define QUILLFEN_PLATFORM_FIREWALL_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillfen::platform {

// Every operation answers the empty text on success, else the error text
// ("Failed to ... : " and ufw's own message).
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Removes every rule of ours; none present is success.
  virtual std::string remove_rule() = 0;
  // Replaces any rule of ours by one for inbound TCP to `port`.
  virtual std::string add_rule(std::uint16_t port) = 0;
  // Whether inbound connections to our rule's port get through: true when
  // the rule exists and is active, or when no firewall filters at all.
  virtual std::string rule_in_force(bool* in_force) = 0;
};

struct UfwOptions {
  // The ufw program; empty to look it up on PATH, then /usr/sbin and /sbin.
  std::string program;
  // ufw's configuration file; read (when present) to learn without root
  // rights that the firewall is disabled.
  std::string config_file = "/etc/ufw/ufw.conf";
};

std::unique_ptr<Firewall> make_ufw_firewall(UfwOptions options = {});

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_FIREWALL_H
