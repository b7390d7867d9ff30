#pragma once
// The attachments of a message with their display names, and free names for output files.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "mime/message.hpp"
#include "platform/fs.hpp"

namespace tessivo::attachments {

struct Attachment {
    std::string name;           // the decoded file name, or "attachment_{n}"
    const mime::Message* part;  // borrowed from the message the list was made from
};

std::vector<Attachment> list_attachments(const mime::Message& message);

// `path` when nothing exists there, else the first free "{stem}_{n}{ext}" (n = 2, 3, ...) in the
// same folder. Only a suggestion: another writer may take the name before it is used.
std::string unique_path(std::string_view path);

struct CreatedFile {
    std::string path;
    platform::File file;
};
// Creates `path`, or the first of its numbered names that can be created exclusively; a name
// taken in the meantime is skipped, any other failure is reported.
Result<CreatedFile> create_unique_file(std::string_view path);

}  // namespace tessivo::attachments
