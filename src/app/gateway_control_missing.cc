// The gateway control of a build without the agent gateway: every start
// fails with a plain reason, so the program runs and the settings page shows
// why no server answers.
#include "app/gateway_control.h"

namespace quillfen {
namespace {

class MissingGateway final : public GatewayControl {
 public:
  Result<GatewayHandle> start(std::uint16_t, const std::filesystem::path&, bool) override {
    return fail("the agent gateway is not part of this build");
  }
  void stop(GatewayHandle) override {}
};

}  // namespace

std::unique_ptr<GatewayControl> make_gateway_control() {
  return std::make_unique<MissingGateway>();
}

}  // namespace quillfen
