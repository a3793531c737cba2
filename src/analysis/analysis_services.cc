#include "analysis/analysis_services.h"

#include "base/ids.h"

namespace quillfen {

AnalysisServices AnalysisServices::system() {
  AnalysisServices services;
  services.secrets = platform::make_libsecret_store();
  services.now = [] { return static_cast<std::int64_t>(unix_time_secs()); };
  return services;
}

}  // namespace quillfen
