// Test-only settings of the measurement-data store. Library code never calls these;
// without them a store writes its files with write(2), times the retry of a failed minute
// file on the monotonic clock and holds its own bound of unwritten minutes. A store takes
// the settings in force when it is created.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace vq::testing {

// Called in place of write(2) for every write into a minute or archive file (a test's
// full or nearly full disk); the same contract: bytes written, or -1 with errno set.
// Empty restores write(2).
void SetStoreFileWrite(std::function<ssize_t(int fd, const char* data, size_t size)> write);

// The millisecond clock that spaces the retries of a minute file that could not be
// written; empty restores the monotonic clock.
void SetStoreRetryClock(std::function<uint64_t()> clockMs);

// How many bytes of finished minutes a store holds while their files cannot be written;
// 0 restores the store's own bound.
void SetStoreHeldLimit(size_t bytes);

// The bytes free in a store's folder (-1: the file system does not say), asked before an
// hour's archive that failed is tried again; empty restores statvfs(3).
void SetStoreFreeSpace(std::function<int64_t(const std::string& folder)> freeBytes);

} // namespace vq::testing
