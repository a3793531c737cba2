// What the analysis reaches outside the program: the secret store that
// holds the API keys, the providers' and the exchange-rate service's base
// addresses, the clock, and the event store where usage is recorded. The
// program uses system() with its own event store; tests put a fake secret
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

class DataHomeLogStore;  // store/log_store.h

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
  // The store whose analysis_usage table the reviews' token use goes to
  // and the usage summary reads.
  std::shared_ptr<DataHomeLogStore> log_store;

  // The secret service, the public endpoints, the system clock and a store
  // of the data home's logs.db of its own (the program gives its one).
  static AnalysisServices system();
};

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_ANALYSIS_SERVICES_H
