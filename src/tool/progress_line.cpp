#include "tool/progress_line.h"

#include <cwchar>
#include <vector>

namespace stagefit {

namespace {

// The least of a name worth showing: "..." and a few characters of its end;
// with the amount read beside it, more (else the amount gives way).
constexpr std::size_t kLeastName = 4;
constexpr std::size_t kLeastNameBesideAmount = 12;
// A name cut to this many columns or more keeps its start too.
constexpr std::size_t kMiddleCutFrom = 20;

// A piece of text that is never cut: a character with the combining ones
// after it, an escape, or a byte that is no character.
struct Piece {
    std::size_t bytes = 0;    // of the text
    std::size_t columns = 0;  // on the terminal
};

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::vector<Piece> piecesOf(std::string_view text) {
    std::vector<Piece> pieces;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\\' && at + 1 < text.size()) {
            // \ooo, or \ and a letter: one column a byte.
            std::size_t length = 2;
            while (length < 4 && at + length < text.size() && isOctal(text[at + 1]) && isOctal(text[at + length]))
                ++length;
            pieces.push_back({length, length});
            at += length;
            continue;
        }
        wchar_t wide = 0;
        const std::size_t length = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
        if (length == 0 || length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            // No character of the encoding (or a NUL): a byte, one column.
            state = std::mbstate_t{};
            pieces.push_back({1, 1});
            ++at;
            continue;
        }
        const int width = wcwidth(wide);
        if (width == 0 && !pieces.empty()) {
            pieces.back().bytes += length;  // combining: goes with the one before
        } else {
            // A character the terminal may not print (width -1): a column a
            // byte, as the most it could take.
            pieces.push_back({length, width < 0 ? length : static_cast<std::size_t>(width)});
        }
        at += length;
    }
    return pieces;
}

}  // namespace

std::size_t columnsOf(std::string_view text) {
    std::size_t columns = 0;
    for (const Piece& piece : piecesOf(text)) columns += piece.columns;
    return columns;
}

std::string cutToColumns(std::string_view text, std::size_t most) {
    std::size_t bytes = 0;
    std::size_t columns = 0;
    for (const Piece& piece : piecesOf(text)) {
        if (columns + piece.columns > most) break;
        columns += piece.columns;
        bytes += piece.bytes;
    }
    return std::string(text.substr(0, bytes));
}

std::string shortenedName(std::string_view name, std::size_t most) {
    const std::vector<Piece> pieces = piecesOf(name);
    std::size_t total = 0;
    for (const Piece& piece : pieces) total += piece.columns;
    if (total <= most) return std::string(name);
    if (most < kLeastName) return "";
    const std::size_t keep = most - 3;
    const std::size_t headMost = keep >= kMiddleCutFrom - 3 ? keep / 3 : 0;
    std::size_t headBytes = 0;
    std::size_t headColumns = 0;
    std::size_t first = 0;  // the pieces of the head
    for (; first < pieces.size() && headColumns + pieces[first].columns <= headMost; ++first) {
        headColumns += pieces[first].columns;
        headBytes += pieces[first].bytes;
    }
    std::size_t tailBytes = 0;
    std::size_t tailColumns = 0;
    for (std::size_t i = pieces.size(); i > first && tailColumns + pieces[i - 1].columns <= keep - headColumns; --i) {
        tailColumns += pieces[i - 1].columns;
        tailBytes += pieces[i - 1].bytes;
    }
    std::string out(name.substr(0, headBytes));
    out.append("...").append(name.substr(name.size() - tailBytes));
    return out;
}

std::string fitLine(const ProgressText& text, std::size_t most) {
    const std::string before = text.lead + text.open;
    if (text.name.empty()) return cutToColumns(text.lead, most);
    const std::string after = text.joint + text.percent;
    const std::size_t beforeColumns = columnsOf(before);
    const std::size_t afterColumns = columnsOf(after);
    const std::size_t amountColumns = columnsOf(text.amount);
    if (beforeColumns + columnsOf(text.name) + afterColumns + amountColumns <= most)
        return before + text.name + after + text.amount;
    // The name cut to the room left beside `tail`, if that is `least` or more.
    const auto beside = [&](std::size_t tailColumns, std::size_t least) {
        return beforeColumns + tailColumns + least <= most ? most - beforeColumns - tailColumns : 0;
    };
    if (const std::size_t room = beside(afterColumns + amountColumns, kLeastNameBesideAmount); room > 0)
        return before + shortenedName(text.name, room) + after + text.amount;
    if (const std::size_t room = beside(afterColumns, kLeastName); room > 0)
        return before + shortenedName(text.name, room) + after;
    return cutToColumns(text.bare, most);
}

}  // namespace stagefit
