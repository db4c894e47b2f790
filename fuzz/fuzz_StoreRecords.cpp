// Writes arbitrary bytes as a store file and reads it with the loader (whole file) and
// with the record reader (one record at a time). Aborts when
// - the two disagree: on success or failure, on the number of records, or on any
//   record's times or data;
// - LoadFile does not give back the bytes written;
// - a record is taken that the bytes do not hold (data past the end of the file);
// and, through the sanitizers, on any crash or bad memory access.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "network/StoreData.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "store records check failed: %s\n", what);
    std::abort();
}

// One file in a folder of this process, made once.
const std::string& FileName() {
    static const std::string name = [] {
        const char* base = std::getenv("VQ_TEST_TMP");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzz_store_XXXXXX";
        if (!::mkdtemp(tmpl.data())) Fail("no temporary folder");
        return tmpl + "/20250131_140000.dat";
    }();
    return name;
}

void WriteFileBytes(std::string_view bytes) {
    FILE* f = std::fopen(FileName().c_str(), "wb");
    if (!f) Fail("cannot write the file");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) Fail("short write");
    std::fclose(f);
}

bool Same(const TStoreDataRecord& a, const TStoreDataRecord& b) {
    return std::memcmp(&a.Start, &b.Start, sizeof a.Start) == 0 && std::memcmp(&a.End, &b.End, sizeof a.End) == 0 &&
           a.Data == b.Data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    WriteFileBytes(bytes);
    const std::string& name = FileName();
    TStoreDataLoader loader(-1);

    std::string text;
    if (!loader.LoadFile(name, text) || text != bytes) Fail("LoadFile differs from the file");

    int32_t count = -1;
    const bool counted = loader.CountRecords(name, count);
    std::vector<TStoreDataRecord> loaded;
    const bool loadedOk = loader.LoadRecords(name, loaded, INT32_MAX - 1);
    if (counted != loadedOk) Fail("CountRecords and LoadRecords disagree");
    if (counted && size_t(count) != loaded.size()) Fail("count differs from the records loaded");
    if (!counted && (count != 0 || !loaded.empty())) Fail("a failed load kept records");

    TStoreRecordReader reader(-1);
    if (!reader.Open(name)) Fail("reader cannot open the file");
    std::vector<TStoreDataRecord> read;
    size_t used = 0;
    TStoreDataRecord r;
    TStoreRecordReader::TNext next;
    while ((next = reader.Next(r)) == TStoreRecordReader::TNext::Record) {
        used += 20 + r.Data.size();
        if (used > size) Fail("a record goes past the end of the file");
        if (r.Data != bytes.substr(used - r.Data.size(), r.Data.size())) Fail("record data differs from the file");
        read.push_back(r);
    }
    if (reader.Next(r) != next) Fail("the reader does not stay at its end");
    if ((next == TStoreRecordReader::TNext::End) != counted) Fail("reader and loader disagree on damage");
    if (next == TStoreRecordReader::TNext::End && used != size) Fail("the reader ended before the file's end");
    if (counted) {
        if (read.size() != loaded.size()) Fail("reader and loader read different numbers of records");
        for (size_t i = 0; i < read.size(); ++i)
            if (!Same(read[i], loaded[i])) Fail("reader and loader read different records");
    }

    // At most n + 1 records: the first n + 1 of the whole file.
    if (counted && count > 0) {
        const int32_t maxIndex = int32_t(size % size_t(count));
        std::vector<TStoreDataRecord> some;
        if (!loader.LoadRecords(name, some, maxIndex)) Fail("a shorter load failed");
        if (some.size() != size_t(maxIndex) + 1) Fail("a shorter load gave the wrong count");
        for (size_t i = 0; i < some.size(); ++i)
            if (!Same(some[i], loaded[i])) Fail("a shorter load read different records");
    }
    return 0;
}
