#pragma once
// The executable's own path, the current directory and native libraries,
// standing in for the system's module services. Paths come back as UTF-16 (the
// file system's UTF-8 bytes converted); library names go to the dynamic loader
// as given, with '\' turned into '/'.

#include <cstdint>

namespace platform {

// The full path of the running executable in at most capacity - 1 units and a
// NUL; the number of units written, 0 when it cannot be read or does not fit.
uint32_t executablePath(char16_t* buffer, uint32_t capacity);

// The process's current directory, on the same terms.
uint32_t currentDirectory(char16_t* buffer, uint32_t capacity);

// A loaded native library; null is "none".
using ModuleHandle = void*;

// Loads the library with every symbol resolved at once. Null on failure, and then
// the loader's reason is written into errorText (at most errorSize bytes with the
// NUL; an empty text when it gave none).
ModuleHandle loadLibrary(const char* name, char* errorText, uint32_t errorSize);

// The address of an exported symbol; null when the library has none.
void* findSymbol(ModuleHandle module, const char* name);

// Drops one load of the library; false for null or when the loader refuses.
bool freeLibrary(ModuleHandle module);

}  // namespace platform
