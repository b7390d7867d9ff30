#pragma once
// SHA-256, the one digest this program makes: message fingerprints, the keys of duplicate hits,
// and the sign-in's code challenge.

#include <array>
#include <string_view>

namespace tessivo {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);

}  // namespace tessivo
