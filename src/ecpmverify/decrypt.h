#pragma once
// Decryption of an encrypted eCPM string: key lookup, base64, RSA PKCS#1 v1.5, plaintext.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ecpmverify/keystore.h"
#include "ecpmverify/model.h"

namespace ht::ecpmverify {

class Decryptor {
 public:
  explicit Decryptor(std::shared_ptr<const KeyStore> store) : store_(std::move(store)) {}

  // The key is looked up and judged before the ciphertext is looked at, so a missing or
  // broken key is reported whatever the ciphertext holds.
  [[nodiscard]] Result<EcpmPlain> Decrypt(KeyKind kind, const std::string& secretID,
                                          std::string_view cipherB64) const;

 private:
  [[nodiscard]] Result<PrivateKey> privateKey(KeyKind kind, const std::string& secretID) const;

  std::shared_ptr<const KeyStore> store_;
  mutable keyCache cache_;
};

[[nodiscard]] std::shared_ptr<Decryptor> NewDecryptor(std::shared_ptr<const KeyStore> store);

// The first PEM block of the text as a PKCS#8 RSA key, else as a PKCS#1 RSA key.
[[nodiscard]] Result<PrivateKey> parsePrivateKey(std::string_view pemText);
// Standard base64 with padding; CR and LF anywhere are skipped.
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);
// RSAES-PKCS1-v1_5 decryption; the ciphertext must be exactly the key's size.
[[nodiscard]] Result<std::string> decryptPKCS1v15(EVP_PKEY* key, std::string_view cipher);
// "<ad source id>_<ecpm usd>" with an optional "_<32 hex digits>" request ID.
[[nodiscard]] Result<EcpmPlain> parsePlain(std::string_view text);

}  // namespace ht::ecpmverify
