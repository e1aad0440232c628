#pragma once
// Keys and ciphertexts made in the test process with OpenSSL, the way the ad platform makes them.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ht::testkeys {

using Key = std::shared_ptr<EVP_PKEY>;

inline std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

inline std::string pkcs8Pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("pem");
  return bioText(b.get());
}

// "-----BEGIN RSA PRIVATE KEY-----": the PKCS#1 form.
inline std::string pkcs1Pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("pem");
  }
  return bioText(b.get());
}

struct RsaKey {
  Key key;
  std::string pkcs8;
  std::string pkcs1;
};

inline RsaKey makeRsa(unsigned bits) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (k == nullptr) throw std::runtime_error("keygen");
  RsaKey r{Key(k, EVP_PKEY_free), "", ""};
  r.pkcs8 = pkcs8Pem(k);
  r.pkcs1 = pkcs1Pem(k);
  return r;
}

// One 2048-bit key per test process; generating keys is slow under the sanitizers.
inline const RsaKey& Rsa() {
  static const RsaKey k = makeRsa(2048);
  return k;
}
inline const RsaKey& OtherRsa() {
  static const RsaKey k = makeRsa(1024);
  return k;
}

inline std::string ecPkcs8Pem() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) throw std::runtime_error("keygen");
  Key owned(k, EVP_PKEY_free);
  return pkcs8Pem(k);
}

inline std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string encryptRaw(EVP_PKEY* k, std::string_view plain, int padding = RSA_PKCS1_PADDING) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) {
    throw std::runtime_error("encrypt init");
  }
  size_t n = 0;
  auto in = reinterpret_cast<const unsigned char*>(plain.data());
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plain.size()) <= 0)
    throw std::runtime_error("encrypt size");
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, plain.size()) <= 0) {
    throw std::runtime_error("encrypt");
  }
  out.resize(n);
  return out;
}

// Base64 of the PKCS#1 v1.5 encryption of plain under the default test key.
inline std::string encrypt(std::string_view plain) { return base64(encryptRaw(Rsa().key.get(), plain)); }

}  // namespace ht::testkeys
