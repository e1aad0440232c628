// JWT Verify on arbitrary tokens. The signature check stands before the payload is read, so some
// inputs are signed here first, which takes the fuzzer past the check into the claims decoding:
//   '!' + "<header b64>.<payload b64>"      gets the right HS256 signature appended;
//   '#' + "<header JSON>\0<payload JSON>"   is base64url-encoded, then signed.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jwtkit/jwt.h"

namespace {
constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string token(reinterpret_cast<const char*>(data), size);
  const char mode = token.empty() ? 0 : token[0];
  if (mode == '#') {
    std::string_view rest = std::string_view(token).substr(1);
    size_t nul = rest.find('\0');
    std::string_view payload = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    token = ht::jwtkit::b64Encode(rest.substr(0, nul)) + "." + ht::jwtkit::b64Encode(payload);
  } else if (mode == '!') {
    token.erase(0, 1);
  }
  if (mode == '#' || mode == '!') {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &macLen);
    token += '.';
    token += ht::jwtkit::b64Encode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
  }
  auto claims = ht::jwtkit::Verify(kSecret, token);
  (void)claims;
  return 0;
}
