// The text of a system error number, as the C library words it.
#pragma once
#include <string>

namespace vq::platform {

// strerror's text for an errno value; the number itself when there is no text.
std::string ErrnoText(int err);

} // namespace vq::platform
