#include "tool/quote.h"

#include <algorithm>

namespace stagefit {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The escape that $'...' reads as `c`.
void appendEscape(std::string& out, unsigned char c) {
    static constexpr char kLetters[] = "abtnvfr";  // 7 (\a) to 13 (\r)
    out += '\\';
    if (c >= 7 && c <= 13) {
        out += kLetters[c - 7];
        return;
    }
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
}

}  // namespace

std::string quotedName(std::string_view name) {
    if (std::none_of(name.begin(), name.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); }))
        return std::string(name);
    std::string out = "'";
    bool escaping = false;  // inside $'...' rather than '...'
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (isControl(c)) {
            if (!escaping) out += "'$'";
            escaping = true;
            appendEscape(out, c);
            continue;
        }
        if (escaping) out += "''";
        escaping = false;
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    out += '\'';
    return out;
}

}  // namespace stagefit
