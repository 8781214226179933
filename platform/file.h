#pragma once
// Files through open/read/write/lseek/fstat, standing in for the system's file
// handle services. A handle is the descriptor plus one, so the value 0 means
// "no file" and is never confused with descriptor 0 (standard input).
// Paths are UTF-8 bytes in which '\' and '/' both separate; '\' is turned into
// '/' before the path reaches the file system. Wide paths are UTF-16.

#include <cstdint>

namespace platform {

using FileHandle = uint64_t;

constexpr FileHandle NO_FILE = 0;

// Access bits; a handle opened without FILE_ACCESS_WRITE refuses writes.
constexpr uint32_t FILE_ACCESS_READ = 1;
constexpr uint32_t FILE_ACCESS_WRITE = 2;

// What opening does when the file exists or not.
enum class FileDisposition {
    OPEN_EXISTING,      // fail when missing
    CREATE_NEW,         // fail when present
    CREATE_ALWAYS,      // create, or truncate to 0 bytes
    OPEN_ALWAYS,        // open, or create when missing
    TRUNCATE_EXISTING,  // fail when missing, else truncate to 0 bytes
};

// Seek origins, numbered as the byte streams number them.
constexpr int32_t SEEK_FROM_START = 0;
constexpr int32_t SEEK_FROM_CURRENT = 1;
constexpr int32_t SEEK_FROM_END = 2;

// Opens a file with close-on-exec set; NO_FILE when it cannot be opened, when
// the path is null or empty, or when it names a directory.
FileHandle openFile(const char* path, uint32_t access, FileDisposition disposition);
FileHandle openFileWide(const char16_t* path, uint32_t access, FileDisposition disposition);

// Reads at most count bytes; the number read, 0 at the end of the file, -1 on failure.
int64_t readFile(FileHandle file, void* destination, uint32_t count);

// Writes all count bytes unless the system refuses; the number written, -1 on
// failure before anything was written.
int64_t writeFile(FileHandle file, const void* source, uint32_t count);

// Moves the file position by offset from one of the SEEK_FROM_ origins and
// stores the new position. False (position untouched) for a bad handle or
// origin, or a move before the start of the file.
bool seekFile(FileHandle file, int64_t offset, int32_t origin, int64_t* position);

// The file's size in bytes; false for a bad handle.
bool fileSize(FileHandle file, int64_t* size);

// Closes the descriptor; false for NO_FILE or a handle that was not open.
bool closeFile(FileHandle file);

}  // namespace platform
