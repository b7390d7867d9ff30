/*
 * Tests the sealed token store: records go in through store_token_record and store_sign_in_tokens,
 * come back out through load_token_store and find_token_record, and change through
 * update_token_record and remove_account_tokens. The helpers open and write the sealed file with
 * the same key file and context the store uses. That lets tests compare exact JSON text, plant
 * foreign or malformed content, or damage the seal. Each test works in its own TempDir, so no file
 * state carries from one test to the next. The last tests check key-file refusals, lenient reading
 * of odd member types, and credential clean-up through a recording fake vault.
 */
#include "accounts/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "../support/fake_environment.hpp"
#include "../support/temp_dir.hpp"
#include "platform/clock.hpp"
#include "platform/protect.hpp"

namespace tessivo::accounts {
namespace {

using testing_support::TempDir;

// Reads the whole file as raw bytes; a missing file gives an empty string because the failed
// stream yields no characters.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder that holds `path`.
platform::Folder folder_of(const std::string& path) {
    // `.value()` throws when the folder cannot be opened, so a bad path fails the test instead of
    // yielding an unusable folder.
    return platform::Folder::open(std::filesystem::path(path).parent_path().string()).value();
}

// The document inside a store, opened the way the store itself opens it.
std::string open_store(const std::string& path) {
    const platform::Folder folder = folder_of(path);
    // The key file lives beside the store under a fixed name, and token_key_file gives its full
    // path.
    const platform::KeyFile key{folder, "oauth_tokens.bin.key", token_key_file(path)};
    // Decrypts with kTokenStoreContext, the same bound value the store uses, so a file sealed with
    // any other value fails here.
    auto plain = platform::unprotect_data(key, read_file(path), kTokenStoreContext);
    if (!plain) {
        // On failure the test is marked failed and an empty string comes back, so any following
        // comparison also fails visibly.
        ADD_FAILURE() << plain.error().message;
        return {};
    }
    return *plain;
}

// Seals `document` with the store's own key file and overwrites `path`; a non-empty `entropy`
// seals with that value instead of kTokenStoreContext, making a store that cannot be opened.
void write_sealed(const std::string& path, std::string_view document,
                  std::string_view entropy = "") {
    const platform::Folder folder = folder_of(path);
    const platform::KeyFile key{folder, "oauth_tokens.bin.key", token_key_file(path)};
    auto sealed =
        platform::protect_data(key, document, entropy.empty() ? kTokenStoreContext : entropy);
    // ASSERT_TRUE inside a void helper returns only from this helper, and the caller keeps
    // running.
    ASSERT_TRUE(sealed);
    std::ofstream(path, std::ios::binary) << *sealed;
}

TokenRecord record(std::string refresh_token) {
    // The member values match the fixed ones in entry_text, so a document stored from this record
    // can be compared with entry_text output.
    return TokenRecord{"microsoft", "a@x", std::move(refresh_token), "p", "s", 1.5, 2.5};
}

std::string entry_text(std::string_view id, std::string_view refresh_token) {
    // Produces one entry in the member order the store writes, with no whitespace; for example
    // entry_text("A", "r") gives "A":{"provider":...,"refresh_token":"r",...,"last_refresh":2.5}.
    // Doubled braces are fmt's escape for literal braces.
    return fmt::format(
        R"("{}":{{"provider":"microsoft","email":"a@x","refresh_token":"{}",)"
        R"("provider_account_id":"p","scopes":"s","obtained_at":1.5,"last_refresh":2.5}})",
        id, refresh_token);
}

// Joins the entries with commas inside the version-1 wrapper; document_of({}) gives
// {"version":1,"tokens":{}}.
std::string document_of(std::initializer_list<std::string> entries) {
    std::string text = R"({"version":1,"tokens":{)";
    bool first = true;
    for (const std::string& entry : entries) {
        if (!first) text += ",";
        first = false;
        text += entry;
    }
    return text + "}}";
}

std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted so comparisons do not depend on the order the directory is listed in.
    std::sort(names.begin(), names.end());
    return names;
}

// A sign-in must create the folder with mode 0700, holding only the store and its key file. The
// sealed bytes must not reveal either token, and the refresh time must be taken from the clock.
TEST(StoreSignInTokens, CreatesThePrivateFolderKeyAndAOneEntryStore) {
    TempDir dir;
    const std::string folder = dir / "share/Tessivo";
    DataPaths paths = open_data_paths(folder).value();
    const std::string& path = paths.tokens_file;
    SignInResult result;
    result.email = "a@x";
    result.provider_account_id = "p";
    result.access_token = "access-secret";
    result.refresh_token = "refresh-secret";
    result.scope = "s1 s2";
    result.obtained_at = 1700000000.5;
    result.provider = "microsoft";
    const double before = platform::now_unix_seconds();
    ASSERT_TRUE(store_sign_in_tokens(paths, "id-1", result));

    // Neither "access-secret" nor "refresh-secret" may appear in the raw file bytes.
    EXPECT_EQ(read_file(path).find("secret"), std::string::npos);
    EXPECT_EQ(files_in(folder),
              (std::vector<std::string>{"oauth_tokens.bin", "oauth_tokens.bin.key"}));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the permission bits are compared; the file-type bits are masked off.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string document = open_store(path);
    // The prefix stops before the value of last_refresh because that value is the current time. It
    // also shows that the access token is not stored and that the scope lands under "scopes".
    const std::string prefix =
        R"({"version":1,"tokens":{"id-1":{"provider":"microsoft","email":"a@x",)"
        R"("refresh_token":"refresh-secret","provider_account_id":"p","scopes":"s1 s2",)"
        R"("obtained_at":1700000000.5,"last_refresh":)";
    ASSERT_TRUE(document.starts_with(prefix)) << document;
    auto stored = find_token_record(load_token_store(paths).value(), "id-1");
    ASSERT_TRUE(stored);
    // last_refresh must fall between the clock readings taken before and after the store.
    EXPECT_GE(stored->last_refresh, before);
    EXPECT_LE(stored->last_refresh, platform::now_unix_seconds());
}

TEST(StoreSignInTokens, TakesTheCurrentTimeForAMissingSignInTime) {
    // Zero, a negative time and NaN all count as missing, and each case runs in a fresh folder.
    for (double obtained_at : {0.0, -1.0, std::nan("")}) {
        TempDir dir;
        DataPaths paths = open_data_paths(dir.path()).value();
        const double before = platform::now_unix_seconds();
        SignInResult result;
        result.refresh_token = "r";
        result.obtained_at = obtained_at;
        result.provider = "google";
        ASSERT_TRUE(store_sign_in_tokens(paths, "id", result));
        auto stored = find_token_record(load_token_store(paths).value(), "id");
        ASSERT_TRUE(stored);
        EXPECT_GE(stored->obtained_at, before) << obtained_at;
        EXPECT_EQ(stored->provider, "google");
    }
}

// Refused input returns false and creates nothing, not even the data folder, which shows that
// open_data_paths alone does not create it.
TEST(StoreTokenRecord, RefusesAnEmptyIdOrRefreshTokenWithoutTouchingAnything) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir / "Tessivo").value();
    EXPECT_FALSE(store_token_record(paths, "", record("r")));
    EXPECT_FALSE(store_token_record(paths, "id", record("")));
    SignInResult no_refresh_token;
    no_refresh_token.provider = "google";
    EXPECT_FALSE(store_sign_in_tokens(paths, "id", no_refresh_token));
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// Entries keep insertion order A, B, C; replacing B rewrites it in its own slot instead of moving
// it to the end.
TEST(TokenStore, AReplacedEntryKeepsItsPlaceAndANewOneIsAppended) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    const std::string& path = paths.tokens_file;
    for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(store_token_record(paths, id, record("r")));
    ASSERT_TRUE(store_token_record(paths, "B", record("new")));
    EXPECT_EQ(open_store(path),
              document_of({entry_text("A", "r"), entry_text("B", "new"), entry_text("C", "r")}));
}

TEST(TokenStore, RemovalMovesTheLastEntryIntoTheGap) {
    // Each case gives the removed id and the order left. Removing A from A, B, C gives C, B
    // because C fills A's slot, while removing C just drops the tail.
    const std::pair<const char*, std::vector<const char*>> cases[] = {
        {"B", {"A", "C"}},
        {"A", {"C", "B"}},
        {"C", {"A", "B"}},
    };
    for (const auto& [removed, left] : cases) {
        TempDir dir;
        DataPaths paths = open_data_paths(dir.path()).value();
        for (const char* id : {"A", "B", "C"})
            ASSERT_TRUE(store_token_record(paths, id, record("r")));
        ASSERT_TRUE(remove_account_tokens(paths, removed));
        std::vector<std::string> ids;
        const TokenMap map = load_token_store(paths).value();
        for (const TokenEntry& entry : map) ids.push_back(entry.account_id);
        EXPECT_EQ(ids, std::vector<std::string>(left.begin(), left.end())) << removed;
    }
}

TEST(TokenStore, RemovingTheOnlyEntryLeavesAnEmptyStoreAndAnAbsentIdWritesNothing) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    const std::string& path = paths.tokens_file;
    ASSERT_TRUE(store_token_record(paths, "A", record("r")));
    // Snapshot of the sealed bytes, used to prove that a later call did not rewrite the file.
    const std::string sealed = read_file(path);
    // "a" differs from "A" only in case, so nothing is removed. The call still succeeds and the
    // file keeps the same bytes.
    EXPECT_TRUE(remove_account_tokens(paths, "a"));  // ids are compared exactly
    EXPECT_EQ(read_file(path), sealed);
    EXPECT_TRUE(remove_account_tokens(paths, "A"));
    // Removing the last entry rewrites the file with an empty tokens object; the file is not
    // deleted.
    EXPECT_EQ(open_store(path), R"({"version":1,"tokens":{}})");
}

// A refreshed token goes back only into the entry it came from: an entry removed while the
// refresh was on its way stays removed, and nothing is written.
TEST(UpdateTokenRecord, ChangesAnEntryInPlaceAndNeverAddsOne) {
    struct Case {
        std::vector<std::string> stored;  // the entries, in order, before the update
        const char* removed;              // removed before the update, if any
        bool updated;
        std::string document;  // the store afterwards; empty: no store file
    };
    // The cases are: A present is updated; A removed first is not re-added; A never stored is not
    // added; and with no store at all, no file is created.
    const Case cases[] = {
        {{"A", "B"}, nullptr, true, document_of({entry_text("A", "new"), entry_text("B", "r")})},
        {{"A", "B"}, "A", false, document_of({entry_text("B", "r")})},
        {{"B"}, nullptr, false, document_of({entry_text("B", "r")})},
        {{}, nullptr, false, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        DataPaths paths = open_data_paths(dir.path()).value();
        const std::string& path = paths.tokens_file;
        for (const std::string& id : c.stored) {
            ASSERT_TRUE(store_token_record(paths, id, record("r")));
        }
        if (c.removed != nullptr) {
            ASSERT_TRUE(remove_account_tokens(paths, c.removed));
        }
        // An empty string when the store file does not exist yet.
        const std::string before = read_file(path);
        Result<bool> updated = update_token_record(paths, "A", record("new"));
        // An error here means a failure; a missing entry is reported as false instead.
        ASSERT_TRUE(updated) << updated.error().message;
        EXPECT_EQ(*updated, c.updated) << c.document;
        if (c.document.empty()) {
            EXPECT_FALSE(std::filesystem::exists(path));
            continue;
        }
        EXPECT_EQ(open_store(path), c.document);
        if (!c.updated) {
            // When nothing was updated, the sealed bytes must be identical, meaning the file was
            // not rewritten.
            EXPECT_EQ(read_file(path), before) << c.document;
        }
    }
}

// An entry with unknown members, nested arrays, null and escapes passes through unchanged. The
// unknown top-level member is dropped and the version is rewritten to 1.
TEST(TokenStore, CarriesForeignEntriesThroughAndWritesVersionOne) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    const std::string& path = paths.tokens_file;
    const std::string foreign =
        R"("old":{"refresh_token":"x","extra":[1,2.0,{"deep":null}],"note":"caf\u00e9 \"q\""})";
    write_sealed(path, R"({"other":true,"version":2,"tokens":{)" + foreign + "}}");
    ASSERT_EQ(load_token_store(paths).value().size(), 1u);
    ASSERT_TRUE(store_token_record(paths, "new", record("r")));
    EXPECT_EQ(open_store(path),
              document_of({R"("old":{"refresh_token":"x","extra":[1,2.0,{"deep":null}],)"
                           R"("note":"café \"q\""})",
                           entry_text("new", "r")}));
}

// Flips the lowest bit of the final byte; the string must not be empty, since back() on an empty
// string is undefined.
std::string flipped_last_byte(std::string bytes) {
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    return bytes;
}

// Pairs a label for the test name with a function that leaves an unreadable store at the given
// path.
struct UnreadableCase {
    const char* name;
    void (*make)(const std::string& path);
};

class UnreadableStore : public ::testing::TestWithParam<UnreadableCase> {};

// Loading an unreadable store returns an empty map, not an error. The file is renamed to
// oauth_tokens.bin.unreadable-<seconds> with its bytes intact, and the next store starts a fresh
// document.
TEST_P(UnreadableStore, IsSetAsideAndTheStoreStartsAfresh) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    const std::string& path = paths.tokens_file;
    GetParam().make(path);
    const std::string content = read_file(path);
    // Truncated to whole seconds to match the renamed file's suffix.
    const auto before = static_cast<int64_t>(platform::now_unix_seconds());

    EXPECT_TRUE(load_token_store(paths).value().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    std::string aside;
    for (const std::string& name : files_in(dir.path())) {
        if (name.starts_with("oauth_tokens.bin.unreadable-")) aside = name;
    }
    ASSERT_FALSE(aside.empty());
    // The text after the last '-' is parsed as Unix seconds and must lie between the two clock
    // readings.
    const int64_t seconds = std::stoll(aside.substr(aside.rfind('-') + 1));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, static_cast<int64_t>(platform::now_unix_seconds()));
    EXPECT_EQ(read_file(dir / aside), content);

    ASSERT_TRUE(store_token_record(paths, "A", record("r")));
    EXPECT_EQ(open_store(path), document_of({entry_text("A", "r")}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableStore,
    ::testing::Values(
        UnreadableCase{"Tampered",
                       [](const std::string& path) {
                           // A valid sealed document whose last byte is then altered, so the seal
                           // no longer opens.
                           write_sealed(path, document_of({entry_text("A", "r")}));
                           const std::string tampered = flipped_last_byte(read_file(path));
                           std::ofstream(path, std::ios::binary) << tampered;
                       }},
        UnreadableCase{"SealedWithAnotherEntropyValue",
                       [](const std::string& path) {
                           // Sealed under a bound value other than kTokenStoreContext.
                           write_sealed(path, document_of({}), "another|entropy|value");
                       }},
        UnreadableCase{"KeyFileGone",
                       [](const std::string& path) {
                           write_sealed(path, document_of({}));
                           // The store stays sealed but its key file is deleted, leaving nothing
                           // to open it with.
                           std::filesystem::remove(token_key_file(path));
                       }},
        UnreadableCase{
            "NotSealed",
            [](const std::string& path) { std::ofstream(path) << R"({"version":1,"tokens":{}})"; }},
        UnreadableCase{"NotJson", [](const std::string& path) { write_sealed(path, "{tokens"); }},
        UnreadableCase{
            "TokensIsAnArray",
            [](const std::string& path) { write_sealed(path, R"({"version":1,"tokens":[]})"); }},
        UnreadableCase{"NoTokens",
                       [](const std::string& path) { write_sealed(path, R"({"version":1})"); }},
        UnreadableCase{"NotAnObject", [](const std::string& path) { write_sealed(path, "[]"); }},
        UnreadableCase{
            "TextAfterTheDocument",
            [](const std::string& path) { write_sealed(path, R"({"version":1,"tokens":{}} {})"); }},
        UnreadableCase{"TooLarge",
                       [](const std::string& path) {
                           // Unsealed filler one byte longer than kMaxTokenStoreBytes.
                           std::ofstream(path, std::ios::binary)
                               << std::string(kMaxTokenStoreBytes + 1, 'x');
                       }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Neither a missing file nor a zero-byte file is set aside. Loading creates no key file: only the
// empty store remains.
TEST(TokenStore, AMissingOrEmptyFileIsAnEmptyStoreAndStaysPut) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    const std::string& path = paths.tokens_file;
    EXPECT_TRUE(load_token_store(paths).value().empty());
    std::ofstream(path).close();
    EXPECT_TRUE(load_token_store(paths).value().empty());
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"oauth_tokens.bin"});
}

struct RefusedKeyCase {
    const char* name;
    void (*spoil)(const std::string& key_file);
};

class RefusedKeyFile : public ::testing::TestWithParam<RefusedKeyCase> {};

// Every reader and writer fails with the key file's sentence; nothing counts as empty, nothing
// is set aside and the sealed entry stays as it was.
TEST_P(RefusedKeyFile, FailsEveryReadAndWriteWithItsSentence) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    const std::string& path = paths.tokens_file;
    ASSERT_TRUE(store_token_record(paths, "A", record("r")));
    const std::string sealed = read_file(path);
    // The key is spoiled after a good store, so a sealed entry exists that must survive every
    // refused call.
    GetParam().spoil(token_key_file(path));

    // Every failure message must name the key file's path and "mode 0600", and must not echo the
    // refresh token passed to the writers.
    const auto expect_sentence = [&](const Result<void>& result, const char* step) {
        ASSERT_FALSE(result) << step;
        EXPECT_NE(result.error().message.find(token_key_file(path)), std::string::npos) << step;
        EXPECT_NE(result.error().message.find("mode 0600"), std::string::npos) << step;
        EXPECT_EQ(result.error().message.find("refresh-secret"), std::string::npos) << step;
    };
    auto loaded = load_token_store(paths);
    // Turns the loaded map's Result into a Result<void> so the same check serves every call.
    expect_sentence(loaded ? Result<void>{} : std::unexpected(loaded.error()), "load");
    expect_sentence(check_token_key(paths), "check");
    expect_sentence(store_token_record(paths, "B", record("refresh-secret")), "store");
    expect_sentence(remove_account_tokens(paths, "A"), "remove");
    // The map pairs an account id with a Json value; a bare string is enough here because the call
    // must fail before writing.
    expect_sentence(save_token_store(paths, {{"B", Json("refresh-secret")}}), "save");
    // No writer touched the sealed file, and the loop below shows nothing was renamed aside.
    EXPECT_EQ(read_file(path), sealed);
    for (const std::string& name : files_in(dir.path())) {
        EXPECT_EQ(name.find("unreadable"), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedKeyFile,
    ::testing::Values(RefusedKeyCase{"ReadableByOthers",
                                     [](const std::string& key_file) {
                                         std::filesystem::permissions(key_file,
                                                                      std::filesystem::perms(0644));
                                     }},
                      RefusedKeyCase{"OwnedByAnotherUser",
                                     [](const std::string& key_file) {
                                         // Changing the owner to another user id needs the right
                                         // to do so; without it, this assert fails the test.
                                         ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0);
                                     }},
                      RefusedKeyCase{"ALinkToAPrivateKey",
                                     [](const std::string& key_file) {
                                         // The real key keeps its private mode and is reached
                                         // through a symlink at the expected path, so only the
                                         // link itself causes the refusal.
                                         std::filesystem::rename(key_file, key_file + ".real");
                                         std::filesystem::create_symlink(key_file + ".real",
                                                                         key_file);
                                     }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(TokenStore, AKeyFileThatIsFineOrMissingPassesTheCheck) {
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    // Passes before any key file exists, and again after the first store has created one.
    EXPECT_TRUE(check_token_key(paths));
    ASSERT_TRUE(store_token_record(paths, "A", record("r")));
    EXPECT_TRUE(check_token_key(paths));
}

// The sealed value is fixed: a variable of the environment that once chose it changes nothing.
TEST(TokenStore, TheSealsBoundValueIsNoSetting) {
    // The bound value has exactly two '|' separators.
    EXPECT_EQ(std::count(kTokenStoreContext.begin(), kTokenStoreContext.end(), '|'), 2);
    TempDir dir;
    DataPaths paths = open_data_paths(dir.path()).value();
    ASSERT_TRUE(store_token_record(paths, "A", record("r")));
    // The variable is set only while `other` is in scope. Loading the old entry and adding a new
    // one still work, so the variable does not change the bound value.
    testing_support::ScopedProcessVariable other("TESSIVO_TOKEN_ENTROPY", "a|b|c");
    EXPECT_EQ(load_token_store(paths).value().size(), 1u);
    ASSERT_TRUE(store_token_record(paths, "B", record("r")));
    EXPECT_EQ(load_token_store(paths).value().size(), 2u);
}

TEST(FindTokenRecord, ReadsMembersOfOtherTypesAsEmptyOrZero) {
    // Parses plain, unsealed JSON. A number, null or array where a string belongs reads as empty,
    // the string "5" for a time reads as zero, and a non-object entry reads as a record with empty
    // members.
    auto map = parse_token_document(
        R"({"tokens":{"a":{"provider":1,"email":"e","refresh_token":null,"scopes":["s"],)"
        R"("obtained_at":"5","last_refresh":7},"b":"not an object","c":{"obtained_at":12}}})");
    ASSERT_TRUE(map);
    auto a = find_token_record(*map, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->provider, "");
    EXPECT_EQ(a->email, "e");
    EXPECT_EQ(a->refresh_token, "");
    EXPECT_EQ(a->scopes, "");
    EXPECT_EQ(a->obtained_at, 0.0);
    EXPECT_EQ(a->last_refresh, 7.0);
    auto b = find_token_record(*map, "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->email, "");
    EXPECT_EQ(find_token_record(*map, "c")->obtained_at, 12.0);
    // Ids are matched exactly, so "A" does not find "a".
    EXPECT_FALSE(find_token_record(*map, "A"));
}

// A vault that records what the clean-up reads and deletes.
struct FakeVault {
    // std::less<> allows lookups by string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> entries;  // target -> user name
    // Targets in the order they were deleted.
    std::vector<std::string> deleted;

    // Both callbacks capture `this`, so the FakeVault must outlive the returned vault.
    platform::CredentialVault vault() {
        return platform::CredentialVault{
            [this](std::string_view target) -> std::optional<platform::StoredCredential> {
                auto found = entries.find(target);
                if (found == entries.end()) return std::nullopt;
                return platform::StoredCredential{found->second};
            },
            [this](std::string_view target) {
                deleted.emplace_back(target);
                entries.erase(entries.find(target));
            }};
    }
};

TEST(RemoveAccountCredentials, DeletesOnlyEntriesWhoseUserNameIsExactlyTheId) {
    struct Case {
        std::map<std::string, std::string, std::less<>> entries;
        std::vector<std::string> deleted;
    };
    // Entries are deleted only under the two exact targets, and only when the user name equals
    // "id-1" exactly. Different case, a trailing blank, an empty name, another account's target or
    // a differently cased target all keep the entry.
    const Case cases[] = {
        {{{"Tessivo IMAP", "id-1"}, {"id-1@Tessivo IMAP", "id-1"}},
         {"Tessivo IMAP", "id-1@Tessivo IMAP"}},
        {{{"Tessivo IMAP", "id-2"}, {"id-1@Tessivo IMAP", "id-1"}}, {"id-1@Tessivo IMAP"}},
        {{{"Tessivo IMAP", "ID-1"}, {"id-1@Tessivo IMAP", "id-1 "}}, {}},
        {{{"Tessivo IMAP", ""}, {"id-2@Tessivo IMAP", "id-1"}, {"tessivo imap", "id-1"}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        FakeVault fake{c.entries, {}};
        remove_account_credentials("id-1", fake.vault());
        EXPECT_EQ(fake.deleted, c.deleted);
    }
    // The per-account target is the id followed by "@" and the shared target's text.
    EXPECT_EQ(account_credential_target("x"), "x@Tessivo IMAP");
}

TEST(RemoveAccountCredentials, TheSystemVaultHoldsNothing) {
    // The system vault on the test machine has no entry under the shared target, and removal
    // through the default vault must complete without failing.
    EXPECT_FALSE(read_credential(kSharedCredentialTarget));
    remove_account_credentials("id-1");
}

}  // namespace
}  // namespace tessivo::accounts
