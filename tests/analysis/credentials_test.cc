// The key layer over a secret store in memory: target names, what reads
// answer, trimming of submitted keys and the error texts.
#include "analysis/credentials.h"

#include <gtest/gtest.h>

#include "analysis/fakes.h"

namespace quillfen {
namespace {

TEST(Credentials, ReadWriteDeleteByTargetName) {
  testing::FakeSecretStore store;
  auto none = read_secure_credential(store, "openai");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  EXPECT_TRUE(delete_secure_credential(store, "openai").ok());

  ASSERT_TRUE(write_secure_credential(store, "exchange_rate", "k-1").ok());
  EXPECT_EQ(store.secrets.at("Quillfen BYOK exchange_rate"), "k-1");
  EXPECT_EQ(store.users.at("Quillfen BYOK exchange_rate"), "exchange_rate");
  EXPECT_EQ(read_secure_credential(store, "exchange_rate").value(), "k-1");

  // Stored by another program: an empty secret is present, bytes that are
  // not UTF-8 are an error.
  store.secrets["Quillfen BYOK gemini"] = "";
  EXPECT_EQ(read_secure_credential(store, "gemini").value(), "");
  store.secrets["Quillfen BYOK anthropic"] = "\xc3\x28";
  auto bad = read_secure_credential(store, "anthropic");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Secure credential is not valid UTF-8");

  ASSERT_TRUE(delete_secure_credential(store, "exchange_rate").ok());
  EXPECT_FALSE(read_secure_credential(store, "exchange_rate").value().has_value());
}

TEST(Credentials, SubmittedKeysAreTrimmedAndBlankOnesKeepTheStoredKey) {
  testing::FakeSecretStore store;
  ASSERT_TRUE(store_secret_if_present(store, "openai", "  sk-abc\r\n").ok());
  EXPECT_EQ(read_secure_credential(store, "openai").value(), "sk-abc");
  ASSERT_TRUE(store_secret_if_present(store, "openai", " \t\n ").ok());
  EXPECT_EQ(read_secure_credential(store, "openai").value(), "sk-abc");
  EXPECT_EQ(store.calls.back(), "read Quillfen BYOK openai");  // the blank key wrote nothing
}

TEST(Credentials, StoreFailuresNameTheStep) {
  testing::FakeSecretStore store;
  store.fail_with = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  EXPECT_EQ(read_secure_credential(store, "openai").error(),
            "Failed to read secure credential: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(write_secure_credential(store, "openai", "k").error(),
            "Failed to write secure credential: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(store_secret_if_present(store, "openai", " k ").error(),
            "Failed to write secure credential: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(delete_secure_credential(store, "openai").error(),
            "Failed to delete secure credential: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_TRUE(store_secret_if_present(store, "openai", "   ").ok());  // never reaches the store
}

}  // namespace
}  // namespace quillfen
