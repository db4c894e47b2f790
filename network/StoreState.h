// The store's state file ("StoreData.ini" in the current folder): what a stop leaves for
// the restart, and what the restart makes of it.
//
// The stop writes the minute being collected (its start and how many lines it held), the
// archive and the written files of the hour being collected, and the ended hours whose
// archives could not be written, each in keys of its own. The start reads them back within
// the file's lines (however large the counts it claims), restores the minute when the
// restart falls in it, archives the ended hours and an hour the clock has left, and also
// archives the store's minute files in the current folder that no state names (a stop that
// could not save the state). A state file that is damaged (a count that is no count, a list
// shorter or longer than its count, a file cut short) is said so in the log: the archives
// keep what they hold, and the current folder's files are archived into their hours.
//
// Locks: none of its own. It belongs to one TStoreDataClass, whose owner serialises every
// call (`TVQ_TcpServer::FStoreLock`); it is used at the store's creation and at its stop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "network/StoreFiles.h"
#include "network/StoreHours.h"
#include "network/StoreMinutes.h"

namespace vq {
class TAppSettings;
}

namespace vq::store {

class TStoreState {
public:
    explicit TStoreState(const TStoreContext& context) : FContext(context) {}

    // At the store's creation: restores the minutes and hours from the state file.
    void Load(TStoreMinutes& minutes, TStoreHours& hours);
    // At the stop, once what waited was written: saves the state of the minute begun at
    // minuteStart (linesInMemory: its lines before the stop wrote them) and of the hours.
    // False when the state file could not be saved (logged).
    bool Save(double minuteStart, size_t linesInMemory, TStoreHours& hours);

private:
    using TStateValues = std::map<std::string, std::string>;

    int32_t StateCount(TAppSettings& s, std::string_view name);
    int64_t EndedCount(const TStateValues& values, const std::string& key, bool clamp = true);
    void Damaged(const std::string& text);
    void ReadListedFiles(const TStateValues& values, const std::string& prefix, int64_t stated, int64_t count,
                         std::vector<std::string>& seen, std::vector<std::string>& files);
    size_t ReadEndedHours(const TStateValues& values, std::vector<std::string>& seen, std::deque<TEndedHour>& ended);
    std::vector<std::string> UnlistedFiles(const TStoreHours& hours) const;
    void TakeUnlistedFiles(TStoreHours& hours);
    static void PutEndedHours(TAppSettings& s, const std::deque<TEndedHour>& ended);

    const TStoreContext& FContext;
    // The first sign that the state file is damaged; empty: none.
    std::string FDamage;
};

} // namespace vq::store
