/*
 * Opens the files the library writes so that one writer at a time empties and fills each of them,
 * and tests whether a path is a regular file. OpenExclusiveWrite opens without following a final
 * link and without blocking, checks that the file is regular, locks it, and only then truncates it
 * and switches back to blocking writes. Fail closes a half-opened descriptor and records why.
 */
#include "core/App_Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemError.h"

namespace vq {

namespace {

using platform::ErrnoText;

int Fail(int fd, std::string& errorText, std::string text) {
    if (fd >= 0) ::close(fd);
    errorText = std::move(text);
    return -1;
}

} // namespace

int OpenExclusiveWrite(const std::string& name, TFileCreation creation, std::string& errorText) {
    errorText.clear();
    // O_NONBLOCK: opening a pipe planted under the name must not wait for a reader.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (creation == TFileCreation::MustBeNew) flags |= O_EXCL;
    int fd;
    do {
        // The open is retried while a signal interrupts it.
        fd = ::open(name.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the name is a symbolic link.
        if (err == ELOOP) return Fail(-1, errorText, "a symbolic link is in place of the file");
        if (err == EEXIST && creation == TFileCreation::MustBeNew)
            return Fail(-1, errorText, "the name exists already");
        return Fail(-1, errorText, ErrnoText(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(fd, errorText, ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return Fail(fd, errorText, "not a regular file");
    // The lock is taken before truncating, so a file that another writer holds is refused with its
    // content intact.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return Fail(fd, errorText, "the file is in use by another writer");
        // A file system without locks (ENOLCK, EOPNOTSUPP): written unlocked.
        if (err != ENOLCK && err != EOPNOTSUPP && err != EINVAL) return Fail(fd, errorText, ErrnoText(err));
    }
    if (::ftruncate(fd, 0) != 0) return Fail(fd, errorText, ErrnoText(errno));
    const int fl = ::fcntl(fd, F_GETFL);
    // Writes block normally again once the file is known to be regular and locked.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(fd, errorText, ErrnoText(errno));
    return fd;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace vq
