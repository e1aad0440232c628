#include "ecpmverify/decrypt.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <utility>

#include "core/strings.h"
#include "ecpmverify/gofloat.h"

namespace ht::ecpmverify {
namespace {

PrivateKey adopt(EVP_PKEY* k) { return PrivateKey(k, EVP_PKEY_free); }

// OpenSSL keeps failures on a per-thread queue; drop them so they never leak into later calls.
template <class T>
T failed(T v) {
  ERR_clear_error();
  return v;
}

bool isHex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The standard alphabet's values by byte; -1 for every other byte.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 'A'; c <= 'Z'; c++) t[c] = static_cast<int8_t>(c - 'A');
  for (int c = 'a'; c <= 'z'; c++) t[c] = static_cast<int8_t>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<int8_t>(c - '0' + 52);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

int8_t base64Value(unsigned char c) { return kBase64Values[c]; }

}  // namespace

std::shared_ptr<Decryptor> NewDecryptor(std::shared_ptr<const KeyStore> store) {
  return std::make_shared<Decryptor>(std::move(store));
}

Result<PrivateKey> parsePrivateKey(std::string_view pemText) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), BIO_free);
  if (!bio) return failed(ErrBadKey);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads the first block whatever its label; text around it is skipped.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return failed(ErrBadKey);
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data,
                                                               [](unsigned char* p) { OPENSSL_free(p); });

  const unsigned char* p = der.get();
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k != nullptr) {
      PrivateKey key = adopt(k);
      if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return failed(ErrBadKey);
      return key;
    }
  }
  ERR_clear_error();

  // PKCS#1 RSAPrivateKey only.
  EVP_PKEY* k = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return failed(ErrBadKey);
  p = der.get();
  size_t left = static_cast<size_t>(len);
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || k == nullptr) {
    EVP_PKEY_free(k);
    return failed(ErrBadKey);
  }
  return adopt(k);
}

Result<std::string> decodeBase64(std::string_view text) {
  // Quanta of four alphabet characters, nearly all of a report, go three bytes at a time; the loop
  // below takes over at the first line break, padding or stray byte, at a quantum's start.
  std::string out(text.size() / 4 * 3, '\0');
  size_t done = 0, o = 0;
  for (; done + 4 <= text.size(); done += 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + done);
    const int a = base64Value(p[0]), b = base64Value(p[1]), c = base64Value(p[2]), d = base64Value(p[3]);
    if ((a | b | c | d) < 0) break;
    const uint32_t q = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<char>(q >> 16);
    out[o++] = static_cast<char>(q >> 8);
    out[o++] = static_cast<char>(q);
  }
  out.resize(o);
  text.remove_prefix(done);
  uint32_t quantum = 0;
  int n = 0;    // characters in the current quantum
  int pad = 0;  // '=' seen
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (pad > 0) {
      // Only the second '=' of "xx==" may follow padding.
      if (c == '=' && pad == 1 && n == 3) {
        pad++;
        n++;
        continue;
      }
      return ErrBadBase64;
    }
    if (c == '=') {
      if (n < 2) return ErrBadBase64;
      pad = 1;
      n++;
      continue;
    }
    int8_t v = base64Value(c);
    if (v < 0) return ErrBadBase64;
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      n = 0;
    }
  }
  if (pad == 0) {
    if (n != 0) return ErrBadBase64;
    return out;
  }
  if (n != 4) return ErrBadBase64;  // "xx=" without its second '='
  // Padded quantum: "xx==" carries 12 bits (one byte), "xxx=" 18 bits (two).
  if (pad == 2) {
    out.push_back(static_cast<char>(quantum >> 4));
  } else {
    out.push_back(static_cast<char>(quantum >> 10));
    out.push_back(static_cast<char>(quantum >> 2));
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

PkeyCtx newDecryptCtx(EVP_PKEY* key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return failed(PkeyCtx());
  }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Implicit rejection would turn bad padding into random plaintext; we need the error.
  unsigned int implicit = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit),
                         OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return failed(PkeyCtx());
#endif
  return ctx;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Each thread keeps, for the last few keys it used, its own copy of the key and a decryption
// context ready for it. Setting up a context looks the algorithm up in OpenSSL's shared tables
// under a lock, and a key shared by all threads serialises their decryptions on the key's
// blinding lock; both cost more than they should next to the decryption itself. A slot holds a
// reference to the original key, so no other key can take its address while it is cached.
struct ctxCache {
  static constexpr size_t kKeys = 4;
  struct Slot {
    std::unique_ptr<EVP_PKEY, PkeyFree> original;
    std::unique_ptr<EVP_PKEY, PkeyFree> copy;
    PkeyCtx ctx;
  };
  Slot slots[kKeys];
  size_t next = 0;

  EVP_PKEY_CTX* get(EVP_PKEY* key) {
    for (auto& slot : slots) {
      if (slot.original.get() == key) return slot.ctx.get();
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> copy(EVP_PKEY_dup(key));
    if (!copy) return failed(nullptr);
    PkeyCtx ctx = newDecryptCtx(copy.get());
    if (!ctx || EVP_PKEY_up_ref(key) != 1) return failed(nullptr);
    Slot& slot = slots[next++ % kKeys];
    slot = Slot{std::unique_ptr<EVP_PKEY, PkeyFree>(key), std::move(copy), std::move(ctx)};
    return slot.ctx.get();
  }
  void drop(EVP_PKEY* key) {
    for (auto& slot : slots) {
      if (slot.original.get() == key) slot = Slot{};
    }
  }
};

Result<std::string> decryptPKCS1v15(EVP_PKEY* key, std::string_view cipher) {
  const int size = EVP_PKEY_get_size(key);
  // OpenSSL would left-pad a short ciphertext; a genuine one is always the modulus size.
  if (size <= 0 || cipher.size() != static_cast<size_t>(size)) return ErrDecrypt;
  thread_local ctxCache cache;
  EVP_PKEY_CTX* ctx = cache.get(key);
  if (ctx == nullptr) return failed(ErrDecrypt);
  std::string out(static_cast<size_t>(size), '\0');
  size_t outLen = out.size();
  if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                       reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) <= 0) {
    // A context that failed is not trusted with the next ciphertext.
    cache.drop(key);
    return failed(ErrDecrypt);
  }
  out.resize(outLen);
  return out;
}

Result<EcpmPlain> parsePlain(std::string_view text) {
  std::string_view s = TrimUnicodeSpace(text);
  if (s.empty()) return ErrBadFormat;

  EcpmPlain p;
  std::string_view rest = s;
  size_t u = s.rfind('_');
  if (u != std::string_view::npos && u >= 1) {
    std::string_view tail = s.substr(u + 1);
    if (tail.size() == 32 && isHex(tail)) {
      p.RequestID = std::string(tail);
      rest = s.substr(0, u);
    }
  }

  u = rest.rfind('_');
  if (u == std::string_view::npos || u == 0 || u + 1 == rest.size()) return ErrBadFormat;
  auto ecpm = ParseGoFloat(rest.substr(u + 1));
  if (!ecpm) return ErrBadFormat;
  p.AdSourceID = std::string(rest.substr(0, u));
  p.EcpmUSD = *ecpm;
  p.Raw = std::string(s);
  return p;
}

Result<PrivateKey> Decryptor::privateKey(KeyKind kind, const std::string& secretID) const {
  auto pem = store_ ? store_->PEM(kind, secretID) : std::nullopt;
  if (!pem || pem->empty()) return ErrKeyNotFound;
  if (PrivateKey k = cache_.Get(*pem)) return k;
  auto parsed = parsePrivateKey(*pem);
  if (!parsed.ok() || !*parsed) return ErrBadKey;
  cache_.Put(*pem, *parsed);
  return parsed;
}

Result<EcpmPlain> Decryptor::Decrypt(KeyKind kind, const std::string& secretID,
                                     std::string_view cipherB64) const {
  if (cipherB64.empty()) return ErrBadFormat;
  auto key = privateKey(kind, secretID);
  if (!key.ok()) return key.error();
  auto cipher = decodeBase64(TrimUnicodeSpace(cipherB64));
  if (!cipher.ok()) return ErrBadBase64;
  auto plain = decryptPKCS1v15(key->get(), *cipher);
  if (!plain.ok()) return ErrDecrypt;
  auto parsed = parsePlain(*plain);
  if (!parsed.ok()) return ErrBadFormat;
  return parsed;
}

}  // namespace ht::ecpmverify
