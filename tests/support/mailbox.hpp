#pragma once
// Thunderbird mailboxes written for a test: one separator line per message, a small header
// block, a plain body, and a multipart/mixed message when the mail has attachments.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessivo::testing_support {

struct MailAttachment {
    std::string name;     // any text: written as an RFC 2231 parameter
    std::string body;     // stored as it is (no transfer encoding), unless base64 is set
    bool base64 = false;  // for binary bodies
};

// The bytes in base64, in lines of 76 characters, each ended by a line feed.
inline std::string base64_lines(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    std::string wrapped;
    for (size_t i = 0; i < out.size(); i += 76) wrapped += out.substr(i, 76) + "\n";
    return wrapped;
}

// Empty optional headers (To, Date, Message-ID) are left out.
struct Mail {
    std::string from = "Ann Example <ann@example.com>";
    std::string to = {};
    std::string subject = "Application data analyst";
    std::string date = "Mon, 05 Oct 2026 10:00:00 +0000";
    std::string message_id = {};
    std::string body = "Please find my CV attached.\n";
    std::string status = "0001";  // X-Mozilla-Status
    std::string extra_headers = {};
    std::vector<MailAttachment> attachments = {};
};

// "filename*=utf-8''..." with every byte but ASCII letters, digits and "." percent-encoded, so
// that any file name survives the header.
inline std::string filename_param(std::string_view name) {
    std::string out = "filename*=utf-8''";
    for (char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

enum class LineEnds { Lf, CrLf };

inline std::string mbox_of(const std::vector<Mail>& mails, LineEnds ends = LineEnds::Lf) {
    std::string out;
    for (const Mail& m : mails) {
        out += "From - Mon Oct  5 10:00:00 2026\n";
        out += "X-Mozilla-Status: " + m.status + "\n";
        out += "From: " + m.from + "\n";
        if (!m.to.empty()) out += "To: " + m.to + "\n";
        out += "Subject: " + m.subject + "\n";
        if (!m.date.empty()) out += "Date: " + m.date + "\n";
        if (!m.message_id.empty()) out += "Message-ID: " + m.message_id + "\n";
        out += m.extra_headers;
        if (m.attachments.empty()) {
            out += "\n" + m.body + "\n";
            continue;
        }
        out += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
        out += "--b\nContent-Type: text/plain; charset=utf-8\n\n" + m.body + "\n";
        for (const MailAttachment& a : m.attachments) {
            out += "--b\nContent-Type: application/octet-stream\n";
            out += "Content-Disposition: attachment; " + filename_param(a.name) + "\n";
            if (a.base64) {
                out += "Content-Transfer-Encoding: base64\n\n" + base64_lines(a.body);
            } else {
                out += "\n" + a.body + "\n";
            }
        }
        out += "--b--\n\n";
    }
    if (ends == LineEnds::Lf) return out;
    std::string converted;
    converted.reserve(out.size() + out.size() / 16);
    for (char c : out) {
        if (c == '\n') converted.push_back('\r');
        converted.push_back(c);
    }
    return converted;
}

}  // namespace tessivo::testing_support
