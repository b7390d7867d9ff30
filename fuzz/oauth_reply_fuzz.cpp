// The sign-in's readers of what a stranger sends: the redirect listener's request, the token
// endpoint's reply and the id token in it. The first byte picks the reader (and the status of a
// token reply); the rest is the input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accounts/oauth.hpp"
#include "accounts/signin.hpp"

namespace {

constexpr std::array<std::string_view, 4> kScopes = {"https://outlook.office.com/x",
                                                     "offline_access", "openid", "email"};
constexpr std::array<long, 6> kStatuses = {200, 302, 400, 401, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessivo::accounts;
    if (size == 0) return 0;
    static const ProviderConfig config{.client_id = "client",
                                       .authorize_url = "https://127.0.0.1:1/authorize",
                                       .token_url = "https://127.0.0.1:1/token",
                                       .id = "microsoft",
                                       .display_name = "Microsoft",
                                       .redirect_host = "localhost",
                                       .scopes = kScopes};
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)answer_redirect_request(input, "state", config);
            break;
        case 1: {
            const long status = kStatuses[(data[0] / 3) % kStatuses.size()];
            SignInOutcome<Json> reply = read_token_endpoint_reply(config, status, input);
            if (reply) {
                SignInOutcome<TokenReply> tokens = token_response(config, *reply);
                if (tokens) (void)email_claim("microsoft", tokens->id_token);
            }
            break;
        }
        default:
            (void)email_claim("microsoft", input);
            (void)email_claim("google", input);
            (void)account_id_claim("microsoft", input);
            break;
    }
    return 0;
}
