#include "tool/quote.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bitstream/byte_io.h"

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

std::string temporaryFileProblem(bool making, const std::string& what, int error, const std::string& otherwise) {
    std::string line = std::string(making ? "cannot make" : "cannot write") + " a temporary file in " +
                       quotedName(unnamedTempFolder()) + " for " + what + ": " + std::strerror(error != 0 ? error : EIO);
    if (error == ENOSPC || error == EDQUOT)
        line += "; set TMPDIR to a folder with room";
    else if (making && (error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EROFS))
        line += "; set TMPDIR to a folder you can write in";
    else if (!otherwise.empty())
        return line + "; " + otherwise;
    if (!otherwise.empty()) line += ", or " + otherwise;
    return line;
}

}  // namespace stagefit
