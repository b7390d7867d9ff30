#include "platform/fileops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/dirwalk.hpp"
#include "pypath.hpp"

#if defined(TESSIVO_TEST_ENDPOINTS)
#include "platform/env.hpp"
#endif

namespace tessivo::platform {
namespace {

// Links followed in a row before giving up, as the system's own path lookup does.
constexpr int kMaxLinks = 40;

// The hidden names that exist while a whole file is written on a file system without unnamed
// files. A signal handler can reach them only through process-wide state, so they live in one
// table of lock-free slots, and the handler is the one other reader. A slot is claimed
// (Filling), written, then published (Ready); the handler takes a Ready slot (Removing) before
// it reads it, and the writer frees a slot only by taking it back from Ready, so neither ever
// reads a name the other is writing.
enum SlotState : int { Free, Filling, Ready, Removing };

struct HiddenSlot {
    std::atomic<int> state{Free};
    int folder = -1;
    std::array<char, 256> name{};
};

// Constant-initialised, so that the handler reaches it without any initialisation guard.
constinit std::array<HiddenSlot, 16> g_hidden{};

// Removes every hidden file, then ends the program as the signal would have ended it.
void on_interrupt(int signal) {
    const int saved_errno = errno;
    for (HiddenSlot& slot : g_hidden) {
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

// The handler is installed once, before the first hidden file is made, and only for a signal
// whose action is still the default: one that the program was started with ignored stays
// ignored.
void install_interrupt_handler() {
    static const bool installed = [] {
        for (int signal : {SIGINT, SIGTERM}) {
            struct sigaction previous {};
            if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL ||
                (previous.sa_flags & SA_SIGINFO) != 0) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = on_interrupt;
            sigemptyset(&action.sa_mask);
            sigaddset(&action.sa_mask, SIGINT);
            sigaddset(&action.sa_mask, SIGTERM);
            sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// Puts the hidden name `name` of `folder` on the list that signals clear; gives its slot.
int remember_hidden(const Folder& folder, std::string_view name) {
    install_interrupt_handler();
    for (size_t i = 0; i < g_hidden.size(); ++i) {
        HiddenSlot& slot = g_hidden[i];
        int free = Free;
        if (!slot.state.compare_exchange_strong(free, Filling, std::memory_order_acq_rel)) {
            continue;
        }
        slot.folder = folder.descriptor();
        const size_t length = std::min(name.size(), slot.name.size() - 1);
        std::memcpy(slot.name.data(), name.data(), length);
        slot.name[length] = '\0';
        slot.state.store(Ready, std::memory_order_release);
        return static_cast<int>(i);
    }
    internal_fault("too many files written at once");
}

// Takes the hidden name of `index` off the list, once it is gone or named.
void forget_hidden(int index) {
    int ready = Ready;
    if (g_hidden[static_cast<size_t>(index)].state.compare_exchange_strong(
            ready, Free, std::memory_order_acq_rel)) {
        return;
    }
    // A signal handler on another thread holds the slot and is ending the program.
    for (;;) ::pause();
}

unsigned less_umask(unsigned mode) {
    // The umask can only be read by setting it; setting it back at once leaves no window in
    // which a file could be made with the wrong one (no other thread makes files).
    const mode_t umask = ::umask(0);
    ::umask(umask);
    return mode & ~static_cast<unsigned>(umask);
}

#if defined(TESSIVO_TEST_ENDPOINTS)
std::optional<std::string> test_variable(const char* name) {
    return system_environment().variable(name);
}

// Test builds: TESSIVO_TEST_NO_UNNAMED_FILES=1 writes every whole file under a hidden name, as
// on a file system without unnamed files.
bool unnamed_files_allowed() {
    return test_variable("TESSIVO_TEST_NO_UNNAMED_FILES") != "1";
}

// Test builds: the file meant for the name TESSIVO_TEST_PAUSE_WRITING stops half-written,
// says "paused" into the FIFO TESSIVO_TEST_PAUSE_FIFO and waits there for a signal, so that a
// test can interrupt a write at a point it knows.
bool pause_wanted(std::string_view name) {
    return test_variable("TESSIVO_TEST_PAUSE_WRITING") == name &&
           test_variable("TESSIVO_TEST_PAUSE_FIFO");
}

[[noreturn]] void pause_for_signal() {
    const std::string fifo = *test_variable("TESSIVO_TEST_PAUSE_FIFO");
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) (void)write_all(fd, "paused\n");
    for (;;) ::pause();
}
#else
bool unnamed_files_allowed() {
    return true;
}
bool pause_wanted(std::string_view) {
    return false;
}
[[noreturn]] void pause_for_signal() {
    internal_fault("pause_for_signal outside a test build");
}
#endif

// The target of the symbolic link at `path`, as stored in the link.
std::expected<std::string, int> read_link(const std::string& path, size_t size_hint) {
    std::vector<char> buffer(size_hint + 1);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(errno);
        // A result that fills the buffer may have been cut: the link changed since its size was
        // read.
        if (static_cast<size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// `path` with symbolic links in its last component followed until it names no link: a relative
// target counts from the link's folder. A path that names nothing (a link that leads nowhere
// included) ends the walk there: that is where the file will be.
Result<std::string> follow_links(std::string path) {
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        if (links == kMaxLinks) return std::unexpected(os_error(ELOOP));
        auto target = read_link(path, static_cast<size_t>(info.st_size));
        if (!target) return std::unexpected(os_error(target.error()));
        path = target->starts_with('/') ? std::move(*target)
                                        : join_path(pypath::parent_folder(path), *target);
    }
}

// The regular file at `path` (or the file to be made there) replaced by `content` as a whole.
// A file that the user may not write is refused as the system would refuse opening it.
Result<void> replace_regular(const std::string& path, std::string_view content) {
    auto target = follow_links(path);
    if (!target) return std::unexpected(target.error());
    unsigned mode = new_file_mode();
    struct stat info {};
    if (::lstat(target->c_str(), &info) == 0) {
        if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
            return std::unexpected(os_error(errno));
        }
        mode = static_cast<unsigned>(info.st_mode & 0777);
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    const std::string_view parent = pypath::parent_folder(*target);
    auto folder = Folder::open(parent.empty() ? std::string(".") : std::string(parent));
    if (!folder) return std::unexpected(os_error(folder.error()));
    const std::string_view name = pypath::file_name(*target);
    constexpr unsigned kPrivate = 0600;
    auto file = WholeFile::begin(*folder, name, kPrivate);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write(content); !written) return written;
    return file->replace(name, mode);
}

// A pipe or device takes the bytes as they are: there is nothing to replace.
Result<void> write_into(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    File file(fd);
    // A regular file put there since it was looked at is still replaced, never overwritten in
    // part.
    auto facts = file.facts();
    if (facts && facts->regular) {
        file = File();
        return replace_regular(path, content);
    }
    Result<void> written = file.write_all(content);
    if (Result<void> closed = file.close(); !closed && written) written = closed;
    return written;
}

}  // namespace

Result<void> create_directories(const std::string& folder) {
    if (folder.empty()) return {};
    auto status = path_status(folder, true);
    if (status) {
        if (status->kind == EntryKind::Directory) return {};
        return std::unexpected(os_error(ENOTDIR));
    }
    if (std::string_view parent = pypath::parent_folder(folder); !parent.empty()) {
        if (auto made = create_directories(std::string(parent)); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

unsigned new_file_mode() {
    return less_umask(kNewFileMode);
}

Result<WholeFile> WholeFile::begin(const Folder& folder, std::string_view name, unsigned mode) {
    const bool pause = pause_wanted(name);
    if (unnamed_files_allowed()) {
        auto file = folder.create_unnamed(mode);
        if (file) {
            WholeFile whole(folder, std::move(*file));
            whole.pause_ = pause;
            return whole;
        }
        if (file.error() != EOPNOTSUPP) return std::unexpected(os_error(file.error()));
    }
    std::string hidden = Folder::temporary_name(name);
    const int slot = remember_hidden(folder, hidden);
    auto file = folder.create_temporary(hidden);
    if (!file) {
        forget_hidden(slot);
        return std::unexpected(os_error(file.error()));
    }
    WholeFile whole(folder, std::move(*file));
    whole.mode_ = less_umask(mode);
    whole.hidden_ = std::move(hidden);
    whole.slot_ = slot;
    whole.pause_ = pause;
    return whole;
}

WholeFile::WholeFile(WholeFile&& other) noexcept
    : folder_(other.folder_),
      file_(std::move(other.file_)),
      mode_(other.mode_),
      hidden_(std::exchange(other.hidden_, {})),
      slot_(std::exchange(other.slot_, -1)),
      pause_(other.pause_) {}

WholeFile::~WholeFile() {
    discard();
}

void WholeFile::discard() {
    file_ = File();  // a file without a name goes with its last descriptor
    if (slot_ < 0) return;
    folder_->remove_file(hidden_);
    forget_hidden(std::exchange(slot_, -1));
    hidden_.clear();
}

Result<void> WholeFile::write(std::string_view bytes) {
    if (pause_) {
        if (auto written = file_.write_all(bytes.substr(0, bytes.size() / 2)); !written) {
            return written;
        }
        pause_for_signal();
    }
    return file_.write_all(bytes);
}

Result<bool> WholeFile::name_new(std::string_view name) {
    if (slot_ < 0) {
        auto linked = folder_->link_unnamed(file_, name);
        if (!linked) {
            if (linked.error() == EEXIST) return false;
            return std::unexpected(os_error(linked.error()));
        }
        // A failure the system reports only at the close (on a network file system) means the
        // bytes may not all be there: the name goes again.
        if (auto closed = file_.close(); !closed) {
            folder_->remove_file(name);
            return std::unexpected(closed.error());
        }
        return true;
    }
    if (file_.is_open()) {
        Result<void> done = file_.set_mode(mode_);
        if (Result<void> closed = file_.close(); !closed && done) done = closed;
        if (!done) return std::unexpected(done.error());
    }
    auto renamed = folder_->rename_new(hidden_, name);
    if (!renamed) {
        if (renamed.error() == EEXIST) return false;
        return std::unexpected(os_error(renamed.error()));
    }
    forget_hidden(std::exchange(slot_, -1));
    hidden_.clear();
    return true;
}

Result<void> WholeFile::replace(std::string_view name, unsigned mode) {
    Result<void> done = file_.set_mode(mode);
    if (done) done = file_.sync();
    if (!done) return done;
    if (slot_ < 0) {
        // Only a name can be renamed over another: the whole file gets a hidden one first, which
        // a signal removes if it comes before the rename.
        hidden_ = Folder::temporary_name(name);
        slot_ = remember_hidden(*folder_, hidden_);
        auto linked = folder_->link_unnamed(file_, hidden_);
        if (!linked && linked.error() == EEXIST) {
            // Left by a run of the same process id that was killed before its rename.
            folder_->remove_file(hidden_);
            linked = folder_->link_unnamed(file_, hidden_);
        }
        if (!linked) {
            forget_hidden(std::exchange(slot_, -1));
            hidden_.clear();
            return std::unexpected(os_error(linked.error()));
        }
    }
    if (Result<void> closed = file_.close(); !closed) return closed;
    if (auto renamed = folder_->rename_over(hidden_, name); !renamed) {
        return std::unexpected(os_error(renamed.error()));
    }
    forget_hidden(std::exchange(slot_, -1));
    hidden_.clear();
    return {};
}

Result<void> write_output_file(const std::string& path, std::string_view content) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        // Through /dev/stdout or /proc/self/fd/1 a pipe is reached only by opening that path.
        if (!S_ISREG(info.st_mode)) return write_into(path, content);
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    return replace_regular(path, content);
}

}  // namespace tessivo::platform
