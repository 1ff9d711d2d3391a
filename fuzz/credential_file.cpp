// The agency identity file credential.dat: Base64, AES-CFB128 under the key with the first 16
// bytes as the initialisation vector, then the identity's JSON. A first byte that is even
// gives the rest as the file itself; an odd one gives the rest as the JSON, enciphered here
// as a real file is, which must then read back as exactly what that JSON decodes to.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "internal/credential/credential.h"

using namespace corvanta;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string encipher(std::string_view plain, std::string_view iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int n = 0;
  if (!EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                          reinterpret_cast<const unsigned char*>(iv.data())) ||
      !EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())))
    std::abort();
  EVP_CIPHER_CTX_free(ctx);
  return std::string(iv) + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto c = credential::decrypt(rest, kKey);
    if (c && credential::ToJSON(*c).empty()) std::abort();
    // A key of a wrong length is refused, never used.
    if (credential::decrypt(rest, "short")) std::abort();
    return 0;
  }
  const std::string file = base64_encode(encipher(rest, "fedcba9876543210"));
  auto got = credential::decrypt(file, kKey);
  credential::Credential want;
  bool decodes = static_cast<bool>(json::unmarshal(rest, want));
  if (got.has_value() != decodes) std::abort();
  if (got && !(*got == want)) std::abort();
  return 0;
}
