#include "platform/SystemError.h"

#include <cstring>

namespace vq::platform {

std::string ErrnoText(int err) {
    char buf[256];
    buf[0] = '\0';
    // The GNU form returns the text, which need not be in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return text && *text ? std::string(text) : std::to_string(err);
}

} // namespace vq::platform
