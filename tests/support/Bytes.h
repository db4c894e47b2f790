// Byte strings for test tables: from a list of byte values or from hexadecimal text, and
// back to hexadecimal text for messages and comparisons.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace vqtest {

// Bytes from small integers, each taken modulo 256: Bytes({0x7F, 0xFA}).
std::string Bytes(std::initializer_list<int> bytes);
// Bytes from hexadecimal text in pairs of digits, either case; blanks between pairs are
// ignored: FromHex("12 34 bf") gives three bytes. A stray character or a lone digit
// fails the current test.
std::string FromHex(std::string_view hex);
// Two upper-case hexadecimal digits per byte, no blanks: ToHex("\x12\xAB") == "12AB".
std::string ToHex(std::string_view bytes);

} // namespace vqtest
