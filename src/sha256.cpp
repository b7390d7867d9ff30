/*
 * Computes SHA-256 of a byte string with OpenSSL's one-shot EVP_Digest; a failed call or a digest
 * of unexpected length is an internal fault.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include "error.hpp"

namespace tessivo {

Sha256 sha256(std::string_view bytes) {
    Sha256 digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        internal_fault("SHA-256 is not available");
    }
    return digest;
}

}  // namespace tessivo
