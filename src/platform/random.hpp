#pragma once
// Random bytes from the kernel, for sign-in verifiers, state values and new account ids.

#include <cstddef>
#include <string>

#include "error.hpp"

namespace tessivo::platform {

// `count` bytes from getrandom(2), retried on interruption; an error only when the kernel
// refuses.
Result<std::string> random_bytes(std::size_t count);

}  // namespace tessivo::platform
