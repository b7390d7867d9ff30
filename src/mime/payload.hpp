#pragma once
// Reading parts: a body after its Content-Transfer-Encoding, and every part in document order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.hpp"

namespace tessivo::mime {

// The body after quoted-printable, base64 or uuencode decoding; none for Empty and Parts
// payloads. A body that needs no decoding is handed out as it is (borrowed like the Message).
std::optional<Bytes> decoded_payload(const Message& part);
// decoded_payload(part)->size(); base64 bodies are counted, not decoded.
std::optional<size_t> decoded_payload_size(const Message& part);

// The uuencoded file in `body`; none without a "begin" line or when a line does not decode.
std::optional<std::string> decode_uu_file(std::string_view body);

// The message, then each sub-part with all of its own parts (depth first, containers included).
std::vector<const Message*> walk_parts(const Message& message);

}  // namespace tessivo::mime
