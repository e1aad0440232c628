#pragma once
// Where the decryptor finds private keys (PEM text), and the cache of parsed keys.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "ecpmverify/model.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ht::ecpmverify {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The PEM text for a secret ID or, failing that, for a kind; nullopt when none is stored.
  [[nodiscard]] virtual std::optional<std::string> PEM(KeyKind kind, const std::string& secretID) const = 0;
};

class MemoryKeyStore : public KeyStore {
 public:
  MemoryKeyStore() = default;
  // Sets or replaces the key text of a secret ID; both strings are kept as given.
  void SetSecretIDKey(const std::string& secretID, const std::string& pemText);
  // Sets or replaces the key text of a kind.
  void SetKindKey(KeyKind kind, const std::string& pemText);
  // The secret ID's text when secretID is non-empty and has one, else the kind's; an empty
  // stored text counts as absent.
  [[nodiscard]] std::optional<std::string> PEM(KeyKind kind, const std::string& secretID) const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> bySecretID_;
  std::map<KeyKind, std::string> byKind_;
};

[[nodiscard]] std::shared_ptr<MemoryKeyStore> NewMemoryKeyStore();

// A parsed RSA private key, shared between the cache and callers using it.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// Parsed keys by their exact PEM text, so each distinct text is parsed once per process.
class keyCache {
 public:
  [[nodiscard]] PrivateKey Get(const std::string& pemText) const;
  void Put(const std::string& pemText, PrivateKey key);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PrivateKey> keys_;
};

}  // namespace ht::ecpmverify
