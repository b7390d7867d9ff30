/*
 * Exercises sealing and opening data with a key file held in a folder. protect_data creates the
 * key on first use and seals text under a context string. unprotect_data opens a sealed blob only
 * with the same key and context, and check_key_file judges the key file on its own. Each test
 * works in a fresh TempDir and reaches the key through KeyAt. The RefusedKey cases spoil a valid
 * key in one way each. All three calls must then fail with the same message, which names the path,
 * and the spoiled file must stay as it is.
 */
#include "platform/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"

namespace tessivo::platform {
namespace {

using testing_support::TempDir;

// Every seal uses this context, and opening under any other context must fail.
constexpr std::string_view kContext = "context|for|tests";

// A folder reads as "<folder>", so the AFolder case can still compare the key path before and
// after.
std::string read_file(const std::string& path) {
    if (std::filesystem::is_directory(path)) return "<folder>";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key file at `path`, reached through its open folder as the token store reaches it.
struct KeyAt {
    // The folder is declared before the key, so it is opened first and is ready when the key is
    // built from it. The key is given the file name within that folder and the full path.
    Folder folder;
    KeyFile key;
    explicit KeyAt(const std::string& path)
        : folder(Folder::open(std::filesystem::path(path).parent_path().string()).value()),
          key{folder, std::filesystem::path(path).filename().string(), path} {}
    KeyAt(const KeyAt&) = delete;
    KeyAt& operator=(const KeyAt&) = delete;
    // The implicit conversion lets a temporary KeyAt be passed directly wherever a KeyFile is
    // taken.
    operator const KeyFile&() const { return key; }  // NOLINT(google-explicit-constructor)
};

// lstat describes a link itself rather than its target. If the call fails, the result stays
// zeroed.
struct stat stat_of(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

TEST(ProtectData, RoundTripsAndCreatesAPrivateKeyOnce) {
    TempDir dir;
    const std::string key = dir / "store.key";
    const std::string plain = R"({"tokens":{"a":"secret"}})";
    auto sealed = protect_data(KeyAt(key), plain, kContext);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->find("secret"), std::string::npos);

    const struct stat info = stat_of(key);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The key must be a regular file with exactly mode 0600 and exactly 32 bytes.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    const std::string key_bytes = read_file(key);

    auto again = protect_data(KeyAt(key), plain, kContext);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);  // a fresh nonce each time
    // Sealing again reuses the existing key rather than replacing it.
    EXPECT_EQ(read_file(key), key_bytes);
    EXPECT_EQ(unprotect_data(KeyAt(key), *sealed, kContext), plain);
    EXPECT_EQ(unprotect_data(KeyAt(key), *again, kContext), plain);
    // Empty text also seals and opens back to empty.
    EXPECT_EQ(unprotect_data(KeyAt(key), *protect_data(KeyAt(key), "", kContext), kContext), "");
    // Only the key file is left: no temporary file of its creation.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ProtectData, AnyChangedByteOrOtherContextFailsToOpen) {
    TempDir dir;
    const std::string key = dir / "store.key";
    const std::string sealed = *protect_data(KeyAt(key), "plain text of some length", kContext);
    // Flipping one bit at each position in turn must give NotAuthentic wherever it lands.
    for (size_t at = 0; at < sealed.size(); ++at) {
        std::string tampered = sealed;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
        auto opened = unprotect_data(KeyAt(key), tampered, kContext);
        ASSERT_FALSE(opened) << "byte " << at;
        EXPECT_EQ(opened.error().kind, OpenFailure::NotAuthentic);
    }
    // Blobs that are one byte short, only 31 bytes, or empty must fail, with no particular kind
    // required.
    for (std::string_view blob : {std::string_view(sealed).substr(0, sealed.size() - 1),
                                  std::string_view(sealed).substr(0, 31), std::string_view()}) {
        EXPECT_FALSE(unprotect_data(KeyAt(key), blob, kContext)) << blob.size();
    }
    auto other = unprotect_data(KeyAt(key), sealed, "context|for|other");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, OpenFailure::NotAuthentic);
}

TEST(ProtectData, AMissingKeyOpensNothingAndIsNotCreatedByOpening) {
    TempDir dir;
    const std::string sealed = *protect_data(KeyAt(dir / "first.key"), "x", kContext);
    auto opened = unprotect_data(KeyAt(dir / "second.key"), sealed, kContext);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, OpenFailure::NotAuthentic);
    // Opening with a missing key must not create that key.
    EXPECT_FALSE(std::filesystem::exists(dir / "second.key"));
    // Another key, of the right form, does not open it either.
    ASSERT_TRUE(protect_data(KeyAt(dir / "second.key"), "y", kContext));
    EXPECT_FALSE(unprotect_data(KeyAt(dir / "second.key"), sealed, kContext));
}

struct KeyFault {
    // `name` becomes the test's name. `spoil` damages the key at the given path after a valid key
    // has been written there.
    const char* name;
    void (*spoil)(const std::string& key);
};

class RefusedKey : public ::testing::TestWithParam<KeyFault> {};

TEST_P(RefusedKey, NeitherSealsNorOpensAndKeepsTheFile) {
    TempDir dir;
    const std::string key = dir / "store.key";
    const std::string sealed = *protect_data(KeyAt(key), "secret", kContext);
    // The blob was sealed before the key was spoiled, so it would open if the spoiled key were
    // accepted.
    GetParam().spoil(key);
    const std::string spoiled = read_file(key);

    auto opened = unprotect_data(KeyAt(key), sealed, kContext);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, OpenFailure::KeyRefused);
    // The message must name the key path.
    EXPECT_NE(opened.error().message.find(key), std::string::npos);
    auto resealed = protect_data(KeyAt(key), "secret", kContext);
    ASSERT_FALSE(resealed);
    // Sealing and checking must refuse with the same message as opening.
    EXPECT_EQ(resealed.error().message, opened.error().message);
    Result<void> checked = check_key_file(KeyAt(key));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, opened.error().message);
    EXPECT_EQ(read_file(key), spoiled);  // never replaced by a key of ours
}

TEST(CheckKeyFile, AMissingOrPrivateKeyPasses) {
    TempDir dir;
    const std::string key = dir / "store.key";
    // A missing key passes the check, since protect_data would create it.
    EXPECT_TRUE(check_key_file(KeyAt(key)));
    ASSERT_TRUE(protect_data(KeyAt(key), "secret", kContext));
    EXPECT_TRUE(check_key_file(KeyAt(key)));
}

// The final lambda names each instantiation after its KeyFault's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedKey,
    ::testing::Values(
        KeyFault{"ReadableByOthers", [](const std::string& key) { ::chmod(key.c_str(), 0644); }},
        KeyFault{"ReadableByGroup", [](const std::string& key) { ::chmod(key.c_str(), 0640); }},
        KeyFault{"WritableByGroup", [](const std::string& key) { ::chmod(key.c_str(), 0620); }},
        KeyFault{"OwnedBySomeoneElse",
                 [](const std::string& key) {
                     // Only a privileged test run can give the file away; otherwise the key
                     // is made another user's by a link to a file the user does not own.
                     if (::chown(key.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) != 0) {
                         // When chown is not permitted, the key is replaced by a link to a file
                         // the user does not own.
                         std::filesystem::remove(key);
                         std::filesystem::create_symlink("/etc/hostname", key);
                     }
                 }},
        KeyFault{"ALinkToAPrivateKey",
                 [](const std::string& key) {
                     // The private key is moved aside and replaced by a link to it. The key must
                     // be refused even though the target is 0600.
                     std::filesystem::rename(key, key + ".real");
                     std::filesystem::create_symlink(key + ".real", key);
                 }},
        KeyFault{"Shortened",
                 [](const std::string& key) { std::filesystem::resize_file(key, 31); }},
        KeyFault{"AFolder",
                 [](const std::string& key) {
                     // The key is replaced by a folder with private permissions. Being private
                     // does not make a folder a key.
                     std::filesystem::remove(key);
                     std::filesystem::create_directory(key);
                     ::chmod(key.c_str(), 0700);
                 }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace tessivo::platform
