#include "platform/hidden_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pystr.hpp"

namespace tessivo::platform {
namespace {

// The signals that end the program and that a user or the system sends to stop it: an
// interrupt, a termination, a closed terminal, a quit from the keyboard, a reader gone away.
constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The hidden files that exist now. A signal handler can reach them only through process-wide
// state, so they live in one table of lock-free slots, and the handler is the one other reader.
// A slot is claimed (Filling) while its entry is made, then published (Ready); the handler takes
// a Ready slot (Removing) before it reads it, and the owner frees a slot only by taking it back
// from Ready, so neither ever reads a name the other is writing.
enum SlotState : int { Free, Filling, Ready, Removing };

struct HiddenSlot {
    std::atomic<int> state{Free};
    int folder = -1;
    std::array<char, 256> name{};  // a name of at most 255 bytes and its terminator
};

// Constant-initialised, so that the handler reaches it without any initialisation guard.
constinit std::array<HiddenSlot, 16> g_hidden{};
// Set by the handler before it looks at a slot: from then on no new entry is made. Without it a
// thread could name its file and fill the same slot again between two looks of the handler,
// and so hold the program's end for as long as it goes on making files.
constinit std::atomic<bool> g_ending{false};

// Removes every hidden file, then ends the program as the signal would have ended it. Every
// slot is closed on the way (a free one too), so that no file is made and listed behind the
// handler's back before the program ends. It never returns (the program ends, or this thread
// waits for that), so errno, which a handler must otherwise keep, needs no saving.
void on_ending_signal(int signal) {
    // Sequentially consistent with a slot's claim: either the claiming thread sees this, or the
    // handler sees the slot filling and waits for it. Only the first ending signal ends the
    // program: a later one, on another thread, would find the slots taken and end it while the
    // first handler still removes a file (a slow file system can hold an unlink for seconds).
    if (g_ending.exchange(true)) {
        for (;;) ::pause();
    }
    for (HiddenSlot& slot : g_hidden) {
        // An entry being made belongs to a thread that holds these signals off and makes only
        // system calls meanwhile, so it is listed or given up once they return; a slow file
        // system (a network or FUSE create) can hold it for seconds, so the wait sleeps.
        while (slot.state.load() == Filling) ::poll(nullptr, 0, 10);
        int free = Free;
        if (slot.state.compare_exchange_strong(free, Removing, std::memory_order_acq_rel)) {
            continue;
        }
        int ready = Ready;
        // A slot taken here stays taken: the program is ending.
        if (slot.state.compare_exchange_strong(ready, Removing, std::memory_order_acq_rel)) {
            ::unlinkat(slot.folder, slot.name.data(), 0);
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Ended here, by this signal, before the handler returns: the return would let through, lowest
    // number first, any other ending signal sent to this very thread meanwhile, whose handler
    // would then wait for good with this one held off. So this one alone is let through, and
    // nothing is handled after it.
    raise(signal);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals) sigaddset(&set, signal);
    return set;
}

// The handler is installed once, before the first hidden file is made, and only for a signal
// whose action is still the default: one that the program was started with ignored stays
// ignored, and one that someone else handles stays theirs.
void install_handler() {
    static const bool installed = [] {
        for (int signal : kEndingSignals) {
            struct sigaction previous {};
            if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL ||
                (previous.sa_flags & SA_SIGINFO) != 0) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = on_ending_signal;
            action.sa_mask = ending_signals();
            sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// The ending signals held off on this thread for the life of the object; one sent meanwhile is
// handled on another thread, or here once they are let through again.
class SignalsHeld {
  public:
    SignalsHeld() {
        const sigset_t set = ending_signals();
        ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t saved_{};
};

// A free slot, claimed (Filling) for the hidden name `name` of `folder`.
int claim_slot(const Folder& folder, std::string_view name) {
    for (size_t i = 0; i < g_hidden.size(); ++i) {
        HiddenSlot& slot = g_hidden[i];
        int free = Free;
        if (slot.state.compare_exchange_strong(free, Filling)) {
            // A handler has begun: it waits for no new entry, and the program is ending.
            if (g_ending.load()) {
                slot.state.store(Free);
                for (;;) ::pause();
            }
            slot.folder = folder.descriptor();
            std::memcpy(slot.name.data(), name.data(), name.size());
            slot.name[name.size()] = '\0';
            return static_cast<int>(i);
        }
    }
    // A handler that closed the slots is ending the program on another thread.
    if (g_ending.load()) {
        for (;;) ::pause();
    }
    internal_fault("too many hidden files at once");
}

// Takes the slot off the list once its file is gone or named.
void release_slot(int index) {
    int ready = Ready;
    if (g_hidden[static_cast<size_t>(index)].state.compare_exchange_strong(
            ready, Free, std::memory_order_acq_rel)) {
        return;
    }
    // A signal handler on another thread holds the slot and is ending the program.
    for (;;) ::pause();
}

// What an earlier run left under `name` removed: a file, or a link (never what it leads to). A
// folder cannot be, and stays.
bool remove_stale(const Folder& folder, const char* name) {
    return ::unlinkat(folder.descriptor(), name, 0) == 0;
}

// Tries past this many taken names are a folder filled on purpose, not chance.
constexpr unsigned kMaxHiddenTries = 1000;

}  // namespace

std::string hidden_name(std::string_view name, unsigned n) {
    constexpr size_t kMaxName = 255;
    const std::string tail =
        n == 1 ? fmt::format(".{}.tmp", ::getpid()) : fmt::format(".{}.{}.tmp", ::getpid(), n);
    return fmt::format(".{}{}", pystr::utf8_prefix(name, kMaxName - 1 - tail.size()), tail);
}

std::expected<HiddenFile, int> HiddenFile::make(const Folder& folder, std::string_view name,
                                                TakenHiddenName taken,
                                                const MakeEntry& make_entry) {
    install_handler();
    for (unsigned n = 1; n <= kMaxHiddenTries; ++n) {
        // Made before the slot is claimed: while it is, this thread only makes system calls.
        std::string hidden = hidden_name(name, n);
        int made = 0;
        int slot = -1;
        {
            const SignalsHeld held;
            slot = claim_slot(folder, hidden);
            const char* entry = g_hidden[static_cast<size_t>(slot)].name.data();
            made = make_entry(entry);
            if (made == EEXIST && taken == TakenHiddenName::Stale && remove_stale(folder, entry)) {
                made = make_entry(entry);
            }
            g_hidden[static_cast<size_t>(slot)].state.store(made == 0 ? Ready : Free,
                                                            std::memory_order_release);
        }
        if (made == 0) {
            HiddenFile file;
            file.folder_ = &folder;
            file.name_ = std::move(hidden);
            file.slot_ = slot;
            return file;
        }
        if (made != EEXIST) return std::unexpected(made);
    }
    return std::unexpected(EEXIST);
}

HiddenFile::HiddenFile(HiddenFile&& other) noexcept
    : folder_(other.folder_),
      name_(std::exchange(other.name_, {})),
      slot_(std::exchange(other.slot_, -1)) {}

HiddenFile& HiddenFile::operator=(HiddenFile&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = other.folder_;
        name_ = std::exchange(other.name_, {});
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

HiddenFile::~HiddenFile() {
    remove();
}

void HiddenFile::forget() {
    if (slot_ < 0) return;
    release_slot(std::exchange(slot_, -1));
    name_.clear();
}

void HiddenFile::remove() {
    if (slot_ < 0) return;
    folder_->remove_file(name_);
    forget();
}

}  // namespace tessivo::platform
