/*
 * Assembles the production services: secret store, clock and event store are set here, while
 * endpoints and time-out keep their member defaults.
 */
#include "analysis/analysis_services.h"

#include "base/ids.h"
#include "store/log_store.h"

namespace quillfen {

AnalysisServices AnalysisServices::system() {
  AnalysisServices services;
  services.secrets = platform::make_libsecret_store();
  services.now = [] { return static_cast<std::int64_t>(unix_time_secs()); };
  services.log_store = std::make_shared<DataHomeLogStore>();
  return services;
}

}  // namespace quillfen
