#pragma once
// JSON forms of message pieces shared by the probe files that compare the e-mail reader.

#include <optional>

#include "mime/fields.hpp"
#include "mime/message.hpp"
#include "probe.hpp"

namespace tessivo::probe {

Json hex_or_null(const std::optional<mime::Bytes>& bytes);

// [[hex name, hex value], ...] in file order.
Json headers_json(const std::vector<mime::HeaderField>& headers);

// null, or [kind, hex charset or null, hex language or null, hex text, hex decoded text];
// kind is "plain" (charset and language null) or "rfc2231".
Json param_json(const std::optional<mime::ParamValue>& param);

}  // namespace tessivo::probe
