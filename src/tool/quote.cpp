#include "tool/quote.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "bitstream/byte_io.h"

namespace stagefit {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 character at the start of `rest`, or 0:
// the shortest form of a code point up to U+10FFFF that is no surrogate,
// as mbrtowc reads it in a UTF-8 locale.
std::size_t utf8Character(std::string_view rest) {
    const auto at = [&rest](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // the bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // shorter forms
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // shorter forms
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (rest.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(at(i))) return 0;
    return length;
}

// The length of the UTF-8 character at the start of `rest` when it is a
// valid one that a terminal prints (no control character, C0 or C1), or 0.
std::size_t printableCharacter(std::string_view rest) {
    const auto lead = static_cast<unsigned char>(rest[0]);
    if (isControl(lead)) return 0;
    // U+0080 to U+009F: the C1 controls, which some terminals obey.
    if (lead == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) <= 0x9F) return 0;
    return utf8Character(rest);
}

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

bool isUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8Character(text.substr(at));
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string quotedName(std::string_view name) {
    // Which bytes print as they are: those of printable characters.
    std::vector<bool> plain(name.size(), false);
    bool anyEscaped = false;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = printableCharacter(name.substr(at));
        if (length == 0) {
            anyEscaped = true;
            ++at;  // one byte escaped; the next may start a character
            continue;
        }
        std::fill_n(plain.begin() + static_cast<std::ptrdiff_t>(at), length, true);
        at += length;
    }
    if (!anyEscaped) return std::string(name);
    std::string out = "'";
    bool escaping = false;  // inside $'...' rather than '...'
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char ch = name[i];
        if (!plain[i]) {
            if (!escaping) out += "'$'";
            escaping = true;
            appendEscape(out, static_cast<unsigned char>(ch));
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
