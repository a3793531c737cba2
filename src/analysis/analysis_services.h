// What the analysis reaches outside the program: the secret store that
// holds the API keys, the providers' and the exchange-rate service's base
// addresses, and the clock. The program uses system(); tests put a fake
// store, local servers and a fixed clock in their place.
#ifndef QUILLFEN_ANALYSIS_ANALYSIS_SERVICES_H
#define QUILLFEN_ANALYSIS_ANALYSIS_SERVICES_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/secret_store.h"

namespace quillfen {

// Scheme and host (and port) without a trailing slash; the request paths
// are appended.
struct ServiceEndpoints {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string exchange_rate = "https://v6.exchangerate-api.com";
};

struct AnalysisServices {
  std::shared_ptr<platform::SecretStore> secrets;
  ServiceEndpoints endpoints;
  std::function<std::int64_t()> now;  // whole seconds since 1970
  // Bounds one exchange-rate request from connecting until its answer is
  // read; a service that stalls gives the summary's fallback to US dollars
  // instead of holding the summary.
  std::chrono::milliseconds exchange_rate_timeout{std::chrono::seconds(30)};

  // The secret service, the public endpoints and the system clock.
  static AnalysisServices system();
};

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_ANALYSIS_SERVICES_H
