#pragma once
// One parsed e-mail message and the header lookup rule that every reader uses.
//
// A Message borrows: header names, values and bodies are views into the bytes given to
// parse_message, which the caller keeps alive while it uses the Message (the mapped mailbox,
// or the fetched message). The parser copies only where it must join lines that are not
// adjacent in the input; such bytes are owned by the Bytes value itself.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivo::mime {

// Raw octets: a view into the parsed input, or (rarely) an owned copy.
class Bytes {
  public:
    Bytes() = default;
    explicit Bytes(std::string_view view) : view_(view) {}
    // A temporary std::string would leave the view dangling: Bytes::owned takes it.
    template <typename T>
    requires std::same_as<T, std::string>
    explicit Bytes(T&&) = delete;
    static Bytes owned(std::string bytes) {
        Bytes b;
        b.own_ = std::make_shared<std::string>(std::move(bytes));
        b.view_ = *b.own_;
        return b;
    }
    // The bytes as a string of their own: taken over when this is their only owner and holds
    // them whole (a decoded body on its way to text), else copied.
    std::string into_string() && {
        if (own_ && own_.use_count() == 1 && view_.data() == own_->data() &&
            view_.size() == own_->size()) {
            std::string out = std::move(*own_);
            own_.reset();
            view_ = {};
            return out;
        }
        return std::string(view_);
    }
    std::string_view view() const { return view_; }
    // A part of these bytes that shares their ownership.
    Bytes substr(size_t pos, size_t count = std::string_view::npos) const {
        Bytes b = *this;
        b.view_ = view_.substr(pos, count);
        return b;
    }
    operator std::string_view() const { return view_; }  // NOLINT
    size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view_ == b.view_; }

  private:
    std::string_view view_;
    std::shared_ptr<std::string> own_;  // never changed while shared
};

struct HeaderField {
    std::string_view name;  // the bytes before the first ":", unchanged
    Bytes value;  // continuation lines kept; leading TAB/LF/CR/SPACE and trailing CR/LF removed
};

struct Message;
using Parts = std::vector<Message>;

// A part is kept per part of the message, so it holds only what every part has; the texts that
// only multipart parts and the outermost message carry live beside it, made when first set.
struct Message {
    struct Empty {
        friend bool operator==(Empty, Empty) = default;
    };
    // Empty; Raw body bytes, still transfer-encoded; or the sub-parts.
    std::variant<Empty, Bytes, Parts> payload;
    std::vector<HeaderField> headers;

    Message() = default;
    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&&) noexcept = default;
    Message& operator=(Message&&) noexcept = default;
    ~Message() = default;

    const Bytes* raw() const { return std::get_if<Bytes>(&payload); }
    const Parts* parts() const { return std::get_if<Parts>(&payload); }

    // The text of a multipart part before its first boundary line, and after its closing one.
    const std::optional<Bytes>& preamble() const;
    const std::optional<Bytes>& epilogue() const;
    // The envelope line ("From ...") that began the header block, without its line end.
    const std::optional<Bytes>& from_line() const;
    // What content_type answers without a Content-Type header: "text/plain", or
    // "message/rfc822" for a part of a multipart/digest.
    std::string_view default_content_type() const {
        return digest_default_ ? "message/rfc822" : "text/plain";
    }

    void set_preamble(std::optional<Bytes> bytes) { extras().preamble = std::move(bytes); }
    void set_epilogue(std::optional<Bytes> bytes) { extras().epilogue = std::move(bytes); }
    void set_from_line(std::optional<Bytes> bytes) { extras().from_line = std::move(bytes); }
    void set_digest_default(bool digest) { digest_default_ = digest; }

  private:
    struct Extras {
        std::optional<Bytes> preamble;
        std::optional<Bytes> epilogue;
        std::optional<Bytes> from_line;
    };
    Extras& extras();

    std::unique_ptr<Extras> extras_;
    bool digest_default_ = false;
};

// The one failure of a full parse; it carries nothing.
struct ParseError {};

// The first header whose name equals `name` with ASCII case ignored, as text with every byte of
// 0x80 and above replaced by U+FFFD. Later headers of the same name are never read.
std::optional<std::string> header_value(const std::vector<HeaderField>& headers,
                                        std::string_view name);
// The same lookup, giving the raw field.
const HeaderField* find_header(const std::vector<HeaderField>& headers, std::string_view name);
// Header-name equality: ASCII letters compared without regard to case, every other byte exactly.
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace tessivo::mime
