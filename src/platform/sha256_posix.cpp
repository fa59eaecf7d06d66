/*
 * Hashes the whole input in one OpenSSL call, so calls share no hashing state.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

namespace orlo::platform {

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

} // namespace orlo::platform
