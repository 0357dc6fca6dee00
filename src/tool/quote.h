// A name as it goes into a line of the tool's output. Every place that
// prints a name (the lines on standard error, the "==> NAME <==" headers,
// --check's list) prints it through quotedName, so that each message stays
// one line whatever the name holds.
#pragma once

#include <string>
#include <string_view>

namespace stagefit {

// `name` as it is when it holds no control character (no byte below 0x20,
// nor 0x7F): plain names print as they always have. Otherwise the whole name
// in the form of GNU ls --quoting-style=shell-escape, which a POSIX shell
// with $'...' (bash, zsh, ksh, dash 0.5.12) reads back as the same bytes:
// single quotes around the plain parts, each run of control characters as
// $'...' with \a \b \t \n \v \f \r or a three-digit octal escape, and a
// single quote as '\''. "fail\nname.swf" becomes 'fail'$'\n''name.swf'.
std::string quotedName(std::string_view name);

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
