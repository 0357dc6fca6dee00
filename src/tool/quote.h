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
