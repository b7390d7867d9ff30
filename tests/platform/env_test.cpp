/*
 * Drives passwd_home_through with lookup functions of getpwuid_r's shape, which count their calls
 * in `calls`, and finally with getpwuid_r itself. The function must retry with a larger buffer
 * while the lookup answers ERANGE, stop after a bounded number of tries, and give nothing when the
 * lookup returns no entry.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tessivo::platform {
namespace {

constexpr std::string_view kHome = "/home/someone";
constexpr size_t kNeeded = 100'000;  // far beyond any suggested buffer size
// Shared by every lookup function in this file, so each test sets it to 0 before it counts.
size_t calls = 0;

// A database whose entry fits only a buffer of kNeeded bytes.
int large_entry(uid_t, passwd* entry, char* buffer, size_t size, passwd** result) {
    ++calls;
    *result = nullptr;
    // Any buffer smaller than kNeeded is refused, so reaching the entry takes several growths from
    // whatever size is tried first.
    if (size < kNeeded) return ERANGE;
    std::memcpy(buffer, kHome.data(), kHome.size());
    buffer[kHome.size()] = '\0';
    *entry = passwd{};
    entry->pw_dir = buffer;
    *result = entry;
    return 0;
}

int always_too_small(uid_t, passwd*, char*, size_t, passwd** result) {
    ++calls;
    *result = nullptr;
    return ERANGE;
}

int no_entry(uid_t, passwd*, char*, size_t, passwd** result) {
    *result = nullptr;
    return 0;
}

TEST(PasswdHome, GrowsTheBufferWhileTheEntryDoesNotFit) {
    calls = 0;
    EXPECT_EQ(passwd_home_through(large_entry), kHome);
    // More than one call proves the first buffer was refused and a larger one was tried.
    EXPECT_GT(calls, 1u);
}

TEST(PasswdHome, GivesUpAtALimitAndWithoutAnEntry) {
    calls = 0;
    EXPECT_EQ(passwd_home_through(always_too_small), std::nullopt);
    // always_too_small never succeeds, so fewer than 64 calls shows the growth stops rather than
    // going on forever.
    EXPECT_LT(calls, 64u);
    EXPECT_EQ(passwd_home_through(no_entry), std::nullopt);
}

TEST(PasswdHome, TheSystemDatabaseAnswersAsTheEnvironmentDoes) {
    // Whatever the current user's entry holds, the direct lookup and the system environment must
    // agree.
    EXPECT_EQ(passwd_home_through(getpwuid_r), system_environment().passwd_home());
}

}  // namespace
}  // namespace tessivo::platform
