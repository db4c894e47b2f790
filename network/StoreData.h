// On-disk store of a source's binary reports, for receivers that ask for past data: the
// part that ties the store's units to the TCP server that owns it.
//
// Stored lines (one length byte n, then n report bytes) are collected per minute in
// memory, written once a minute as one record into a "current" file (StoreMinutes), and
// once an hour the hour's current files are joined into one archive file (StoreHours). A
// lock file in the root keeps a second program out of the same folder; a state file lets
// a restarted store go on with the minute and the hour it was working on (StoreState).
// The record layout, the readers and the file names are StoreFiles'.
//
// This part owns the lock file, the storage switch and the order of the writes: what
// waits is written oldest first, each minute into its own file and each ended hour's
// archive once its minutes are written; while writing fails, one write at most per line
// handed in. The stop writes what waits at once; what it cannot write is logged once, and
// an hour's end it cannot write leaves its files listed in the state file, apart from
// those of the hour being collected, for the restart to archive (when the state file
// cannot be saved, the restart finds them in the current folder).
//
// A stored report's path: the reading thread's `TSourceItem::ArchiveReport` (or
// `ArchiveTextLine`) makes the stored line and hands it to `TVQ_TcpServer::AddArchiveData`,
// which calls SetForm and Add under its store lock; Add puts it into the minute
// (TStoreMinutes), whose file is listed for its hour (TStoreHours) and joined into the
// hour's archive at the hour's end. An `ARCHIVE:` request (and each GETDATA after it) asks
// the server's `ArchiveAccess` for ArchiveExists and ArchiveFileNameOf, and the data client
// reads that file with a TStoreRecordReader of its own, without the store lock.
//
// Locks: the store has no lock of its own, nor have its units: its owner serialises every
// call (`TVQ_TcpServer::FStoreLock`). The settings tests replace (StoreDataTesting.h) are
// guarded by a process-wide lock of their own, copied at a store's creation.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "devices/VQ_StoredForm.h"
#include "network/StoreFiles.h"

namespace vq {

// HOME immediately followed by "VQ" (no separator); "VQ" when HOME is unset.
std::string DefaultBasePath();

class TStoreDataClass {
public:
    // Checks the lock and loads the state file below root ("/" is appended when missing).
    // Throws std::runtime_error with the lock text when another program holds the folder.
    TStoreDataClass(int32_t logIndex, const std::string& root, TStoreClock clock = {});
    // Saves the state and deletes the lock file this store wrote.
    ~TStoreDataClass();
    TStoreDataClass(const TStoreDataClass&) = delete;
    TStoreDataClass& operator=(const TStoreDataClass&) = delete;

    void SetEnabled(bool value);
    bool Enabled() const;
    // The form of the lines that the next Add calls store.
    void SetForm(TStoredForm form);
    // Stores one line; nothing while disabled or for an empty line. Throws
    // std::runtime_error when recording was switched back on and another program now
    // holds the folder.
    void Add(const std::string& line);

    bool ArchiveExists(double time) const;
    std::string ArchiveFileNameOf(double time) const;
    std::string CurrentFileNameOf(double time) const;
    const std::string& RootPath() const;
    const TStoreDataLoader& Loader() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

} // namespace vq
