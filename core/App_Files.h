// Opening the files the library writes (logs, recordings, exception dumps). No state;
// any thread.
#pragma once
#include <cstdint>
#include <string>

namespace vq {

enum class TFileCreation : uint8_t {
    MayExist, // an existing file of the name is taken over and started empty
    MustBeNew, // the name must not exist yet (a name made unique on purpose)
};

// Opens name for writing by this writer alone and starts it empty:
// - never through a symbolic link (a link in place of the file fails), only a regular
//   file (a pipe, a device or a folder fails), never inherited by a started program;
// - an exclusive lock (flock) is taken before the file is cut to length 0, so a file
//   that another writer of this or another process holds is refused and left as it is.
// The lock lasts until the descriptor is closed. Returns the descriptor, or -1 with
// errorText saying why.
int OpenExclusiveWrite(const std::string& name, TFileCreation creation, std::string& errorText);

// True when path names a regular file (after following links).
bool FileExists(const std::string& path);

} // namespace vq
