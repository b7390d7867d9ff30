#include "platform/hidden_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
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

// Removes every hidden file, then ends the program as the signal would have ended it.
void on_ending_signal(int signal) {
    const int saved_errno = errno;
    for (HiddenSlot& slot : g_hidden) {
        // An entry being made belongs to a thread that holds these signals off for that short
        // while: once it is listed or given up, this handler can tell.
        while (slot.state.load(std::memory_order_acquire) == Filling) ::sched_yield();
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
    // Blocked while this handler runs; delivered, with its default action, once it returns.
    raise(signal);
    errno = saved_errno;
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

// A free slot, claimed (Filling) for `folder`.
int claim_slot(const Folder& folder) {
    for (size_t i = 0; i < g_hidden.size(); ++i) {
        HiddenSlot& slot = g_hidden[i];
        int free = Free;
        if (slot.state.compare_exchange_strong(free, Filling, std::memory_order_acq_rel)) {
            slot.folder = folder.descriptor();
            return static_cast<int>(i);
        }
    }
    internal_fault("too many hidden files at once");
}

void set_slot_name(int index, std::string_view name) {
    HiddenSlot& slot = g_hidden[static_cast<size_t>(index)];
    std::memcpy(slot.name.data(), name.data(), name.size());
    slot.name[name.size()] = '\0';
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

// A regular file under `name`, left by an earlier run, removed; a link or folder never.
bool remove_stale(const Folder& folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && ::unlinkat(folder.descriptor(), name.c_str(), 0) == 0;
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
    const SignalsHeld held;
    const int slot = claim_slot(folder);
    for (unsigned n = 1; n <= kMaxHiddenTries; ++n) {
        std::string hidden = hidden_name(name, n);
        set_slot_name(slot, hidden);
        auto made = make_entry(hidden);
        if (!made && made.error() == EEXIST && taken == TakenHiddenName::Stale && n == 1 &&
            remove_stale(folder, hidden)) {
            made = make_entry(hidden);
        }
        if (made) {
            g_hidden[static_cast<size_t>(slot)].state.store(Ready, std::memory_order_release);
            HiddenFile file;
            file.folder_ = &folder;
            file.name_ = std::move(hidden);
            file.slot_ = slot;
            return file;
        }
        if (made.error() != EEXIST || taken == TakenHiddenName::Stale) {
            g_hidden[static_cast<size_t>(slot)].state.store(Free, std::memory_order_release);
            return std::unexpected(made.error());
        }
    }
    g_hidden[static_cast<size_t>(slot)].state.store(Free, std::memory_order_release);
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
