#pragma once
// The table of open files behind the /_system_ file natives. Every handle that
// openFile gives a script is entered here; the other file natives act only on
// handles in the table, so a stale or made-up number never reaches a
// descriptor the runtime uses for something else (the standard streams, pipes,
// sockets). A use holds its entry until its system call has returned: closing
// takes the handle out of the table at once, and its descriptor is closed when
// the last use ends, so the number is never reused under a running read.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qomap.h"
#include "platform/file.h"

namespace classlib {

class FileTable {
public:
    FileTable() = default;
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;

    // Enters a handle just opened; false when it is there already or no room
    // could be had.
    bool enter(platform::FileHandle handle);
    // Takes the handle out of the table; its descriptor is closed now, or when
    // its last use ends. False when the handle is not in the table.
    bool close(platform::FileHandle handle);
    bool contains(platform::FileHandle handle);

    // One use of a handle for the span of a system call.
    class Use {
    public:
        Use(FileTable& table, platform::FileHandle handle);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        bool valid() const { return valid_; }
        platform::FileHandle handle() const { return handle_; }

    private:
        FileTable& table_;
        platform::FileHandle handle_;
        bool valid_;
    };

private:
    struct Entry {
        uint32_t uses;
        bool closing;
    };

    bool acquire(platform::FileHandle handle);
    void release(platform::FileHandle handle);

    qostl::qoSrwLock lock_{};
    qostl::qoMap<uint64_t, Entry> entries_;
};

// The process's table, which the natives use.
FileTable& openFiles();

}  // namespace classlib
