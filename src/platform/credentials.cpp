/*
 * Gives one shared vault whose read always finds nothing and whose remove does nothing.
 */
#include "platform/credentials.hpp"

namespace tessivo::platform {

const CredentialVault& system_credential_vault() {
    static const CredentialVault vault{
        [](std::string_view) -> std::optional<StoredCredential> { return std::nullopt; },
        [](std::string_view) {}};
    return vault;
}

}  // namespace tessivo::platform
