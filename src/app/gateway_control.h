// Starting and stopping the agent gateway, as the shell sees it: a running
// gateway is an opaque handle that only its stop consumes.
#ifndef QUILLFEN_APP_GATEWAY_CONTROL_H
#define QUILLFEN_APP_GATEWAY_CONTROL_H

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "store/log_store.h"

namespace quillfen {

struct GatewayHandle {
  std::uint16_t port = 0;
  std::shared_ptr<void> server;  // owned by the GatewayControl that made it
};

class GatewayControl {
 public:
  virtual ~GatewayControl() = default;
  // Starts the gateway on `port` (all addresses with `lan_access`, else
  // loopback) with `project_root`; the error is the gateway's own text.
  virtual Result<GatewayHandle> start(std::uint16_t port, const std::filesystem::path& project_root,
                                      bool lan_access) = 0;
  // Stops it; afterwards its port can be bound again.
  virtual void stop(GatewayHandle handle) = 0;
};

// The real gateway, recording into the program's event store at each of
// its starts; its pages' origin is allowed to call it. The store's error
// (the data home cannot be prepared) is a start's.
std::unique_ptr<GatewayControl> make_gateway_control(std::shared_ptr<DataHomeLogStore> store);

}  // namespace quillfen

#endif  // QUILLFEN_APP_GATEWAY_CONTROL_H
