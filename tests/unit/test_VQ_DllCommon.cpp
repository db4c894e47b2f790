/*
 * Checks the two result-code tables: the name text for each code, with "kein VQ_Result" past the
 * last named code, and the integer each code exports.
 */
#include <gtest/gtest.h>

#include "core/VQ_DllCommon.h"

using namespace vq;

TEST(ResultCodes, NameTexts) {
    struct Case {
        int value;
        const char* name;
    };
    // Codes 0 and 1 both give the name VQ_No_Err.
    const Case cases[] = {
        {0, "VQ_No_Err"},
        {1, "VQ_No_Err"},
        {2, "VQ_No_Err_Recovered"},
        {13, "VQ_DeviceNotFound"},
        {22, "VQ_Err_ServerDown"},
        {40, "VQ_Err_Disconnected"},
        {42, "VQ_Err_WatchErrorMsg"},
        {43, "kein VQ_Result"},
        {255, "kein VQ_Result"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResultToStr(uint8_t(c.value)), c.name) << c.value;
}

TEST(ResultCodes, ExportIntegers) {
    // Every value not listed maps to 0.
    const std::pair<int, int> nonZero[] = {{0, 1},  {2, 14}, {7, 8},  {10, 11}, {11, 3}, {12, 7},
                                           {15, 9}, {17, 7}, {22, 4}, {39, 13}, {40, 7}};
    // All 256 byte values are checked, so any code that gains a nonzero export fails here until it
    // is added to nonZero.
    for (int v = 0; v < 256; ++v) {
        int expected = 0;
        for (auto [value, code] : nonZero)
            if (value == v) expected = code;
        EXPECT_EQ(ResultToApiCode(uint8_t(v)), expected) << v;
    }
}
