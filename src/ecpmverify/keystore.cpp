/*
 * Stores PEM text by secret ID and by key kind, and caches parsed keys by their PEM text. Each
 * class guards its maps with its own shared_mutex: writers lock it exclusively and readers share
 * it.
 */
#include "ecpmverify/keystore.h"

#include <mutex>

namespace ht::ecpmverify {

void MemoryKeyStore::SetSecretIDKey(const std::string& secretID, const std::string& pemText) {
  std::unique_lock lock(mu_);
  bySecretID_[secretID] = pemText;
}

void MemoryKeyStore::SetKindKey(KeyKind kind, const std::string& pemText) {
  std::unique_lock lock(mu_);
  byKind_[kind] = pemText;
}

std::optional<std::string> MemoryKeyStore::PEM(KeyKind kind, const std::string& secretID) const {
  std::shared_lock lock(mu_);
  // The secret ID is consulted first. An empty ID, or an empty stored text, falls through to the
  // kind's entry.
  if (!secretID.empty()) {
    auto it = bySecretID_.find(secretID);
    if (it != bySecretID_.end() && !it->second.empty()) return it->second;
  }
  auto it = byKind_.find(kind);
  if (it != byKind_.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

std::shared_ptr<MemoryKeyStore> NewMemoryKeyStore() { return std::make_shared<MemoryKeyStore>(); }

PrivateKey keyCache::Get(const std::string& pemText) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(pemText);
  // The shared_ptr is returned by value, so the caller's key stays alive even if a later Put
  // replaces the entry.
  return it == keys_.end() ? nullptr : it->second;
}

void keyCache::Put(const std::string& pemText, PrivateKey key) {
  std::unique_lock lock(mu_);
  // The same text stored again overwrites the earlier key.
  keys_[pemText] = std::move(key);
}

}  // namespace ht::ecpmverify
