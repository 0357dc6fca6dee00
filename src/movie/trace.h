// The console trace: one line per event on standard output, through the
// stream's buffer (line by line on a terminal, in blocks otherwise). Whoever
// writes to standard error or changes files on disk flushes it first, so
// that the trace shows everything done before.
#pragma once

#include <cstdio>
#include <string_view>

namespace stagefit {

// Writes `line` and a newline to the trace sink. Throws std::runtime_error
// ("cannot write the trace to standard output: <reason>") once the sink has
// failed to take a write, as when its reader has gone.
void traceLine(std::string_view line);

// Writes out whatever the sink holds in its buffer; throws like traceLine.
void flushTrace();

// Redirects the trace (standard output by default); nullptr silences it.
void setTraceSink(std::FILE* sink);

}  // namespace stagefit
