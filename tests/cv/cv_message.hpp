#pragma once
// Messages that carry files as base64 attachments, for the CV reader tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../support/mailbox.hpp"

namespace tessivo::testing_support {

struct File {
    std::string name;
    std::string data;
};

// A message with a short body and one attachment per file, in that order.
inline std::string message_with(const std::vector<File>& files) {
    std::string out =
        "Subject: Application\nMIME-Version: 1.0\nContent-Type: multipart/mixed; "
        "boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nPlease see my CV.\n";
    for (const File& f : files) {
        out += "--b\nContent-Type: application/octet-stream; name=\"" + f.name +
               "\"\nContent-Disposition: attachment; filename=\"" + f.name +
               "\"\nContent-Transfer-Encoding: base64\n\n" + base64_lines(f.data);
    }
    return out + "--b--\n";
}

// A file of the source tree, relative to its top.
inline std::string source_file(const std::string& path) {
    std::ifstream in(std::filesystem::path(TESSIVO_SOURCE_DIR) / path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tessivo::testing_support
