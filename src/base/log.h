// Standard error, under one process-wide lock so lines never interleave.
#pragma once

#include <mutex>
#include <string_view>

namespace base::log {

std::mutex& stderrLock();

// Writes `text` and a newline as one locked write.
void line(std::string_view text);
// Writes `text` as is (no newline added), locked.
void write(std::string_view text);

// Whether standard error is a terminal that accepts colour.
bool stderrAcceptsColour();

// The final "error: <Name>" line; "error" bold red and ": " dimmed on a colour terminal.
void errorLine(std::string_view name);

}  // namespace base::log
