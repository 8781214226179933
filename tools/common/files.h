#pragma once
// Reading a tool's input and writing its output without harming what the output
// names: a device, a FIFO or /dev/stdout is written as it stands, a symbolic link
// is written through to the file it names, and a regular file or a new name gets
// a temporary file of a unique name in the same folder that is renamed onto it
// only when everything was written, so a failed run leaves the old file intact.
// Reasons are the system's own texts (strerror).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tmvtools {

// Reads the whole file at path into bytes. False, with the reason, when it cannot
// be opened or read (a directory is "Is a directory").
bool readWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// One output of a tool. open decides how the name is written, write adds bytes and
// commit finishes; an output that is not committed leaves no temporary behind.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Opens path for writing. A FIFO is opened only when a reader opens its end.
    // False, with the reason, when path is a directory, its folder is missing or
    // is no folder, or the file cannot be created or opened.
    bool open(const std::string& path, std::string* error);

    bool write(const void* data, size_t size, std::string* error);

    // Closes the output; a regular file gets its run bits when executable is set,
    // and the temporary is renamed onto the name. False, with the reason, when a
    // write, the close or the rename failed; the temporary is then removed.
    bool commit(bool executable, std::string* error);

private:
    void discard();

    std::FILE* file_ = nullptr;
    std::string temporary_;  // empty when the output is written directly
    std::string target_;     // the name the temporary is renamed onto
};

}  // namespace tmvtools
