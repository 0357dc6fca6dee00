// What the tool says of each movie when asked: a line for a person (-v,
// on standard error, as gzip -v) and a record for a program (--json, one
// JSON object a line on standard output). Both come in the movie's turn,
// after its trace and its lines on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tool/movie_run.h"

namespace stagefit {

// A count as a person reads it: 1240 -> "1,240".
std::string groupedNumber(std::uint64_t n);

// The line of -v, newline not included: "NAME: rewritten, 1,240 -> 1,248
// bytes, 3 shapes" (", 1 warning" after it when there are warnings),
// "NAME: unchanged", "NAME: would change" (--check), "NAME: failed: why";
// the name quoted as in every line. "" for a run stopped by a signal,
// which has no line.
std::string verboseLine(const std::string& name, Outcome outcome, const MovieReport& report);

// The record of --json, newline included: {"name":..., "outcome":...,
// "size_before":..., "size_after":..., "compression":..., "shapes":...,
// "warnings":[...], "error":...}, with null for what is not known. A name
// that is no valid UTF-8 is given in "name" quoted as in every line, and
// as its bytes in "name_base64" right after it. "" for a run stopped by a
// signal.
std::string jsonRecord(const std::string& name, Outcome outcome, const MovieReport& report);

// `text` as a JSON string, quotes included: '"', '\' and the control
// characters escaped, bytes that are no valid UTF-8 as U+FFFD, so that the
// record is always valid UTF-8.
std::string jsonString(std::string_view text);

// The bytes of `data` in base64 (RFC 4648, with padding).
std::string base64(std::string_view data);

}  // namespace stagefit
