#include "platform/fileops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/dirwalk.hpp"
#include "pypath.hpp"

#if defined(TESSIVO_TEST_ENDPOINTS)
#include "platform/env.hpp"
#endif

namespace tessivo::platform {
namespace {

// Links followed in a row before giving up, as the system's own path lookup does.
constexpr int kMaxLinks = 40;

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

// The standard stream (0, 1 or 2) that `path` names through the names the system gives a
// process's own descriptors; none for any other path.
std::optional<int> standard_stream_named(std::string_view path) {
    constexpr std::array<std::string_view, 3> kDevices = {"/dev/stdin", "/dev/stdout",
                                                          "/dev/stderr"};
    for (size_t fd = 0; fd < kDevices.size(); ++fd) {
        if (path == kDevices[fd]) return static_cast<int>(fd);
    }
    const std::array<std::string, 4> folders = {"/dev/fd/", "/proc/self/fd/",
                                                "/proc/thread-self/fd/",
                                                fmt::format("/proc/{}/fd/", ::getpid())};
    for (const std::string& folder : folders) {
        if (!path.starts_with(folder)) continue;
        const std::string_view number = path.substr(folder.size());
        if (number.size() == 1 && number[0] >= '0' && number[0] <= '2') return number[0] - '0';
    }
    return std::nullopt;
}

// Where an output file goes: a path with no symbolic link in its last component, or one of the
// program's own standard streams.
struct OutputTarget {
    std::string path;
    std::optional<int> stream;
};

// `path` with symbolic links in its last component followed until it names no link: a relative
// target counts from the link's folder. A path that names nothing (a link that leads nowhere
// included) ends the walk there: that is where the file will be. A name of a standard stream
// ends it too: what that descriptor leads to is the stream's, opened as the shell chose (">>"
// to append), not a file to be replaced.
Result<OutputTarget> follow_links(std::string path) {
    for (int links = 0;; ++links) {
        if (std::optional<int> stream = standard_stream_named(path)) {
            return OutputTarget{std::move(path), stream};
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return OutputTarget{std::move(path), std::nullopt};
        }
        if (links == kMaxLinks) return std::unexpected(os_error(ELOOP));
        auto target = read_link(path, static_cast<size_t>(info.st_size));
        if (!target) return std::unexpected(os_error(target.error()));
        path = target->starts_with('/') ? std::move(*target)
                                        : join_path(pypath::parent_folder(path), *target);
    }
}

// The regular file at `path`, which names no link (or the file to be made there), replaced by
// `content` as a whole. A file that the user may not write is refused as the system would
// refuse opening it.
Result<void> replace_regular(const std::string& path, std::string_view content) {
    unsigned mode = new_file_mode();
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
            return std::unexpected(os_error(errno));
        }
        mode = static_cast<unsigned>(info.st_mode & 0777);
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    const std::string_view parent = pypath::parent_folder(path);
    auto folder = Folder::open(parent.empty() ? std::string(".") : std::string(parent));
    if (!folder) return std::unexpected(os_error(folder.error()));
    return replace_file(*folder, pypath::file_name(path), content, mode, TakenHiddenName::Foreign);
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

Result<WholeFile> WholeFile::begin(const Folder& folder, std::string_view name, unsigned mode,
                                   TakenHiddenName taken) {
    const bool pause = pause_wanted(name);
    if (unnamed_files_allowed()) {
        auto file = folder.create_unnamed(mode);
        if (file) return WholeFile(folder, std::move(*file), taken, pause);
        if (file.error() != EOPNOTSUPP) return std::unexpected(os_error(file.error()));
    }
    File file;
    auto hidden = HiddenFile::make(folder, name, taken, [&](const char* entry) {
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

Result<void> write_output_file(const std::string& path, std::string_view content) {
    auto target = follow_links(path);
    if (!target) return std::unexpected(target.error());
    if (target->stream) return write_all(*target->stream, content);
    struct stat info {};
    if (::stat(target->path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return write_into(target->path, content);
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    return replace_regular(target->path, content);
}

}  // namespace tessivo::platform
