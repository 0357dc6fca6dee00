// The progress line fit to a terminal's width. A line as wide as the
// terminal, or wider, wraps (some terminals wrap at the last column), and
// every redraw of it then leaves a stale row behind: the line is kept
// narrower than the terminal, and what gives way is, in turn, the middle of
// the movie's name, the amount read, the name, and last the end of the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stagefit {

// The columns a terminal gives `text`, read in the encoding of the locale's
// LC_CTYPE: a wide character (CJK, most emoji) two, a combining character
// none, a byte that is no character of the encoding one, as is each byte of
// an escape of quotedName (a backslash and what follows it).
std::size_t columnsOf(std::string_view text);

// `text` whole if it takes at most `most` columns, else its start in at
// most `most` columns; never cut inside a character or an escape, and
// combining characters stay with the character before them.
std::string cutToColumns(std::string_view text, std::size_t most);

// A name as quotedName gives it, in at most `most` columns: whole if it
// fits, else with "..." in place of its middle (of a long name: its first
// third of the columns left is kept) or of its start, so that its end, the
// file's own name, stays visible. Empty where `most` is under 4.
std::string shortenedName(std::string_view name, std::size_t most);

// A progress line in its parts: `lead` (the count, "stagefit: 3/10
// movies"), then, where a pass is shown, `open`, its movie's `name`
// (quoted), `joint`, its `percent` and the `amount` read; `bare` is what is
// shown of it when there is no room for a name.
struct ProgressText {
    std::string lead;
    std::string open;
    std::string name;
    std::string joint;
    std::string percent;
    std::string amount;
    std::string bare;
};

// The line in at most `most` columns (see the top of this file).
std::string fitLine(const ProgressText& text, std::size_t most);

}  // namespace stagefit
