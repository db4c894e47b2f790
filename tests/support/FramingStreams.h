// Test helper: byte streams for the framing tests of the report reader, and a stream fed
// in pieces the way a line hands it over. Header-only.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "Bytes.h"

namespace vqtest {

// n payload bytes that run through the escape range over and over.
inline std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char(uint8_t(0xB0 + i % 0x20)));
    return s;
}

// A 32-bit counter value as the counter sends it, highest byte first.
inline std::string Count32(uint32_t v) {
    return Bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

// Feeds stream in pieces of 1 to 12 bytes, cut at random by a generator seeded with seed,
// and collects what drain() yields after each piece. feed(piece) returns whether the
// device took the piece.
template <class Feed, class Drain>
auto FeedInRandomPieces(std::string_view stream, unsigned seed, Feed feed, Drain drain) {
    std::mt19937 rng(seed);
    decltype(drain()) got;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 12);
        if (!feed(stream.substr(at, n))) {
            ADD_FAILURE() << "the device did not take the bytes at " << at << ", seed " << seed;
            break;
        }
        at += n;
        for (auto& t : drain()) got.push_back(std::move(t));
    }
    return got;
}

} // namespace vqtest
