#pragma once
// The wall clock as the saved account data stamps it.

namespace tessivo::platform {

// The current time as Unix seconds with their fraction; a clock set before 1970 gives 0.
double now_unix_seconds();

}  // namespace tessivo::platform
