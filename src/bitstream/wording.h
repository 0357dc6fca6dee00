// Counts in messages as a person writes them: "1 byte" and "2 bytes"
// (countOfBytes, bitstream/bit_stream.h), "a 35-byte body" and "an 11-byte
// body" (sizedText), so that no message reads "1 bytes" or "a 8-byte".
#pragma once

#include <cstdint>
#include <string>

namespace stagefit {

// The article and the count as a modifier: "a 35-byte", "an 8-byte", "an
// 11-byte", "an 18,000-byte" (written "an 18000-byte"). "An" goes where the
// number is spoken from a vowel: its first group of three digits is eight,
// eleven, eighteen, eighty-something or eight hundred and something.
inline std::string sizedText(std::int64_t n, const char* unit = "byte") {
    std::int64_t lead = n < 0 ? -n : n;
    while (lead >= 1000) lead /= 1000;
    const bool vowel = n >= 0 && (lead == 8 || lead == 11 || lead == 18 || (lead >= 80 && lead <= 89) ||
                                  (lead >= 800 && lead <= 899));
    return std::string(vowel ? "an " : "a ") + std::to_string(n) + "-" + unit;
}

}  // namespace stagefit
