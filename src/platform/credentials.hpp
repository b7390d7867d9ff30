#pragma once
// The system's vault of stored credentials, reduced to what the program does with it: read
// the user name of an entry by its target name, and delete an entry. Nothing is ever written.
// This system keeps no such entries for the product, so its vault finds nothing; tests pass
// a vault of their own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessivo::platform {

struct StoredCredential {
    std::string user_name;  // empty when the entry has none
};

struct CredentialVault {
    // The generic credential stored under `target`; none when there is none or it cannot be
    // read.
    std::function<std::optional<StoredCredential>(std::string_view target)> read;
    // Deletes the generic credential stored under `target`; a failure is not reported.
    std::function<void(std::string_view target)> remove;
};

const CredentialVault& system_credential_vault();

}  // namespace tessivo::platform
