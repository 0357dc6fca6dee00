// The console trace: one line per event on standard output, each flushed at
// once so that a run that fails part-way has shown everything it did.
#pragma once

#include <cstdio>
#include <string_view>

namespace stagefit {

// Writes `line` and a newline to the trace sink and flushes it.
void traceLine(std::string_view line);

// Redirects the trace (standard output by default); nullptr silences it.
void setTraceSink(std::FILE* sink);

}  // namespace stagefit
