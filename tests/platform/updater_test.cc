/*
 * Checks the updater from version comparison to a replaced program file. The pure functions come
 * first, on literal texts: version order, signatures and manifest reading. The install tests then
 * run the whole path against local fake HTTP servers: a manifest gives a package URL and
 * signature, the download is verified with the signer's public key, and only then is the target
 * replaced. Failures come back as message texts, which the tests compare because they tell one
 * cause from another.
 */
#include "platform/updater.h"

#include "support/fake_http_server.h"
#include "support/minisign_signer.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillfen::platform {
namespace {

using testing::b64;
using testing::Signer;

// A pre-release ranks below its finished release and its parts compare as numbers, so rc.2 is
// older than rc.10, while a leading v and the build part after + change nothing. A text without
// three full numbers does not count as newer: 0.9 loses even to 0.8.0.
TEST(UpdaterVersions, NewerFollowsSemanticVersionOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // The list type is spelled out because nested braces alone give the loop no type to deduce.
  for (const Case& c : std::initializer_list<Case>{
           {"0.10.0", "0.9.0", true},
           {"v0.10.0", "0.9.0", true},
           {"0.9.0", "0.9.0", false},
           {"0.8.9", "0.9.0", false},
           {"1.0.0", "0.99.99", true},
           {"0.9.1-beta.1", "0.9.0", true},
           {"0.9.0-beta.1", "0.9.0", false},
           {"0.9.0", "0.9.0-rc.1", true},
           {"0.9.0-rc.2", "0.9.0-rc.10", false},
           {"0.9.0+build.5", "0.9.0", false},
           {"nonsense", "0.9.0", false},
           {"0.9", "0.8.0", false},
       }) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

TEST(UpdaterSignatures, MinisignBothFormsVerifyAndTamperingFails) {
  Signer signer;
  const std::string data = "new program bytes";
  for (bool prehashed : {true, false}) {
    const std::string sig = signer.sign(data, prehashed);
    EXPECT_EQ(verify_minisign(signer.public_key(), sig, data), "") << prehashed;
    EXPECT_EQ(verify_minisign(signer.public_key(), sig, data + "!"),
              "the update's signature does not match");
  }
  Signer other;
  EXPECT_EQ(verify_minisign(other.public_key(), signer.sign(data), data),
            "the update's signature does not match");
  // Up to here the signers differ in their keys, yet the expected message is the signature
  // mismatch; with a changed key id it names another key instead. The id is set before
  // public_key() and sign() are called again, so both calls see it.
  other.key_id = "\x09\x09\x09\x09\x09\x09\x09\x09";
  EXPECT_EQ(verify_minisign(other.public_key(), signer.sign(data), data),
            "the update was signed with another key");
  // A trusted comment changed after signing breaks the second signature.
  const std::string sig = signer.sign(data);
  std::string file;
  ASSERT_EQ(sodium_init() >= 0, true);
  {
    // Base64 takes four characters for three bytes, so a buffer as long as the encoded text is
    // large enough; len then gives the real size.
    std::string raw(sig.size(), '\0');
    std::size_t len = 0;
    ASSERT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig.data(),
                          sig.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    raw.resize(len);
    const auto at = raw.find("file:quillfen");
    // Both texts are 13 bytes long, so only the comment's content changes. Were the text not
    // found, replace would throw on npos, and the test could not pass on an unchanged file.
    raw.replace(at, 13, "file:evil0000");
    file = b64(raw);
  }
  EXPECT_EQ(verify_minisign(signer.public_key(), file, data),
            "the update's signature does not match");
  EXPECT_EQ(verify_minisign("not base64 at all!", sig, data),
            "the update's public key or signature is not Base64");
  EXPECT_EQ(verify_minisign(b64("one line only"), sig, data),
            "the update's public key or signature is malformed");
}

UpdaterConfig config_for(const std::string& endpoint, const std::string& key = "") {
  return UpdaterConfig{endpoint, key, "linux-x86_64", "0.9.0"};
}

TEST(UpdaterManifest, ReadsTheNewerReleaseForThisPlatform) {
  std::string error;
  const std::string manifest =
      R"({"version":"v0.10.0","notes":"Faster lists","platforms":{"linux-x86_64":)"
      R"({"url":"https://example.invalid/q","signature":"c2ln"}}})";
  auto update = read_manifest(manifest, config_for(""), &error);
  ASSERT_TRUE(update) << error;
  EXPECT_EQ(update->version, "v0.10.0");
  EXPECT_EQ(update->body, "Faster lists");
  EXPECT_EQ(update->url, "https://example.invalid/q");
  EXPECT_EQ(update->raw_json, manifest);

  // This manifest has no platforms at all and still gives no error, so the version is compared
  // before a package is looked up. It runs ahead of the failing calls, which leave their messages
  // in the shared error text.
  EXPECT_FALSE(read_manifest(R"({"version":"0.9.0"})", config_for(""), &error));
  EXPECT_EQ(error, "") << "the same version is no update and no error";
  EXPECT_FALSE(read_manifest(R"({"version":"1.0.0","platforms":{}})", config_for(""), &error));
  EXPECT_EQ(error, "Release manifest has no package for linux-x86_64");
  EXPECT_FALSE(read_manifest("[1,2", config_for(""), &error));
  EXPECT_EQ(error, "Release manifest is not valid JSON");
  EXPECT_FALSE(read_manifest(R"({"version":7})", config_for(""), &error));
  EXPECT_EQ(error, "Release manifest has no valid version");
}

// Gives each test a folder of its own that holds just the old program, so a count of one entry
// after an install shows that no temporary file stayed behind.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillfen-updater-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    dir_ = ::mkdtemp(tmpl);
    target_ = dir_ / "quillfen";
    std::ofstream(target_) << "old program";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string target_text() const {
    std::ifstream in(target_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_, target_;
};

TEST_F(UpdaterInstall, ChecksDownloadsVerifiesAndReplacesTheProgram) {
  Signer signer;
  const std::string package(100000, 'P');
  testing::FakeHttpServer server, manifest_server;
  server.answer(200, package, "application/octet-stream");
  // The manifest can be written only now, because it holds the package server's address and the
  // signature over the package's exact bytes.
  manifest_server.answer(200, R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":")" +
                                  server.base_url() + R"(/pkg","signature":")" +
                                  signer.sign(package) + R"("}}})");
  const UpdaterConfig config =
      config_for(manifest_server.base_url() + "/releases/latest.json", signer.public_key());
  std::string error;
  auto update = check_for_update(config, 10000, &error);
  ASSERT_TRUE(update) << error;
  std::uint64_t total = 0, received = 0;
  ASSERT_EQ(download_and_install(config, *update, target_,
                                 [&](std::uint64_t chunk, std::uint64_t length) {
                                   // A call with chunk 0 announces the full length; the other
                                   // calls carry the bytes just received, which must add up to
                                   // 100000.
                                   if (chunk == 0) total = length;
                                   received += chunk;
                                 }),
            "");
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(target_text(), package);
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "executable by all, whatever the old file allowed";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1)
      << "nothing is left beside the program";
}

TEST_F(UpdaterInstall, AnUnverifiedPackageNeverReachesTheDisk) {
  Signer signer, attacker;
  const std::string package = "evil program";
  testing::FakeHttpServer server;
  server.answer(200, package, "application/octet-stream");
  // Built by hand, so no manifest is read; the signature fits the package but comes from a key
  // other than the configured one.
  AvailableUpdate update{"1.0.0", "", "{}", server.base_url() + "/pkg", attacker.sign(package)};
  EXPECT_EQ(download_and_install(config_for("", signer.public_key()), update, target_, {}),
            "Update rejected: the update's signature does not match");
  EXPECT_EQ(target_text(), "old program");
  EXPECT_EQ(download_and_install(config_for(""), update, target_, {}),
            "Update rejected: this build has no public key to verify packages with");
  server.answer(404, "");
  EXPECT_EQ(download_and_install(config_for("", signer.public_key()), update, target_, {}),
            "Update download failed: server answered 404");
  EXPECT_EQ(target_text(), "old program");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1)
      << "no partial file is left beside the program";
}

TEST(UpdaterCheck, AnUnreachableManifestIsAnError) {
  std::string error;
  EXPECT_FALSE(
      check_for_update(config_for("http://127.0.0.1:1/releases/latest.json"), 2000, &error));
  // rfind with position 0 matches only at the start; the rest of the message depends on the
  // connection error.
  EXPECT_EQ(error.rfind("Release check failed: ", 0), 0u) << error;
}

}  // namespace
}  // namespace quillfen::platform
