// The eCPM plaintext parser: what comes out of the RSA decryption, "<source>_<ecpm>[_<req id>]".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ecpmverify/decrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = ht::ecpmverify::parsePlain(text);
  if (p.ok() && (p->AdSourceID.empty() || p->AdSourceID.size() > size)) abort();
  return 0;
}
