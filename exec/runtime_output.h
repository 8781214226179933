#pragma once
// The runtime's own lines on the standard streams (start-up failures, internal
// errors), written whole and unbuffered so that they survive an immediate exit.

namespace exec {

// Writes the NUL-terminated text to standard error (standard output).
void writeStandardError(const char* text);
void writeStandardOutput(const char* text);

}  // namespace exec
