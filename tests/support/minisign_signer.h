// A minisign key pair made for one test, and signatures in minisign's own
// file format, for the tests of the updater.
#ifndef QUILLFEN_TESTS_SUPPORT_MINISIGN_SIGNER_H
#define QUILLFEN_TESTS_SUPPORT_MINISIGN_SIGNER_H

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

namespace quillfen::testing {

// Builds minisign public keys and signatures as text in memory, with libsodium doing the signing.
// Constructing a Signer makes a fresh key pair, which public_key() and sign() then share along
// with key_id. Both encode the binary parts to base64 first, then encode the whole text again.
inline std::string b64(std::string_view bytes) {
  // The length macro counts the NUL too, so 3 bytes get 5 places, of which 4 remain after the
  // resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair, and signatures in the files' own format.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Every Signer starts with this same id, so two of them differ in keys but not in id.
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  Signer() {
    // sodium_init() returns 1 when already initialised, so later Signers pass too.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk, sk);
  }

  std::string public_key() const {
    // 2 + 8 + 32 = 42 bytes, or 56 base64 characters.
    const std::string key = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), 32);
    return b64("untrusted comment: minisign public key\n" + b64(key) + "\n");
  }

  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted = "timestamp:1 file:quillfen") const {
    unsigned char sig[64];
    // The choice here must match the "ED" or "Ed" tag written below.
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk);
    }
    const std::string sig_bytes(reinterpret_cast<const char*>(sig), 64);
    // The second signature covers the raw 64 signature bytes and the comment's text, without its
    // "trusted comment: " prefix or newline.
    std::string covered = sig_bytes + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(covered.data()),
                         covered.size(), sk);
    return b64("untrusted comment: signature from minisign secret key\n" +
               b64((prehashed ? "ED" : "Ed") + key_id + sig_bytes) + "\ntrusted comment: " +
               trusted + "\n" + b64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n");
  }
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_SUPPORT_MINISIGN_SIGNER_H
