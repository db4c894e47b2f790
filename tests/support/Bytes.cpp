/*
 * Turns test byte tables into strings and back: Bytes narrows each int to one byte, FromHex reads
 * digit pairs through Digit and reports bad text as a non-fatal test failure, and ToHex writes two
 * upper-case digits per byte.
 */
#include "Bytes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vqtest {

namespace {

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (int b : bytes) out.push_back(char(uint8_t(b)));
    return out;
}

std::string FromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        const int high = Digit(hex[i]);
        // A digit at the very end has no partner, so low becomes -1 and the lone digit fails.
        const int low = i + 1 < hex.size() ? Digit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) {
            ADD_FAILURE() << "not a pair of hexadecimal digits at " << i << " in \"" << hex << "\"";
            // ADD_FAILURE does not end the test, so the bytes parsed so far are still returned.
            return out;
        }
        out.push_back(char(uint8_t(high << 4 | low)));
        i += 2;
    }
    return out;
}

std::string ToHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const uint8_t b = uint8_t(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace vqtest
