#include "platform/fileops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/dirwalk.hpp"
#include "pypath.hpp"

#if defined(TESSIVO_TEST_ENDPOINTS)
#include "platform/env.hpp"
#endif

namespace tessivo::platform {
namespace {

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

// Says "paused" into the FIFO, where the test waits for it (one lost shows there as a pause
// that never came). System calls only.
void say_paused(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    static constexpr std::string_view kPaused = "paused\n";
    const ssize_t said = ::write(fd, kPaused.data(), kPaused.size());
    (void)said;
    ::close(fd);
}

[[noreturn]] void pause_for_signal() {
    say_paused(*test_variable("TESSIVO_TEST_PAUSE_FIFO"));
    for (;;) ::pause();
}

// Test builds: the hidden file meant for the name TESSIVO_TEST_SLOW_CREATE is made as on a file
// system whose creates are slow: its thread says "paused" into the FIFO TESSIVO_TEST_PAUSE_FIFO
// and sleeps two seconds first (once: the test reads one word), so that a test can send signals
// while the entry is being made. The FIFO is named before then: while the entry is made, its
// thread makes system calls only.
std::optional<std::string> slow_create_fifo(std::string_view name) {
    if (test_variable("TESSIVO_TEST_SLOW_CREATE") != name) return std::nullopt;
    return test_variable("TESSIVO_TEST_PAUSE_FIFO");
}

void create_slowly(const std::string& fifo) {
    say_paused(fifo);
    timespec left{2, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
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
std::optional<std::string> slow_create_fifo(std::string_view) {
    return std::nullopt;
}
void create_slowly(const std::string&) {}
#endif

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

Result<WholeFile> WholeFile::begin(const Folder& folder, std::string_view name, unsigned mode,
                                   TakenHiddenName taken) {
    const bool pause = pause_wanted(name);
    if (unnamed_files_allowed()) {
        auto file = folder.create_unnamed(mode);
        if (file) return WholeFile(folder, std::move(*file), taken, pause);
        if (file.error() != EOPNOTSUPP) return std::unexpected(os_error(file.error()));
    }
    File file;
    const std::optional<std::string> slow = slow_create_fifo(name);
    bool slowed = false;
    auto hidden = HiddenFile::make(folder, name, taken, [&](const char* entry) {
        if (slow && !std::exchange(slowed, true)) create_slowly(*slow);
        auto made = folder.create_exclusive(entry, kPrivateFileMode);
        if (!made) return made.error();
        file = std::move(*made);
        return 0;
    });
    if (!hidden) return std::unexpected(os_error(hidden.error()));
    WholeFile whole(folder, std::move(file), taken, pause);
    whole.mode_ = less_umask(mode);
    whole.hidden_ = std::move(*hidden);
    return whole;
}

WholeFile::WholeFile(WholeFile&& other) noexcept
    : folder_(other.folder_),
      file_(std::move(other.file_)),
      mode_(other.mode_),
      hidden_(std::move(other.hidden_)),
      taken_(other.taken_),
      pause_(other.pause_) {}

WholeFile::~WholeFile() {
    discard();
}

void WholeFile::discard() {
    file_ = File();  // a file without a name goes with its last descriptor
    hidden_.remove();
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
    if (!hidden_.listed()) {
        auto linked = folder_->link_unnamed(file_, std::string(name).c_str());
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
    auto renamed = folder_->rename_new(hidden_.name(), name);
    if (!renamed) {
        if (renamed.error() == EEXIST) return false;
        return std::unexpected(os_error(renamed.error()));
    }
    hidden_.forget();
    return true;
}

Result<void> WholeFile::replace(std::string_view name, unsigned mode) {
    Result<void> done = file_.set_mode(mode);
    if (done) done = file_.sync();
    if (!done) return done;
    if (!hidden_.listed()) {
        // Only a name can be renamed over another: the whole file gets a hidden one first.
        auto hidden = HiddenFile::make(*folder_, name, taken_, [&](const char* entry) {
            auto linked = folder_->link_unnamed(file_, entry);
            return linked ? 0 : linked.error();
        });
        if (!hidden) return std::unexpected(os_error(hidden.error()));
        hidden_ = std::move(*hidden);
    }
    if (Result<void> closed = file_.close(); !closed) return closed;
    if (auto renamed = folder_->rename_over(hidden_.name(), name); !renamed) {
        return std::unexpected(os_error(renamed.error()));
    }
    hidden_.forget();
    return {};
}

Result<void> replace_file(const Folder& folder, std::string_view name, std::string_view content,
                          unsigned mode, TakenHiddenName taken) {
    auto file = WholeFile::begin(folder, name, kPrivateFileMode, taken);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write(content); !written) return written;
    return file->replace(name, mode);
}

}  // namespace tessivo::platform
