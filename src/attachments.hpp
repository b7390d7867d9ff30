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
    std::string name;  // the name used, relative to the folder
    platform::File file;
};
// Creates `name` in `folder`, or the first of its numbered names that can be created
// exclusively (never through a link); a name taken in the meantime is skipped, any other
// failure is reported.
Result<CreatedFile> create_unique_file(const platform::Folder& folder, std::string_view name);

// Writes `bytes` to a file made by create_unique_file and gives the name used. A file that
// cannot be written in full is removed before the failure is reported: no cut-short file stays
// under a name that looks finished.
Result<std::string> write_unique_file(const platform::Folder& folder, std::string_view name,
                                      std::string_view bytes);

}  // namespace tessivo::attachments
