#pragma once
// Read-only memory maps of whole files, safe against the file being cut short while mapped.
//
// Another program (Thunderbird compacting a folder) may truncate a file that we have mapped;
// touching a page past the new end then raises SIGBUS. While a FileMap lives, a SIGBUS handler
// replaces its lost pages with zero pages, so every read completes, and marks the map damaged.
// Readers ask damaged() (or compare the file's size, see mbox_check) before they trust a result.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessivo::platform {

class FileMap {
  public:
    FileMap() = default;  // an empty file: no map, no bytes
    FileMap(FileMap&& other) noexcept;
    FileMap& operator=(FileMap&& other) noexcept;
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    ~FileMap();

    std::string_view bytes() const { return {data_, size_}; }
    // The caller is done with the bytes before `offset`: their pages leave this process's page
    // tables (the file's pages stay in the page cache, and reading them again maps them again).
    // Pages go in steps of a few MiB, so a scan that calls this per message stays cheap and its
    // resident size stays small however large the file is.
    void release_before(size_t offset);
    // The same for the whole pages inside [begin, end), for a reader that is done with parts
    // of the file in no particular order.
    void release(size_t begin, size_t end);
    // Whether some page was lost to a truncation; lost pages read as zero bytes.
    bool damaged() const;
    // Identity of the mapped file, for telling a truncated file from a replaced one.
    uint64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }

  private:
    friend std::expected<FileMap, int> map_file(const std::string& path);
    const char* data_ = nullptr;
    size_t size_ = 0;
    int guard_ = -1;       // slot in the SIGBUS guard table, -1 when unmapped
    size_t released_ = 0;  // bytes before this offset were released
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

// open(O_RDONLY|O_CLOEXEC), fstat, mmap(PROT_READ) of the whole file advised for sequential
// reading, close. The error is errno.
std::expected<FileMap, int> map_file(const std::string& path);

}  // namespace tessivo::platform
