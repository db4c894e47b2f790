// The fixed-notation formatter of the report lines against std::to_chars: for every
// Double and number of decimals, FixedToChars must give the same text and the same
// result (also when the buffer is too short), and SplitFixedParts the same digits.
// Aborts on the first difference.
//
// Input: 8 bytes of a Double (little-endian bit pattern), then one byte: decimals
// (mod 26) and, in its top bits, a short buffer; repeated while bytes last.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/VQ_FixedText.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what, double v, int places, std::string_view expected, std::string_view got) {
    std::fprintf(stderr, "fixed text differs from to_chars: %s: %a, %d places: [%.*s] [%.*s]\n", what, v, places,
                 int(expected.size()), expected.data(), int(got.size()), got.data());
    std::abort();
}

void Check(double v, int places, size_t room) {
    char expected[400], got[400];
    const auto e = std::to_chars(expected, expected + room, v, std::chars_format::fixed, places);
    const auto g = FixedToChars(got, got + room, v, places);
    const std::string_view et(expected, size_t(e.ptr - expected)), gt(got, size_t(g.ptr - got));
    if (e.ec != g.ec) Fail("result", v, places, et, gt);
    if (e.ec == std::errc() && et != gt) Fail("text", v, places, et, gt);
    TFixedParts parts;
    if (e.ec != std::errc() || !SplitFixedParts(v, places, parts)) return;
    char digits[48];
    char* end = digits + sizeof digits;
    char* p = places > 0 ? PutDigitsBackward(end, parts.Frac, places) : end;
    if (places > 0) *--p = '.';
    p = PutDigitsBackward(p, parts.Whole);
    if (std::string_view(p, size_t(end - p)) != et) Fail("parts", v, places, et, std::string_view(p, size_t(end - p)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (; size >= 9; data += 9, size -= 9) {
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = bits << 8 | data[i];
        double v;
        std::memcpy(&v, &bits, sizeof v);
        const int places = data[8] % 26;
        // Top bits set: a buffer of a few characters only, to see the overflow answer.
        const size_t room = (data[8] & 0xC0) == 0xC0 ? size_t(data[8] & 0x1F) : 400;
        Check(v, places, room);
    }
    return 0;
}
