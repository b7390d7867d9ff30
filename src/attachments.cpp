/*
 * Picks out the parts of a parsed message that count as attachments, and writes their bytes under
 * names that do not replace existing files. list_attachments walks the leaf parts and keeps those
 * marked as attachments, plus named parts that are not text bodies or small images. NumberedNames
 * yields the candidate names "x.ext", "x_2.ext", "x_3.ext" and so on. unique_path returns the
 * first candidate that does not exist yet, while write_unique_file writes the bytes once and then
 * tries to give the new file each candidate in turn, with FreeNames remembering for each name
 * where the next try starts.
 */
#include "attachments.hpp"

#include <fmt/format.h>

#include "mime/fields.hpp"
#include "mime/header.hpp"
#include "mime/payload.hpp"
#include "platform/fileops.hpp"
#include "pystr.hpp"

namespace tessivo::attachments {
namespace {

// A part that is named but not marked as an attachment, is an image and has a decoded size below
// this, or a size that cannot be found, is not listed.
constexpr size_t min_inline_image_bytes = 20480;

std::optional<std::string> file_name(const mime::Message& part) {
    // The filename of Content-Disposition is preferred over the name of Content-Type, and a name
    // that is only whitespace counts as none.
    std::optional<mime::ParamValue> value =
        mime::content_param(part.headers, "filename", "content-disposition");
    if (!value) value = mime::content_param(part.headers, "name", "content-type");
    if (!value) return std::nullopt;
    std::string text = mime::decode_param_value(*value);
    std::string_view stripped = pystr::trim_whitespace(text);
    if (stripped.empty()) return std::nullopt;
    return std::string(stripped);
}

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// `path` cut into its folder (with the final separator) and its last component.
std::pair<std::string_view, std::string_view> split_last_component(std::string_view path) {
    // Trailing separators are skipped first. "a/b/" gives the folder "a/" and the name "b", while
    // an empty name, "." or ".." returns the whole path as the folder with no name.
    size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_separator(path[start - 1])) --start;
    std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return {path, {}};
    return {path.substr(0, start), name};
}

// Candidate names: `path` itself (n = 1), then "{stem}_{n}{ext}" beside it.
class NumberedNames {
  public:
    explicit NumberedNames(std::string_view path) : path_(path) {
        auto [folder, name] = split_last_component(path);
        folder_ = folder;
        std::string shown = pystr::replace_invalid_utf8(name);
        size_t dot = shown.rfind('.');
        // Only a dot that is neither first nor last starts an extension. "report.pdf" gives
        // "report_2.pdf", "archive.tar.gz" gives "archive.tar_2.gz", and ".bashrc" gives
        // ".bashrc_2".
        if (dot != std::string::npos && dot != 0 && dot + 1 != shown.size()) {
            stem_ = shown.substr(0, dot);
            ext_ = shown.substr(dot);
        } else {
            stem_ = std::move(shown);
        }
    }
    std::string at(size_t n) const {
        if (n == 1) return std::string(path_);
        std::string candidate(folder_);
        if (!candidate.empty() && !is_separator(candidate.back())) candidate += '/';
        candidate += fmt::format("{}_{}{}", stem_, n, ext_);
        return candidate;
    }

  private:
    // path_ and folder_ are views into the constructor's argument, so a NumberedNames must not
    // outlive that string.
    std::string_view path_;
    std::string_view folder_;
    std::string stem_;
    std::string ext_;
};

}  // namespace

std::vector<Attachment> list_attachments(const mime::Message& message) {
    std::vector<Attachment> out;
    std::vector<const mime::Message*> parts = mime::walk_parts(message);
    for (size_t i = 0; i < parts.size(); ++i) {
        const mime::Message& part = *parts[i];
        if (part.parts() != nullptr) continue;
        std::optional<std::string> disposition = mime::content_disposition(part.headers);
        std::optional<std::string> name = file_name(part);
        // A part marked as an attachment is always listed. An unnamed one is called after its
        // index among all walked parts, containers included, so the third walked part becomes
        // "attachment_3".
        if (disposition == "attachment") {
            out.push_back(
                {name ? mime::header_to_text(*name) : fmt::format("attachment_{}", i + 1), &part});
            continue;
        }
        if (!name) continue;
        std::string type = mime::content_type(part);
        if (type == "text/plain" || type == "text/html") continue;
        if (type.starts_with("image/")) {
            std::optional<size_t> size = mime::decoded_payload_size(part);
            if (!size || *size < min_inline_image_bytes) continue;
        }
        out.push_back({mime::header_to_text(*name), &part});
    }
    return out;
}

std::string unique_path(std::string_view path) {
    NumberedNames names(path);
    for (size_t n = 1;; ++n) {
        std::string candidate = names.at(n);
        // The loop has no upper bound: it returns the first candidate that the check reports as
        // absent.
        if (!platform::path_exists_nofollow(candidate)) return candidate;
    }
}

size_t FreeNames::first_to_try(const std::string& name) const {
    auto known = next_.find(name);
    // A name not seen before starts at 1, the path itself; otherwise the number that FreeNames
    // holds for it.
    return known == next_.end() ? 1 : known->second;
}

Result<std::string> write_unique_file(const platform::Folder& folder, std::string_view name,
                                      std::string_view bytes, FreeNames& names) {
    auto file = platform::WholeFile::begin(folder, name);
    if (!file) return std::unexpected(file.error());
    // The bytes are written once, before any name is tried. An empty optional-like false from
    // name_new means that candidate is taken, so the next n is tried, while an error stops the
    // whole write.
    if (auto written = file->write(bytes); !written) return std::unexpected(written.error());
    const std::string key(name);
    NumberedNames numbered(name);
    for (size_t n = names.first_to_try(key);; ++n) {
        std::string candidate = numbered.at(n);
        auto named = file->name_new(candidate);
        if (!named) return std::unexpected(named.error());
        if (*named) {
            // The number that won is passed to names.given, so later files with the same name can
            // start from what FreeNames keeps for it instead of trying again from 1.
            names.given(key, n);
            return candidate;
        }
    }
}

}  // namespace tessivo::attachments
