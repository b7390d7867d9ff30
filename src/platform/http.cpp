/*
 * https_post runs one exchange per pass of its loop: each pass hands perform the current URL, the
 * method and what is left of the overall time limit. perform builds a fresh curl easy handle for
 * that single exchange, with curl's own redirect following off. https_post then reads the status
 * and Location to decide whether to follow, checks the target with same_https_origin and switches
 * to GET where the status calls for it. Response bytes reach a BodySink through collect_body,
 * capped at the request's body limit. proxy_address checks a proxy setting on its own with curl's
 * URL parser.
 */
#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "pystr.hpp"

namespace tessivo::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};
// A redirect needs one of these statuses and a Location; any other status, 300 and 304 included,
// is returned to the caller as the reply.
constexpr std::array<long, 5> kRedirectStatuses = {301, 302, 303, 307, 308};

// curl_global_init once per process; libcurl's own state, not ours.
bool curl_ready() {
    // A function-local static is initialized once even when several threads call at the same
    // moment; a failed init is remembered, so every later call fails too.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Gives a null handle both when the handle cannot be made and when curl rejects the text, so
// callers test one thing.
Url parse_url(std::string_view text, unsigned flags) {
    Url url(curl_url());
    if (url &&
        curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), flags) != CURLUE_OK) {
        url.reset();
    }
    return url;
}

// A part that is absent or fails to read comes back empty; the curl-owned copy is freed after it
// has been copied into the returned string.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::unique_ptr<char, CurlTextDeleter> owned(value);
    return std::string(value);
}

// Whether `target` is https on the host and port of `from`, the only redirect a token request
// follows: anywhere else would receive the form with its secrets.
bool same_https_origin(std::string_view from, std::string_view target) {
    Url a = parse_url(from, 0);
    Url b = parse_url(target, 0);
    if (!a || !b) return false;
    return pystr::ascii_lower(url_part(b.get(), CURLUPART_SCHEME)) == "https" &&
           pystr::ascii_lower(url_part(a.get(), CURLUPART_SCHEME)) == "https" &&
           pystr::iequals_ascii(url_part(a.get(), CURLUPART_HOST),
                                url_part(b.get(), CURLUPART_HOST)) &&
           url_part(a.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
               url_part(b.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// body never grows past limit, so limit - body.size() in collect_body cannot wrap around.
struct BodySink {
    std::string body;
    std::size_t limit;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t length = size * count;
    // Example with the default 10 MiB limit: once 10485000 bytes are held, a 1000-byte chunk makes
    // the callback return 0, curl aborts with a write error, and the hop keeps its status with an
    // empty body.
    if (length > sink->limit - sink->body.size()) return 0;  // stops the transfer
    sink->body.append(data, length);
    return length;
}

// location is set only when the transfer completed and curl reported a redirect target.
struct Hop {
    long status = 0;
    std::string body;  // empty unless read whole
    std::string location;
};

Error curl_failure(CURLcode code) {
    return Error{fmt::format("HTTPS request failed: {}", curl_easy_strerror(code))};
}

template <typename T>
bool set(CURL* handle, CURLoption option, T value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

Result<Hop> perform(const HttpsPost& request, const std::string& url, bool post,
                    std::chrono::milliseconds remaining) {
    HeaderList headers;
    // curl_slist_append gives back the head of the list, or null when it fails; on failure the
    // list built so far stays owned by headers and is freed on return.
    for (std::string_view line : request.headers) {
        // A request turned into GET by a redirect carries no body and so no body headers.
        if (!post && pystr::iequals_ascii(line.substr(0, 8), "content-")) continue;
        curl_slist* grown = curl_slist_append(headers.get(), std::string(line).c_str());
        if (grown == nullptr) return std::unexpected(Error{"HTTPS client out of memory"});
        (void)headers.release();
        headers.reset(grown);
    }

    BodySink sink{{}, request.body_limit};
    // Declared after what it points to, so that it goes first.
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(Error{"HTTPS client could not be set up"});
    CURL* h = easy.get();
    // curl reads a time-out of 0 as no limit, so the value is never allowed below 1 ms.
    const long limit_ms = std::max<long>(1, static_cast<long>(remaining.count()));
    const std::string user_agent(request.user_agent);
    // An empty proxy text turns curl's own reading of http_proxy and friends off; an empty
    // exception list stops it from reading NO_PROXY.
    const std::string proxy = request.proxy.value_or("");
    // The same remaining time bounds both the connect and the whole transfer; the whole chain of
    // && stops at the first option curl refuses.
    bool ok = set(h, CURLOPT_URL, url.c_str()) && set(h, CURLOPT_PROTOCOLS_STR, "https") &&
              set(h, CURLOPT_FOLLOWLOCATION, 0L) && set(h, CURLOPT_NOSIGNAL, 1L) &&
              set(h, CURLOPT_NOPROGRESS, 1L) && set(h, CURLOPT_VERBOSE, 0L) &&
              set(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms) && set(h, CURLOPT_TIMEOUT_MS, limit_ms) &&
              set(h, CURLOPT_SSL_VERIFYPEER, 1L) && set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) &&
              set(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) && set(h, CURLOPT_PROXY, proxy.c_str()) &&
              set(h, CURLOPT_NOPROXY, "") && set(h, CURLOPT_USERAGENT, user_agent.c_str()) &&
              set(h, CURLOPT_HTTPHEADER, headers.get()) &&
              set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit)) &&
              set(h, CURLOPT_WRITEFUNCTION, collect_body) && set(h, CURLOPT_WRITEDATA, &sink);
    // The same bundle checks an https proxy's certificate and the server's.
    if (ok && request.ca_file) {
        ok = set(h, CURLOPT_CAINFO, request.ca_file->c_str()) &&
             set(h, CURLOPT_PROXY_CAINFO, request.ca_file->c_str());
    }
    if (ok && post) {
        // Never a null body: curl would read one from standard input instead.
        const char* fields = request.body.empty() ? "" : request.body.data();
        ok = set(h, CURLOPT_POST, 1L) && set(h, CURLOPT_POSTFIELDS, fields) &&
             set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (ok) {
        ok = set(h, CURLOPT_HTTPGET, 1L);
    }
    if (!ok) return std::unexpected(Error{"HTTPS client could not be set up"});

    // The result code is kept only to describe a failure; a transfer that aborted after the status
    // line still yields a hop.
    const CURLcode code = curl_easy_perform(h);
    Hop hop;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
    // Status 0 means no response line arrived; a 0 status paired with CURLE_OK is reported as a
    // receive error so that the text still names a cause.
    if (hop.status == 0)
        return std::unexpected(curl_failure(code == CURLE_OK ? CURLE_RECV_ERROR : code));
    // A failed transfer, such as an exceeded body limit, keeps an empty body and no location, so
    // https_post cannot follow it.
    if (code == CURLE_OK) {
        hop.body = std::move(sink.body);
        char* location = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            hop.location = location;
        }
    }
    return hop;
}

}  // namespace

// The deadline is fixed once here, so the redirects share the one time limit and do not each get a
// fresh one.
Result<HttpsReply> https_post(const HttpsPost& request) {
    if (!curl_ready()) return std::unexpected(Error{"HTTPS client could not be set up"});
    const auto deadline = Clock::now() + request.time_limit;
    std::string url(request.url);
    bool post = true;
    // redirects counts redirects already followed: with max_redirects 5, the sixth request may
    // still be answered, but a redirect in its reply ends with an error.
    for (int redirects = 0;; ++redirects) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is checked before each hop, so a chain that used up its time fails as
        // a time-out rather than sending a request with no time left.
        if (remaining.count() <= 0) return std::unexpected(curl_failure(CURLE_OPERATION_TIMEDOUT));
        Result<Hop> hop = perform(request, url, post, remaining);
        if (!hop) return std::unexpected(hop.error());
        const bool redirect =
            std::ranges::find(kRedirectStatuses, hop->status) != kRedirectStatuses.end() &&
            !hop->location.empty();
        // A redirect to another origin is not an error: its status and body are returned as the
        // reply, and the form is never sent there.
        if (!redirect || !same_https_origin(url, hop->location)) {
            return HttpsReply{hop->status, std::move(hop->body)};
        }
        if (redirects == request.max_redirects) {
            return std::unexpected(curl_failure(CURLE_TOO_MANY_REDIRECTS));
        }
        // 307 and 308 repeat the request as it was; the others turn it into a GET.
        if (hop->status != 307 && hop->status != 308) post = false;
        url = std::move(hop->location);
    }
}

// An empty address means no proxy; so does any text that does not parse or has no host.
std::optional<std::string> proxy_address(std::string_view address) {
    if (address.empty()) return std::nullopt;
    std::string text(address);
    if (address.find("://") == std::string_view::npos) text = "http://" + text;
    // CURLU_NON_SUPPORT_SCHEME lets the parser accept schemes that this build of curl may not
    // support, so the scheme list below decides instead.
    Url url = parse_url(text, CURLU_NON_SUPPORT_SCHEME);
    if (!url || url_part(url.get(), CURLUPART_HOST).empty()) return std::nullopt;
    const std::string scheme = pystr::ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
    if (std::ranges::find(kProxySchemes, scheme) == kProxySchemes.end()) return std::nullopt;
    return text;
}

}  // namespace tessivo::platform
