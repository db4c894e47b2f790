/*
 * Tests the device-info list. A fresh record's defaults are checked, and so is AddOrMerge in four
 * ways: it refuses a record with id -1 or no record at all, it appends each new id and returns its
 * list index, it merges a repeated id by filling only the fields that are still empty, and it
 * keeps one entry per id when two threads merge at once. The process-wide list pointer is also set
 * and cleared. Info builds the owned records most of these tests hand over.
 */
#include "core/VQ_DeviceInfoList.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Thread.h"

using namespace vq;

namespace {

std::unique_ptr<TVQ_DeviceInfo> Info(int32_t id, uint32_t feature = 0, TVQ_PeerType peer = ptUnknown) {
    auto i = std::make_unique<TVQ_DeviceInfo>();
    i->Id = id;
    i->HardFeature32 = feature;
    i->PeerType = peer;
    return i;
}

} // namespace

TEST(DeviceInfo, InitialValues) {
    TVQ_DeviceInfo i;
    EXPECT_EQ(i.HardFeature32, 0u);
    EXPECT_EQ(i.ListIndex, 0);
    EXPECT_EQ(i.Name, "");
    for (double v : i.Values) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(i.PeerType, ptUnknown);
    EXPECT_EQ(i.Id, -1);
}

TEST(DeviceInfoList, NoIdOrNoInfoIsRefused) {
    TVQ_DeviceInfoList l;
    EXPECT_EQ(l.AddOrMerge(Info(-1, 5)), -1);
    EXPECT_EQ(l.AddOrMerge(std::unique_ptr<TVQ_DeviceInfo>()), -1);
    TVQ_DeviceInfo keep;
    EXPECT_EQ(l.AddOrMerge(keep), -1);
    EXPECT_EQ(l.Count(), 0);
}

TEST(DeviceInfoList, NewIdsAreAppendedWithTheirIndex) {
    TVQ_DeviceInfoList l;
    EXPECT_EQ(l.AddOrMerge(Info(100)), 0);
    EXPECT_EQ(l.AddOrMerge(Info(200)), 1);
    TVQ_DeviceInfo copy;
    copy.Id = 300;
    EXPECT_EQ(l.AddOrMerge(copy), 2);
    TVQ_DeviceInfo found;
    ASSERT_TRUE(l.FindById(200, found));
    EXPECT_EQ(found.ListIndex, 1);
    EXPECT_FALSE(l.FindById(999, found));
    EXPECT_EQ(l.Count(), 3);
}

TEST(DeviceInfoList, MergeFillsOnlyWhatIsMissing) {
    TVQ_DeviceInfoList l;
    auto first = Info(7, 0x1234);
    first->Values[0] = 1.5;
    ASSERT_EQ(l.AddOrMerge(std::move(first)), 0);

    auto second = Info(7, 0x9999, ptESP);
    second->Name = "counter";
    second->Values[0] = 2.5;
    second->Values[5] = 3.5;
    EXPECT_EQ(l.AddOrMerge(std::move(second)), 0);

    TVQ_DeviceInfo e;
    ASSERT_TRUE(l.FindById(7, e));
    EXPECT_EQ(e.HardFeature32, 0x1234u); // kept: it was already non-zero
    EXPECT_EQ(e.PeerType, ptESP); // filled: it was unknown
    EXPECT_EQ(e.Name, "counter");
    // Values[0] was already 1.5, so the 2.5 is dropped; Values[5] was still 0.0, so it takes 3.5.
    EXPECT_EQ(e.Values[0], 1.5);
    EXPECT_EQ(e.Values[5], 3.5);
    EXPECT_EQ(l.Count(), 1);

    // A known peer type is not overwritten.
    EXPECT_EQ(l.AddOrMerge(Info(7, 0, ptColdfire)), 0);
    ASSERT_TRUE(l.FindById(7, e));
    EXPECT_EQ(e.PeerType, ptESP);
}

TEST(DeviceInfoList, ProcessWideListIsSetAndTakenAway) {
    // The library's load sets its own list (the test program links the library); it is
    // put back at the end.
    TVQ_DeviceInfoList* const loaded = ProcessDeviceInfoList();
    SetProcessDeviceInfoList(nullptr);
    EXPECT_EQ(ProcessDeviceInfoList(), nullptr);
    TVQ_DeviceInfoList l;
    SetProcessDeviceInfoList(&l);
    EXPECT_EQ(ProcessDeviceInfoList(), &l);
    SetProcessDeviceInfoList(nullptr);
    EXPECT_EQ(ProcessDeviceInfoList(), nullptr);
    SetProcessDeviceInfoList(loaded);
}

// Two reading threads merging the same devices end with one entry per id.
TEST(DeviceInfoList, ConcurrentMergesKeepOneEntryPerId) {
    TVQ_DeviceInfoList l;
    auto body = [&](vq::platform::TThread&) {
        for (int round = 0; round < 200; ++round)
            for (int id = 0; id < 10; ++id) l.AddOrMerge(Info(id, uint32_t(round + 1), ptESP));
    };
    vq::platform::TFunctionThread a(body), b(body);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    a.WaitFor();
    b.WaitFor();
    EXPECT_EQ(l.Count(), 10);
    for (int id = 0; id < 10; ++id) {
        TVQ_DeviceInfo e;
        ASSERT_TRUE(l.FindById(id, e));
        TVQ_DeviceInfo atIndex;
        // Reading the entry back by its ListIndex proves the stored index points at that same id
        // after the concurrent appends.
        ASSERT_TRUE(l.GetItem(e.ListIndex, atIndex));
        EXPECT_EQ(atIndex.Id, id);
        EXPECT_EQ(e.HardFeature32, 1u);
    }
}
