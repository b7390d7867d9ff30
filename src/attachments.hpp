#pragma once
// The attachments of a message with their display names, and free names for output files.

#include <string>
#include <string_view>
#include <unordered_map>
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

// Which numbered name to try first for each name asked in one folder: the one after the last
// given, since every name before it is taken. So the n-th file of one name costs one try, not
// n, and the names are still those that trying from the start would give.
class FreeNames {
  public:
    size_t first_to_try(const std::string& name) const;
    void given(const std::string& name, size_t n) { next_[name] = n + 1; }

  private:
    std::unordered_map<std::string, size_t> next_;
};

// Writes `bytes` to a new file in `folder` that takes its name only once it is whole
// (platform::WholeFile): `name`, else the first free "{stem}_{n}{ext}" (n = 2, 3, ...; a name
// taken meanwhile is skipped); gives the name used. Any failure leaves no file behind.
Result<std::string> write_unique_file(const platform::Folder& folder, std::string_view name,
                                      std::string_view bytes, FreeNames& names);

}  // namespace tessivo::attachments
