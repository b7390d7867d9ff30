#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test, and small helpers to lay out files in it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tessivo::testing_support {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessivo-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view relative) const {
        return path_ + "/" + std::string(relative);
    }

    // Writes `bytes` to the relative path, creating its folders.
    std::string write(std::string_view relative, std::string_view bytes) const {
        const std::string target = *this / relative;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::ofstream(target, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return target;
    }
    std::string make_folder(std::string_view relative) const {
        const std::string target = *this / relative;
        std::filesystem::create_directories(target);
        return target;
    }

  private:
    std::string path_;
};

}  // namespace tessivo::testing_support
