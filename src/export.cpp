#include "export.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "attachments.hpp"
#include "mailtext.hpp"
#include "mime/header.hpp"
#include "mime/payload.hpp"
#include "platform/fs.hpp"
#include "pypath.hpp"
#include "pystr.hpp"

namespace tessivo {
namespace {

// Characters of the base name, counted as text; the byte limit below still applies.
constexpr size_t kBaseNameChars = 180;
// Below the 255 bytes that Linux file systems allow per name, leaving room for the "_{n}" of a
// free numbered name.
constexpr size_t kNameComponentBytes = 240;
// A longer "extension" is a sentence with a dot in it, not a file type worth keeping.
constexpr size_t kKeptExtensionBytes = 32;
// What a long name keeps of its head (reference and applicant) before its tail is cut.
constexpr size_t kKeptHeadBytes = 80;

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A character a saved name must not show: a control (C0, DEL or C1), a bidirectional control,
// which would make a name display as another ('cv\u202Efdp.exe' as 'cvexe.pdf'), or one that
// Windows refuses in a name.
bool unsafe_in_name(char32_t c) {
    if (c < 0x80) {
        return c < 0x20 || c == 0x7F ||
               std::string_view("<>:\"/\\|?*").contains(static_cast<char>(c));
    }
    return c <= 0x9F || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The first `limit` characters of `text` that pass `keep`, upper-cased; "APP" when none does.
std::string prefix_from(std::string_view text, bool (*keep)(char), size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() == limit) break;
        if (keep(c)) out.push_back(ascii_upper(c));
    }
    return out.empty() ? std::string("APP") : out;
}

// A file that could not be saved, named as the summary's saved files name it.
Error not_saved(std::string_view shown, const Error& error) {
    return Error{fmt::format("Could not save {}: {}", shown, error.message)};
}

Error refusal(std::string_view name) {
    return Error{fmt::format("Refusing to write outside the export folder: {}", name)};
}

std::string_view strip_trailing_dots_and_blanks(std::string_view text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// Windows opens a device instead of a file for these names, whatever follows them.
bool is_device_name(std::string_view name) {
    std::string upper;
    for (char c : name) upper.push_back(ascii_upper(c));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// A name as it may stand in a file name: one line, none of the characters that paths or Windows
// reserve, no trailing dots or blanks.
std::string clean_name(std::string_view text) {
    std::string cleaned =
        collapse_whitespace(replace_unsafe_chars(controls_to_spaces(normalize_text(text))));
    return std::string(strip_trailing_dots_and_blanks(pystr::trim_whitespace(cleaned)));
}

// The message's own folder must be a real folder: through a symbolic link planted in its place
// the files would land outside the export folder.
Result<platform::Folder> make_message_folder(const platform::Folder& out_dir,
                                             std::string_view name) {
    auto folder = out_dir.subfolder(name);
    if (folder) return std::move(*folder);
    if (folder.error() == ELOOP) return std::unexpected(refusal(name));
    return std::unexpected(os_error(folder.error()));
}

// Text files get CRLF line ends; folded header values bring their own CRLF or CR, which must not
// turn into CR CR LF.
std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\r' || c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string resolve_ref_prefix(const std::optional<std::string>& prefix,
                               const std::vector<std::string>& keywords) {
    if (prefix && !prefix->empty()) return prefix_from(*prefix, is_ascii_alnum, 12);
    if (!keywords.empty()) return prefix_from(keywords.front(), is_ascii_letter, 4);
    return "APP";
}

Result<std::string> write_export_index(const ExportRun& run) {
    const std::string text = index_csv_text_of([&](const auto& emit) {
        run.exported.for_each([&](PackedReader& in) {
            ExportedEntry entry = unpack_exported(in);
            emit(build_index_row(entry.hit, entry.filed.ref, entry.filed.folder,
                                 entry.filed.saved_files));
        });
    });
    attachments::FreeNames names;
    auto written = attachments::write_unique_file(run.out_dir, "index.csv", text, names);
    if (!written) return std::unexpected(not_saved("index.csv", written.error()));
    return written;
}

std::string export_ref(std::string_view prefix, size_t n) {
    return fmt::format("{}_{:03}", prefix, n);
}

std::string controls_to_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') {
            if (!in_run) out.push_back(' ');
            in_run = true;
            continue;
        }
        in_run = false;
        out.push_back(c);
    }
    return out;
}

std::string replace_unsafe_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        // Ill-formed bytes read as U+FFFD and are kept as they are.
        if (unsafe_in_name(pystr::next_char(text, pos))) {
            out.push_back('_');
        } else {
            out.append(text, start, pos - start);
        }
    }
    return out;
}

Result<void> guard_export_name(std::string_view name) {
    bool single_component = !name.empty() && name != "." && name != ".." &&
                            name.find('/') == std::string_view::npos &&
                            name.find('\0') == std::string_view::npos;
#ifdef _WIN32
    single_component = single_component && name.find_first_of("\\:") == std::string_view::npos;
#endif
    if (!single_component) return std::unexpected(refusal(name));
    return {};
}

std::string fit_name_component(std::string_view head, std::string_view tail) {
    if (head.size() + tail.size() <= kNameComponentBytes) {
        return std::string(head) + std::string(tail);
    }
    // The head (reference and applicant) keeps at least its first bytes; the tail, the file's own
    // name, gets the rest.
    std::string_view tail_ext;
    size_t dot = tail.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && tail.size() - dot <= kKeptExtensionBytes) {
        tail_ext = tail.substr(dot);
    }
    size_t tail_room = kNameComponentBytes - std::min(head.size(), kKeptHeadBytes);
    std::string fitted_tail =
        tail.size() <= tail_room
            ? std::string(tail)
            : std::string(pystr::utf8_prefix(tail, tail_room - tail_ext.size())) +
                  std::string(tail_ext);
    return std::string(pystr::utf8_prefix(head, kNameComponentBytes - fitted_tail.size())) +
           fitted_tail;
}

std::string export_base_name(std::string_view ref, std::string_view applicant_name) {
    std::string cleaned = clean_name(fmt::format("{}_{}", ref, applicant_name));
    if (is_device_name(cleaned)) cleaned = "_" + cleaned;
    std::string_view base = pystr::prefix_chars(cleaned, kBaseNameChars);
    return base.empty() ? std::string("Unknown Applicant") : std::string(base);
}

std::string export_summary_text(const SearchHit& hit, const mime::Message& message,
                                std::string_view ref) {
    std::string text = fmt::format("Ref: {}\n", ref);
    for (std::string_view name : {"From", "To", "Date"}) {
        const mime::HeaderField* field = mime::find_header(message.headers, name);
        text += fmt::format("{}: {}\n", name,
                            field != nullptr ? mime::header_bytes_to_text(field->value) : "");
    }
    text += fmt::format("Subject: {}\n", hit.subject);
    text += fmt::format("Matched keywords: {}\n", fmt::join(hit.matched_keywords, ", "));
    if (hit.attachments.empty()) {
        text += "Attachments: (none)\n";
    } else {
        text += fmt::format("Attachments: {}\n", fmt::join(hit.attachments, "; "));
    }
    text += "Drive links:\n";
    for (const std::string& link : hit.drive_links) text += fmt::format("  {}\n", link);
    text += "\n";
    text += message_body_text(message);
    return with_crlf(text);
}

Result<ExportedMessage> export_message(const SearchHit& hit, const mime::Message& message,
                                       const platform::Folder& out_dir, std::string_view out_text,
                                       std::string_view ref, ExportLayout layout,
                                       bool write_summary) {
    const std::string base = export_base_name(ref, hit.applicant_name);
    ExportedMessage filed{std::string(ref), {}, {}};
    platform::Folder message_folder;
    const platform::Folder* target = &out_dir;
    std::string file_head;  // joined to each file's own name with "_"
    std::string folder_part;
    if (layout == ExportLayout::Folder) {
        std::string folder_name = fit_name_component(base, "");
        if (auto guarded = guard_export_name(folder_name); !guarded) {
            return std::unexpected(guarded.error());
        }
        auto made = make_message_folder(out_dir, folder_name);
        if (!made) return std::unexpected(made.error());
        message_folder = std::move(*made);
        target = &message_folder;
        file_head = std::string(ref);
        folder_part = folder_name + "/";
        filed.folder = pypath::normalize_path(fmt::format("{}/{}", out_text, folder_name),
                                              pypath::PathStyle::Posix);
    } else {
        file_head = base;
        filed.folder = std::string(out_text);
    }

    // Every file of the message goes into one folder; a message's own files are the only ones
    // that share names there (the reference or base name leads each name).
    attachments::FreeNames free_names;
    auto save = [&](std::string_view name, std::string_view bytes) -> Result<void> {
        std::string file_name = fit_name_component(file_head, fmt::format("_{}", name));
        if (auto guarded = guard_export_name(file_name); !guarded) return guarded;
        auto used = attachments::write_unique_file(*target, file_name, bytes, free_names);
        if (!used) return std::unexpected(not_saved(folder_part + file_name, used.error()));
        filed.saved_files.push_back(folder_part + *used);
        return {};
    };

    size_t k = 0;
    for (const attachments::Attachment& attachment : attachments::list_attachments(message)) {
        ++k;
        std::optional<mime::Bytes> bytes = mime::decoded_payload(*attachment.part);
        if (!bytes) continue;
        std::string name = clean_name(attachment.name);
        if (name.empty()) name = fmt::format("attachment_{}", k);
        if (auto saved = save(name, bytes->view()); !saved) return std::unexpected(saved.error());
    }
    if (write_summary) {
        if (auto saved = save("email.txt", export_summary_text(hit, message, ref)); !saved) {
            return std::unexpected(saved.error());
        }
    }
    return filed;
}

bool export_hit(ExportRun& run, const SearchHit& hit, const mime::Message& message) {
    const std::string ref = export_ref(run.prefix, run.exported.size() + 1);
    auto filed =
        export_message(hit, message, run.out_dir, run.out_text, ref, run.layout, !run.no_body);
    if (!filed) {
        run.error = filed.error().message;
        return false;
    }
    run.exported.add([&](PackedWriter& out) {
        pack_hit(hit, out);
        out.text(filed->ref);
        out.text(filed->folder);
        out.texts(filed->saved_files);
    });
    return true;
}

ExportedEntry unpack_exported(PackedReader& in) {
    ExportedEntry entry{unpack_hit(in), {}};
    entry.filed.ref = in.text();
    entry.filed.folder = in.text();
    entry.filed.saved_files = in.texts();
    return entry;
}

nlohmann::ordered_json exported_json(ExportedEntry&& entry) {
    nlohmann::ordered_json json = hit_to_json(std::move(entry.hit));
    json["ref"] = std::move(entry.filed.ref);
    json["folder"] = std::move(entry.filed.folder);
    json["saved_files"] = std::move(entry.filed.saved_files);
    return json;
}

}  // namespace tessivo
