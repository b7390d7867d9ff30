#include "platform/mmap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "error.hpp"

namespace tessivo::platform {
namespace {

// The SIGBUS guard. A signal handler can find the maps only through process-wide state, so the
// live maps are registered in one table of lock-free slots; nothing else in the program keeps
// mutable globals. The handler never unwinds or jumps: it turns the lost pages into zero pages
// and lets the faulting read run again, so no C++ frame is skipped and no lock is left held.
struct GuardSlot {
    std::atomic<uintptr_t> begin{0};  // 0: slot free
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};

struct GuardTable {
    std::array<GuardSlot, 64> slots;
    uintptr_t page_size = 0;
    struct sigaction previous {};
};

// Constant-initialised, so that the handler reaches it without any initialisation guard.
constinit GuardTable g_guards{};

GuardTable& guard_table();

// A fault outside our maps goes to whoever handled SIGBUS before us; with no such handler the
// default action is restored, so that the fault, raised again, ends the process as it would have.
void pass_on(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_guards.previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    // A fault repeats by itself when the instruction runs again; a sent signal must be sent again.
    if (info->si_code <= 0) raise(signal);
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    GuardTable& table = g_guards;
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : table.slots) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const uintptr_t end = slot.end.load(std::memory_order_acquire);
        // 0 is a free slot and 1 a slot being claimed, whose range is not written yet.
        if (begin <= 1 || info->si_code <= 0 || address < begin || address >= end) continue;
        // Everything from the faulting page on is past the file's new end. (mmap is not on
        // POSIX's list of async-signal-safe calls, but on Linux it is a plain system call.)
        const uintptr_t into_page = address & (table.page_size - 1);
        void* page = static_cast<char*>(info->si_addr) - into_page;
        void* zero = mmap(page, end - (address - into_page), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zero == MAP_FAILED) break;
        slot.damaged.store(true, std::memory_order_release);
        errno = saved_errno;
        return;
    }
    pass_on(signal, info, context);
    errno = saved_errno;
}

// The handler is installed once, before the first map is registered.
GuardTable& guard_table() {
    static const bool installed = [] {
        GuardTable& table = g_guards;
        table.page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &table.previous) != 0) {
            internal_fault("cannot install the SIGBUS guard for mapped files");
        }
        return true;
    }();
    (void)installed;
    return g_guards;
}

int register_guard(const char* data, size_t size) {
    GuardTable& table = guard_table();
    const auto begin = reinterpret_cast<uintptr_t>(data);
    for (size_t i = 0; i < table.slots.size(); ++i) {
        GuardSlot& slot = table.slots[i];
        uintptr_t expected = 0;
        // Claim the slot with a placeholder so that the handler never sees a half-written range.
        if (!slot.begin.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        slot.damaged.store(false, std::memory_order_relaxed);
        slot.end.store(begin + size, std::memory_order_release);
        slot.begin.store(begin, std::memory_order_release);
        return static_cast<int>(i);
    }
    internal_fault("too many files mapped at once");
}

void release_guard(int index) {
    GuardSlot& slot = guard_table().slots[static_cast<size_t>(index)];
    slot.end.store(0, std::memory_order_release);
    slot.begin.store(0, std::memory_order_release);
}

}  // namespace

FileMap::FileMap(FileMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_(std::exchange(other.guard_, -1)),
      released_(std::exchange(other.released_, 0)),
      device_(other.device_),
      inode_(other.inode_) {}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
    FileMap taken(std::move(other));
    std::swap(data_, taken.data_);
    std::swap(size_, taken.size_);
    std::swap(guard_, taken.guard_);
    std::swap(released_, taken.released_);
    std::swap(device_, taken.device_);
    std::swap(inode_, taken.inode_);
    return *this;
}

FileMap::~FileMap() {
    if (data_ == nullptr) return;
    // Unregister first: once unmapped, the range may be reused by an unrelated map.
    release_guard(guard_);
    munmap(const_cast<char*>(data_), size_);
}

void FileMap::release_before(size_t offset) {
    constexpr size_t kStep = 8u << 20;
    if (data_ == nullptr || offset > size_ || offset < released_ + kStep) return;
    // The map starts on a page boundary, so whole pages end at multiples of the page size.
    const size_t page = guard_table().page_size;
    const size_t end = offset / page * page;
    // A failure only leaves the pages mapped; nothing depends on their going.
    madvise(const_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

void FileMap::release(size_t begin, size_t end) {
    if (data_ == nullptr) return;
    const size_t page = guard_table().page_size;
    begin = (begin + page - 1) / page * page;
    end = std::min(end, size_) / page * page;
    if (begin >= end) return;
    madvise(const_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

bool FileMap::damaged() const {
    if (guard_ < 0) return false;
    return guard_table().slots[static_cast<size_t>(guard_)].damaged.load(std::memory_order_acquire);
}

std::expected<FileMap, int> map_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    FileMap map;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        return std::unexpected(error);
    }
    map.device_ = status.st_dev;
    map.inode_ = status.st_ino;
    if (status.st_size > 0) {
        const auto size = static_cast<size_t>(status.st_size);
        void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            const int error = errno;
            close(fd);
            return std::unexpected(error);
        }
        // Mailboxes are read front to back: the kernel may read ahead far and drop early.
        madvise(data, size, MADV_SEQUENTIAL);
        map.data_ = static_cast<const char*>(data);
        map.size_ = size;
        map.guard_ = register_guard(map.data_, size);
    }
    close(fd);
    return map;
}

}  // namespace tessivo::platform
