// Stand-ins for the analysis's outside services: a secret store in memory
// and the recording HTTP server of tests/support.
#ifndef QUILLFEN_TESTS_ANALYSIS_FAKES_H
#define QUILLFEN_TESTS_ANALYSIS_FAKES_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_services.h"
#include "platform/secret_store.h"
#include "support/fake_http_server.h"
#include "store/log_store.h"

namespace quillfen::testing {

class FakeSecretStore : public platform::SecretStore {
 public:
  std::map<std::string, std::string> secrets;  // by target name
  std::map<std::string, std::string> users;
  std::string fail_with;        // every call fails with it when set
  std::string fail_reads_with;  // reads alone fail with it when set
  std::vector<std::string> calls;

  std::string read(const std::string& target, bool* found, std::string* secret) override {
    calls.push_back("read " + target);
    if (!fail_with.empty()) return fail_with;
    if (!fail_reads_with.empty()) return fail_reads_with;
    auto it = secrets.find(target);
    *found = it != secrets.end();
    *secret = *found ? it->second : "";
    return "";
  }
  std::string write(const std::string& target, const std::string& user,
                    const std::string& secret) override {
    calls.push_back("write " + target);
    if (!fail_with.empty()) return fail_with;
    secrets[target] = secret;
    users[target] = user;
    return "";
  }
  std::string remove(const std::string& target) override {
    calls.push_back("remove " + target);
    if (!fail_with.empty()) return fail_with;
    secrets.erase(target);
    return "";
  }
};

// Services over a fake store and one local server for every endpoint.
inline AnalysisServices fake_services(std::shared_ptr<FakeSecretStore> store,
                                      const FakeHttpServer& server,
                                      std::int64_t now = 1'800'000'000) {
  AnalysisServices services;
  services.secrets = std::move(store);
  services.endpoints = {server.base_url(), server.base_url(), server.base_url(), server.base_url()};
  services.now = [now] { return now; };
  services.log_store = std::make_shared<DataHomeLogStore>();
  return services;
}

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_ANALYSIS_FAKES_H
