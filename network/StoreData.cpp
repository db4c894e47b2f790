// Placeholder until the store is built: a store that keeps nothing.
#include "network/StoreData.h"

#include <cstdlib>

namespace vq {

std::string DefaultBasePath() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "VQ";
}

TStoreDataLoader::TStoreDataLoader(int32_t logIndex) : FLogIndex(logIndex) {}
bool TStoreDataLoader::LoadFile(const std::string&, std::string& text) const {
    text.clear();
    return false;
}
bool TStoreDataLoader::CountRecords(const std::string&, int32_t& count) const {
    count = 0;
    return false;
}
bool TStoreDataLoader::LoadRecords(const std::string&, std::vector<TStoreDataRecord>& records, int32_t) const {
    records.clear();
    return false;
}

struct TStoreRecordReader::TImpl {};
TStoreRecordReader::TStoreRecordReader(int32_t) : F(std::make_unique<TImpl>()) {}
TStoreRecordReader::~TStoreRecordReader() = default;
bool TStoreRecordReader::Open(const std::string&) { return false; }
TStoreRecordReader::TNext TStoreRecordReader::Next(TStoreDataRecord&) { return TNext::Failed; }

struct TStoreDataClass::TImpl {
    std::string Root;
    bool Enabled = false;
    TStoreDataLoader Loader{-1};
};
TStoreDataClass::TStoreDataClass(int32_t, const std::string& root, TStoreClock) : F(std::make_unique<TImpl>()) {
    F->Root = root;
    if (F->Root.empty() || (F->Root.back() != '/' && F->Root.back() != '\\')) F->Root += '/';
}
TStoreDataClass::~TStoreDataClass() = default;
void TStoreDataClass::SetEnabled(bool value) { F->Enabled = value; }
bool TStoreDataClass::Enabled() const { return F->Enabled; }
void TStoreDataClass::Add(const std::string&) {}
bool TStoreDataClass::ArchiveExists(double) const { return false; }
std::string TStoreDataClass::ArchiveFileNameOf(double) const { return {}; }
std::string TStoreDataClass::CurrentFileNameOf(double) const { return {}; }
const std::string& TStoreDataClass::RootPath() const { return F->Root; }
const TStoreDataLoader& TStoreDataClass::Loader() const { return F->Loader; }

} // namespace vq
