/*
 * Fills `count` bytes by looping over getrandom, since one call may return fewer bytes than asked;
 * a count of zero returns an empty string without calling it.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tessivo::platform {

Result<std::string> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace tessivo::platform
