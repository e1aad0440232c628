// The ciphertext's base64 decoding and the private key's PEM parsing, on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ecpmverify/decrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = ht::ecpmverify::decodeBase64(text);
  if (bytes.ok() && bytes->size() > size / 4 * 3) abort();
  auto key = ht::ecpmverify::parsePrivateKey(text);
  (void)key;
  return 0;
}
