// Tells whether the entries of a few folders may have changed since it was started, so that
// a listing built from them is read again only after a change instead of on a timer (the
// serial-port listing that silent serial lines ask). One inotify instance: every folder of
// the chain is watched for entries created, deleted or moved in or out, and for being
// deleted or moved itself.
//
// Start takes a chain of folders, each inside the one before it (for instance "/dev",
// "/dev/serial", "/dev/serial/by-path"). The watch covers the chain when its first folder
// is watched and every later one is either watched or missing while the one before it is
// watched: a missing folder that appears is then an entry created in a watched one. A
// chain that is not covered (no inotify, no first folder, a watch refused) tells its
// owner to fall back on reading the listing again now and then.
//
// Threads: one thread at a time (the owner's lock); nothing blocks. Polling Handle needs
// no lock while the watch lives.
#pragma once
#include <string>
#include <vector>

namespace vq::platform {

class TDirectoryWatch {
public:
    TDirectoryWatch() = default;
    ~TDirectoryWatch(); // Stop
    TDirectoryWatch(const TDirectoryWatch&) = delete;
    TDirectoryWatch& operator=(const TDirectoryWatch&) = delete;

    // Starts watching the chain afresh (a running watch is stopped first). True when the
    // chain is covered (see above); false leaves no watch running.
    bool Start(const std::vector<std::string>& chain);
    // Whether a covering watch runs.
    bool Covered() const { return FFd >= 0; }
    // The inotify descriptor (-1 without a covering watch): readable while events wait
    // that Changed has not taken, so a thread may sleep on it in poll (another thread's
    // Changed may take them first).
    int Handle() const { return FFd; }
    // Takes every event that came since the last call: true when any came, or when the
    // watch can no longer say (its event queue overflowed, a read failed, a watched
    // folder went). False while nothing changed. A watch that is not covered always
    // answers true.
    bool Changed();
    void Stop();

private:
    int FFd = -1;
};

} // namespace vq::platform
