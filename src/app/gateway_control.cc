// The gateway control over the agent gateway.
#include "app/config.h"
#include "app/gateway_control.h"
#include "gateway/server.h"

namespace quillfen {
namespace {

// Keeps the server's own handle type out of the shell by storing it behind the untyped pointer of
// GatewayHandle.
class RealGateway final : public GatewayControl {
 public:
  explicit RealGateway(std::shared_ptr<DataHomeLogStore> store) : store_(std::move(store)) {}

  Result<GatewayHandle> start(std::uint16_t port, const std::filesystem::path& project_root,
                              bool lan_access) override {
    // Fetched first, so a store that cannot be opened fails the start before any server exists.
    Result<std::shared_ptr<LogStore>> store = store_->get();
    if (!store.ok()) return fail(store.error());
    ServerOptions options;
    options.allowed_origins = {std::string(kPageOrigin)};
    options.store = std::move(store.value());
    Result<McpServerHandle> started = start_mcp_server(port, project_root, lan_access, options);
    if (!started.ok()) return fail(started.error());
    // The shared pointer remembers how to delete the server even after its conversion to
    // shared_ptr<void>.
    auto server = std::make_shared<McpServerHandle>(std::move(started.value()));
    GatewayHandle handle;
    handle.port = server->port;
    handle.server = server;
    return handle;
  }

  void stop(GatewayHandle handle) override {
    // The cast is valid only for handles that start of this class made. An empty handle gives null
    // and is ignored; copies share one server, so only one of them may be stopped.
    auto server = std::static_pointer_cast<McpServerHandle>(handle.server);
    if (server) stop_mcp_server(std::move(*server));
  }

 private:
  const std::shared_ptr<DataHomeLogStore> store_;
};

}  // namespace

std::unique_ptr<GatewayControl> make_gateway_control(std::shared_ptr<DataHomeLogStore> store) {
  return std::make_unique<RealGateway>(std::move(store));
}

}  // namespace quillfen
