#pragma once
// Permission bits in tests: a file's, and the umask for the life of an object.

#include <sys/stat.h>

#include <string>

namespace tessivo::testing_support {

// The permission bits of the file at `path` (links followed); 0 when it cannot be looked at.
inline unsigned mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Sets the umask for the life of the object.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved_;
};

}  // namespace tessivo::testing_support
