#pragma once
// A finished browser sign-in, as the account list and the token store take it in.

#include <string>
#include <string_view>

namespace tessivo::accounts {

struct SignInResult {
    std::string email;  // from the id token; never empty, always holds "@"
    std::string provider_account_id;
    std::string access_token;
    std::string refresh_token;  // may be empty
    std::string id_token;
    std::string scope;
    double expires_in = 0;
    double obtained_at = 0;     // Unix seconds
    std::string_view provider;  // "google" or "microsoft", constant data
};

}  // namespace tessivo::accounts
