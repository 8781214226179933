/*
 * Runs POSIX calls on a private copy of the caller's path, in which backslashes have become
 * slashes. Each path function builds a SystemPath and tests valid() before it passes c_str() on,
 * so a null, empty or uncopyable path gives false without reaching the file system. The functions
 * share no variables, but changeDirectory moves the working directory of the whole process, and
 * with it the meaning of relative paths in the other calls.
 */
#include "platform/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// A malloc'd copy of the path with every '\' turned into '/'; freed with it.
class SystemPath {
public:
    explicit SystemPath(const char* path) {
        if (path == nullptr || path[0] == '\0') {
            return;
        }
        text_ = strdup(path);
        if (text_ == nullptr) {
            return;
        }
        for (char* p = text_; *p != '\0'; ++p) {
            if (*p == '\\') {
                *p = '/';
            }
        }
    }
    ~SystemPath() { free(text_); }
    // A copied object would free the same text_ a second time.
    SystemPath(const SystemPath&) = delete;
    SystemPath& operator=(const SystemPath&) = delete;

    bool valid() const { return text_ != nullptr; }
    const char* c_str() const { return text_; }

private:
    char* text_ = nullptr;
};

}  // namespace

bool removeFile(const char* path) {
    SystemPath p(path);
    return p.valid() && unlink(p.c_str()) == 0;
}

bool pathExists(const char* path) {
    SystemPath p(path);
    return p.valid() && access(p.c_str(), F_OK) == 0;
}

bool changeDirectory(const char* path) {
    SystemPath p(path);
    return p.valid() && chdir(p.c_str()) == 0;
}

bool makeDirectory(const char* path) {
    SystemPath p(path);
    return p.valid() && mkdir(p.c_str(), 0777) == 0;
}

bool removeDirectory(const char* path) {
    SystemPath p(path);
    return p.valid() && rmdir(p.c_str()) == 0;
}

bool renamePath(const char* from, const char* to) {
    SystemPath a(from);
    SystemPath b(to);
    if (!a.valid() || !b.valid()) {
        return false;
    }
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only these two errors can mean that the flag is unsupported; any other, such as EEXIST for a
    // taken destination, is final.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the no-replace flag: refuse an existing destination
    // first, then rename.
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link at the destination counts as
    // present too.
    if (lstat(b.c_str(), &st) == 0 || errno != ENOENT) {
        return false;
    }
    return rename(a.c_str(), b.c_str()) == 0;
}

bool changeMode(const char* path, uint32_t mode) {
    SystemPath p(path);
    // A mode with file type bits, such as 0100644, is cut to 0644.
    return p.valid() && chmod(p.c_str(), mode_t(mode & 07777)) == 0;
}

// Opened without blocking, so that a FIFO in the way does not hang the caller.
bool fileSizeByName(const char* path, int64_t* size) {
    SystemPath p(path);
    if (!p.valid()) {
        return false;
    }
    int fd;
    do {
        fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    // A directory can be opened read-only too, so it is turned away here by its type.
    bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    if (ok && size != nullptr) {
        *size = int64_t(st.st_size);
    }
    return ok;
}

bool hostName(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    if (gethostname(buffer, size) != 0) {
        buffer[0] = '\0';
        return false;
    }
    // A name that filled the buffer may come without its NUL.
    buffer[size - 1] = '\0';
    return true;
}

void sleepForever() {
    for (;;) {
        // A handled signal ends nanosleep early; the loop then starts another hour.
        struct timespec span = {3600, 0};
        nanosleep(&span, nullptr);
    }
}

}  // namespace platform
