/*
 * Seals and opens data with AES-256-GCM under a per-user 32-byte key kept in a key file.
 * protect_data loads the key, making one when none exists, draws a random 12-byte nonce and builds
 * a blob of magic, nonce, ciphertext and tag. unprotect_data splits such a blob and decrypts it.
 * Both feed the magic and the caller's context as associated data, so a change to either, or to
 * any byte of the blob, makes opening fail. Key bytes live in Key, which wipes them on
 * destruction, and plaintext that fails authentication is wiped too.
 */
#include "platform/protect.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "platform/fileops.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace tessivo::platform {
namespace {

// A 32-byte key for AES-256, GCM's 12-byte nonce and its full 16-byte tag; with the 4-byte magic,
// the smallest blob is 4 + 12 + 16 = 32 bytes.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Marks a blob of this layout: magic, nonce, ciphertext, tag. It is authenticated too.
constexpr std::string_view kMagic = "TSP1";

// Key bytes that are wiped when they go out of scope.
struct Key {
    std::array<unsigned char, kKeySize> bytes{};
    Key() = default;
    // No copies, so the key bytes sit in one place only and the destructor's wipe covers them all.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Missing means only that the file does not exist; every other failure, a damaged file included,
// is Refused.
enum class KeyState { Loaded, Missing, Refused };

struct KeyLoad {
    KeyState state;
    std::string message;
};

std::string damaged(const std::string& key_file) {
    return fmt::format(
        "The key file {} is damaged: move it aside, and sign in again for what it sealed.",
        key_file);
}

std::string not_private(const std::string& key_file) {
    return fmt::format(
        "The key file {} is not private to this user: it must be a file of yours with mode 0600.",
        key_file);
}

// Fills `key` only when it returns Loaded, after exactly kKeySize bytes were read; on Missing or
// Refused it leaves `key` untouched.
KeyLoad load_key(const KeyFile& key_file, Key& key) {
    const std::string& path = key_file.path;
    const auto unreadable = [&](int error) {
        return KeyLoad{KeyState::Refused, fmt::format("The key file {} cannot be read: {}", path,
                                                      os_error(error).message)};
    };
    // Never through a link: one put in the key's place could lead us to read someone else's file.
    auto file = key_file.folder.open_file(key_file.name);
    if (!file) {
        if (file.error() == ENOENT) return {KeyState::Missing, {}};
        // ELOOP is taken as a link standing in the key's place, so it is reported as not private
        // rather than unreadable.
        if (file.error() == ELOOP) return {KeyState::Refused, not_private(path)};
        return unreadable(file.error());
    }
    auto facts = file->facts();
    if (!facts) return unreadable(facts.error());
    // Group or other access of any kind is refused: write access would let another user
    // plant a key of theirs.
    if (!facts->regular || facts->owner != ::geteuid() || (facts->mode & 077) != 0) {
        return {KeyState::Refused, not_private(path)};
    }
    // Any other size, an empty file included, is damaged, and this is checked before anything is
    // read.
    if (facts->size != kKeySize) return {KeyState::Refused, damaged(path)};
    auto bytes = file->read_all(kKeySize);
    // The length read is checked again, since it may differ from the size reported a moment
    // before.
    if (!bytes || bytes->size() != kKeySize) {
        if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
        return {KeyState::Refused, damaged(path)};
    }
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return {KeyState::Loaded, {}};
}

// A new key is written whole and then given its name, which fails when another process made a
// key first (the data folder's lock keeps two of ours from taking it in the same instant, where
// the file system can only check a name before a rename); that key is then used.
Result<void> create_key(const KeyFile& key_file, Key& key) {
    auto file =
        WholeFile::begin(key_file.folder, key_file.name, kPrivateFileMode, TakenHiddenName::Stale);
    if (!file) return std::unexpected(file.error());

    auto random = random_bytes(kKeySize);
    if (!random) return std::unexpected(random.error());
    std::copy(random->begin(), random->end(), key.bytes.begin());
    OPENSSL_cleanse(random->data(), random->size());

    // Written and synced before it gets its name, so a file under the key's name never holds a
    // partial key.
    Result<void> written =
        file->write({reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()});
    if (written) written = file->sync();
    if (!written) return written;
    auto named = file->name_new(key_file.name);
    if (!named) return std::unexpected(named.error());
    // False means the name was already taken; the other process's key is then loaded over the
    // random one in `key`.
    if (*named) return {};
    KeyLoad other = load_key(key_file, key);
    if (other.state == KeyState::Loaded) return {};
    // Missing at this point means the key that blocked the name was gone again before it could be
    // read.
    return std::unexpected(Error{
        other.state == KeyState::Refused ? other.message : std::string("The key file vanished.")});
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* as_bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* as_bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

// Callers bound sizes to INT_MAX first (plain to INT_MAX - 64), so the cast keeps the value.
int as_length(std::size_t size) {
    return static_cast<int>(size);
}

// The authenticated header and the caller's context, fed as associated data.
bool feed_associated(EVP_CIPHER_CTX* context, std::string_view purpose, bool encrypt) {
    int length = 0;
    // With a null output buffer, each update adds its input to GCM's associated data. The magic
    // goes first and then the context, so sealing and opening authenticate the same bytes in the
    // same order.
    const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    return update(context, nullptr, &length, as_bytes(kMagic), as_length(kMagic.size())) == 1 &&
           update(context, nullptr, &length, as_bytes(purpose), as_length(purpose.size())) == 1;
}

std::string key_missing(const std::string& key_file) {
    return fmt::format("The key file {} is missing, so the sealed data cannot be opened.",
                       key_file);
}

}  // namespace

// Both Loaded and Missing pass; a loaded key is only used for the check and is wiped when `key`
// leaves scope.
Result<void> check_key_file(const KeyFile& key_file) {
    Key key;
    KeyLoad loaded = load_key(key_file, key);
    if (loaded.state == KeyState::Refused) return std::unexpected(Error{std::move(loaded.message)});
    return {};
}

Result<std::string> protect_data(const KeyFile& key_file, std::string_view plain,
                                 std::string_view context) {
    const Error failed{"The data could not be sealed."};
    if (plain.size() > INT_MAX - 64 || context.size() > INT_MAX) return std::unexpected(failed);
    Key key;
    KeyLoad loaded = load_key(key_file, key);
    if (loaded.state == KeyState::Refused) return std::unexpected(Error{loaded.message});
    // A key is made only when none exists; a refused key file is never replaced.
    if (loaded.state == KeyState::Missing) {
        if (auto made = create_key(key_file, key); !made) return std::unexpected(made.error());
    }
    auto nonce = random_bytes(kNonceSize);
    if (!nonce) return std::unexpected(nonce.error());

    std::string blob;
    // For 10 bytes of plain: 4 of magic, 12 of nonce, 10 of ciphertext at offset 16, then the tag
    // at offset 26, 42 bytes in all.
    blob.reserve(kMagic.size() + kNonceSize + plain.size() + kTagSize);
    blob += kMagic;
    blob += *nonce;
    const std::size_t body_at = blob.size();
    // Room for ciphertext and tag, which are written in place below.
    blob.resize(body_at + plain.size() + kTagSize);

    CipherContext cipher(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    // GCM's ciphertext is exactly as long as the plaintext and Final writes nothing more, so the
    // lengths must be plain.size() and 0. The tag can be fetched only after Final and goes into
    // the last 16 bytes.
    if (!cipher ||
        EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                           as_bytes(*nonce)) != 1 ||
        !feed_associated(cipher.get(), context, /*encrypt=*/true) ||
        EVP_EncryptUpdate(cipher.get(), as_bytes(blob) + body_at, &length, as_bytes(plain),
                          as_length(plain.size())) != 1 ||
        static_cast<std::size_t>(length) != plain.size() ||
        EVP_EncryptFinal_ex(cipher.get(), as_bytes(blob) + body_at + length, &final_length) != 1 ||
        final_length != 0 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, as_length(kTagSize),
                            as_bytes(blob) + body_at + plain.size()) != 1) {
        return std::unexpected(failed);
    }
    return blob;
}

std::expected<std::string, OpenError> unprotect_data(const KeyFile& key_file, std::string_view blob,
                                                     std::string_view context) {
    const OpenError not_authentic{OpenFailure::NotAuthentic,
                                  "The sealed data is damaged or was sealed with another key."};
    Key key;
    KeyLoad loaded = load_key(key_file, key);
    if (loaded.state == KeyState::Refused) {
        return std::unexpected(OpenError{OpenFailure::KeyRefused, loaded.message});
    }
    // Unlike protect_data, no key is made here; a missing key is reported as NotAuthentic with a
    // message of its own.
    if (loaded.state == KeyState::Missing) {
        return std::unexpected(OpenError{OpenFailure::NotAuthentic, key_missing(key_file.path)});
    }
    // A blob too short to hold magic, nonce and tag, or with other magic, is rejected before any
    // cipher work; the INT_MAX bounds keep as_length's casts exact.
    if (blob.size() < kMagic.size() + kNonceSize + kTagSize || !blob.starts_with(kMagic) ||
        blob.size() > INT_MAX || context.size() > INT_MAX) {
        return std::unexpected(not_authentic);
    }
    // For a 42-byte blob: nonce from bytes 4 to 15, body 16 to 25 (10 bytes), tag 26 to 41.
    const std::string_view nonce = blob.substr(kMagic.size(), kNonceSize);
    const std::string_view body = blob.substr(kMagic.size() + kNonceSize,
                                              blob.size() - kMagic.size() - kNonceSize - kTagSize);
    // A copy, because setting the tag takes a non-const pointer.
    std::string tag(blob.substr(blob.size() - kTagSize));

    std::string plain(body.size(), '\0');
    CipherContext cipher(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    // The tag must be set before DecryptFinal_ex, which is where it is checked; Final returns 1
    // only when the tag matches.
    const bool opened =
        cipher &&
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                           as_bytes(nonce)) == 1 &&
        feed_associated(cipher.get(), context, /*encrypt=*/false) &&
        EVP_DecryptUpdate(cipher.get(), as_bytes(plain), &length, as_bytes(body),
                          as_length(body.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, as_length(kTagSize), tag.data()) ==
            1 &&
        EVP_DecryptFinal_ex(cipher.get(), as_bytes(plain) + length, &final_length) == 1;
    if (!opened) {
        // Nothing of an unauthenticated plaintext may survive.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(not_authentic);
    }
    return plain;
}

}  // namespace tessivo::platform
