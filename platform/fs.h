#pragma once
// Files and directories by name, the host name and an endless sleep.
// Paths are NUL-terminated bytes in which '\' and '/' both separate; '\' is
// turned into '/' before the path reaches the file system. Every operation
// answers false when the system refuses it.

#include <cstdint>

namespace platform {

// Removes a file; false for a directory.
bool removeFile(const char* path);
// True when something exists at the path (a directory counts).
bool pathExists(const char* path);
// The process's current directory.
bool changeDirectory(const char* path);
// One directory, mode 0777 under the umask.
bool makeDirectory(const char* path);
bool removeDirectory(const char* path);
// Renames or moves; refused when the destination exists, so no file is lost.
bool renamePath(const char* from, const char* to);
// The POSIX permission bits (the low 12) of the mode.
bool changeMode(const char* path, uint32_t mode);
// The size of the named file; false when it cannot be opened or is a directory.
bool fileSizeByName(const char* path, int64_t* size);
// The host name, NUL-terminated in the buffer; false (buffer empty) when it
// cannot be read.
bool hostName(char* buffer, uint32_t size);
// Sleeps until the process ends.
[[noreturn]] void sleepForever();

}  // namespace platform
