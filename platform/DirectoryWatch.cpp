#include "platform/DirectoryWatch.h"

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace vq::platform {

namespace {

// Entries that come or go, and the folder itself going; IN_ONLYDIR: a chain member that
// is no folder counts as missing.
constexpr uint32_t CWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

TDirectoryWatch::~TDirectoryWatch() { Stop(); }

bool TDirectoryWatch::Start(const std::vector<std::string>& chain) {
    Stop();
    if (chain.empty()) return false;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (::inotify_add_watch(fd, chain[i].c_str(), CWatchMask) >= 0) continue;
        // A missing folder inside a watched one is covered by that one's events, and so
        // is everything inside it.
        if (i > 0 && (errno == ENOENT || errno == ENOTDIR)) break;
        ::close(fd);
        return false;
    }
    FFd = fd;
    return true;
}

bool TDirectoryWatch::Changed() {
    if (FFd < 0) return true;
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(FFd, buf, sizeof buf);
        if (n > 0) {
            changed = true; // what changed does not matter: the owner reads the listing again
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: all taken. Anything else: the watch cannot say any more.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) changed = true;
        return changed;
    }
}

void TDirectoryWatch::Stop() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}

} // namespace vq::platform
