// The real outside operations behind AppServices.
#include "app/app_context.h"
#include "app/autostart.h"
#include "app/config.h"
#include "app/external_url.h"
#include "app/firewall_mode.h"
#include "platform/firewall.h"
#include "settings/data_home.h"

namespace quillfen {

// The scheduling functions and the log store come in by value and are moved into the result, so
// the caller chooses how work is run and which store is used.
AppServices default_services(std::function<void(std::function<void()>)> spawn,
                             std::function<void(std::function<void()>)> spawn_blocking,
                             std::shared_ptr<DataHomeLogStore> log_store) {
  AppServices services;
  services.sync_autostart_entry = [](bool enabled) { return sync_autostart_entry(enabled); };
  services.app_data_dir = [] { return app_data_dir(); };
  services.launch_url = [](const std::string& url) { return launch_with_desktop_opener(url); };
  services.run_elevated_firewall_helper = [](const std::vector<std::string>& args) {
    return run_elevated_firewall_helper(args);
  };
  // Two answers are folded into one: a non-empty error text becomes a failure and in_force is not
  // looked at, so false means the rule is not in force, not that the check failed.
  services.firewall_rule_in_force = []() -> Result<bool> {
    bool in_force = false;
    std::string error = platform::make_ufw_firewall()->rule_in_force(&in_force);
    if (!error.empty()) return fail(error);
    return in_force;
  };
  services.analysis = AnalysisServices::system();
  // Comes after the assignment of the whole analysis struct, which would drop a store set earlier.
  services.analysis.log_store = std::move(log_store);
  services.updater =
      platform::UpdaterConfig{std::string(update_endpoint()), std::string(update_public_key()),
                              platform::current_platform_key(), std::string(kVersion)};
  services.spawn = std::move(spawn);
  services.spawn_blocking = std::move(spawn_blocking);
  return services;
}

}  // namespace quillfen
