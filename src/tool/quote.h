// A name as it goes into a line of the tool's output. Every place that
// prints a name (the lines on standard error, the "==> NAME <==" headers,
// --check's list, the progress line) prints it through quotedName, so that
// each message stays one line and shows whatever the name holds.
#pragma once

#include <string>
#include <string_view>

namespace stagefit {

// `name` as it is when every byte of it is part of a printable UTF-8
// character: plain names, and names in any script, print as they always
// have. Otherwise (a control character, C0 or C1, or bytes that are no
// valid UTF-8: a lone byte of 0x80 or more, a sequence cut short, a longer
// form than needed, a surrogate) the whole name in the form of GNU ls
// --quoting-style=shell-escape in a UTF-8 locale, which a POSIX shell with
// $'...' (bash, zsh, ksh, dash 0.5.12) reads back as the same bytes:
// single quotes around the printable parts, each run of other bytes as
// $'...' with \a \b \t \n \v \f \r or a three-digit octal escape, and a
// single quote as '\''. "fail\nname.swf" becomes 'fail'$'\n''name.swf', and
// "bad\377\376177.swf" 'bad'$'\377\376''177.swf'. Names are read as UTF-8
// whatever the locale (see doc/design.md).
std::string quotedName(std::string_view name);

// Whether `text` is valid UTF-8 throughout (control characters are).
bool isUtf8(std::string_view text);

}  // namespace stagefit

namespace stagefit {

// What went wrong with an unnamed temporary file in the folder TMPDIR names
// (see openUnnamedTempFile), for a message: "cannot make a temporary file in
// FOLDER for WHAT: REASON" (or "cannot write", after `making` it), and what
// avoids it where TMPDIR does: "; set TMPDIR to a folder with room" for a
// full disk or quota, which shows only once the file is written, and "; set
// TMPDIR to a folder you can write in" for a folder missing or closed to
// the user. `error` is the errno of the failure. `otherwise`, when given,
// is another way out ("use -q"), said after that or alone.
std::string temporaryFileProblem(bool making, const std::string& what, int error,
                                 const std::string& otherwise = "");

}  // namespace stagefit
