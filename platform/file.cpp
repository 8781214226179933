/*
 * Opens, reads, writes, seeks and closes files through handles that are the descriptor plus one.
 * Both open functions make a malloc'd copy of the path, turn its backslashes into slashes and hand
 * it to openConverted, which frees it whether or not the open succeeds. The other calls get the
 * descriptor back through descriptorOf, so a value that cannot be a handle fails before any system
 * call.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

namespace platform {

namespace {

// The descriptor behind a handle, or -1 when the value cannot be one.
int descriptorOf(FileHandle file) {
    // Handle 4 stands for descriptor 3. The largest accepted handle is 2147483648, one above
    // INT_MAX; a descriptor beyond that would not fit the int.
    if (file == NO_FILE || file - 1 > uint64_t(INT_MAX)) {
        return -1;
    }
    return int(file - 1);
}

// Turns every '\' into '/' in place; returns the path.
char* withForwardSlashes(char* path) {
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '\\') {
            *p = '/';
        }
    }
    return path;
}

// A malloc'd UTF-8 form of a NUL-terminated UTF-16 path, measured first and
// then converted; unpaired surrogates become U+FFFD.
char* utf8FromWide(const char16_t* path) {
    // The count has to include the NUL, because the buffer is allocated with exactly that size and
    // then used as a C string.
    int32_t bytes = wideToMultiByte(CODE_PAGE_ANSI, path, -1, nullptr, 0);
    if (bytes <= 0) {
        return nullptr;
    }
    char* out = static_cast<char*>(malloc(size_t(bytes)));
    if (out == nullptr) {
        return nullptr;
    }
    if (wideToMultiByte(CODE_PAGE_ANSI, path, -1, out, bytes) != bytes) {
        free(out);
        return nullptr;
    }
    return out;
}

int openFlags(uint32_t access, FileDisposition disposition) {
    int flags = O_CLOEXEC;
    bool read = (access & FILE_ACCESS_READ) != 0;
    bool write = (access & FILE_ACCESS_WRITE) != 0;
    // Without the write bit the file opens read-only, even when the read bit is missing too. Read
    // and write with CREATE_ALWAYS give O_RDWR, O_CREAT and O_TRUNC beside O_CLOEXEC.
    flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
        case FileDisposition::OPEN_EXISTING:
            break;
        case FileDisposition::CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case FileDisposition::CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case FileDisposition::OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case FileDisposition::TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
    }
    return flags;
}

// Opens the converted path and owns it: the buffer is freed here.
FileHandle openConverted(char* path, uint32_t access, FileDisposition disposition) {
    if (path == nullptr) {
        return NO_FILE;
    }
    if (path[0] == '\0') {
        free(path);
        return NO_FILE;
    }
    int fd;
    do {
        fd = open(path, openFlags(access, disposition), 0666);
    } while (fd < 0 && errno == EINTR);
    free(path);
    if (fd < 0) {
        return NO_FILE;
    }
    // A directory opens for reading on this system but is no file to read.
    struct stat st;
    // Asked of the open descriptor rather than the path, so the answer is about the very object
    // that was opened.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return NO_FILE;
    }
    return FileHandle(fd) + 1;
}

}  // namespace

FileHandle openFile(const char* path, uint32_t access, FileDisposition disposition) {
    if (path == nullptr) {
        return NO_FILE;
    }
    // The slashes are turned in this copy, so the caller's string stays unchanged.
    char* copy = strdup(path);
    return openConverted(copy == nullptr ? nullptr : withForwardSlashes(copy), access, disposition);
}

FileHandle openFileWide(const char16_t* path, uint32_t access, FileDisposition disposition) {
    if (path == nullptr) {
        return NO_FILE;
    }
    char* utf8 = utf8FromWide(path);
    return openConverted(utf8 == nullptr ? nullptr : withForwardSlashes(utf8), access, disposition);
}

int64_t readFile(FileHandle file, void* destination, uint32_t count) {
    int fd = descriptorOf(file);
    if (fd < 0 || (destination == nullptr && count != 0)) {
        return -1;
    }
    ssize_t n;
    do {
        // One successful read is enough: the result may be smaller than asked, and 0 for a
        // non-zero count means the end of the file.
        n = read(fd, destination, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : int64_t(n);
}

int64_t writeFile(FileHandle file, const void* source, uint32_t count) {
    int fd = descriptorOf(file);
    if (fd < 0 || (source == nullptr && count != 0)) {
        return -1;
    }
    const char* p = static_cast<const char*>(source);
    uint64_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Progress wins over the error: if 60 of 100 bytes are out when a write fails, the
            // result is 60, and only a failure before the first byte gives -1. A caller has to
            // compare the result with count.
            return done == 0 ? -1 : int64_t(done);
        }
        if (n == 0) {
            break;
        }
        done += uint64_t(n);
    }
    return int64_t(done);
}

bool seekFile(FileHandle file, int64_t offset, int32_t origin, int64_t* position) {
    int fd = descriptorOf(file);
    int whence;
    switch (origin) {
        case SEEK_FROM_START:
            whence = SEEK_SET;
            break;
        case SEEK_FROM_CURRENT:
            whence = SEEK_CUR;
            break;
        case SEEK_FROM_END:
            whence = SEEK_END;
            break;
        default:
            return false;
    }
    if (fd < 0) {
        return false;
    }
    // A position before the start is refused, and *position is then left untouched; one past the
    // end of a regular file is allowed.
    off_t at = lseek(fd, off_t(offset), whence);
    if (at < 0) {
        return false;
    }
    if (position != nullptr) {
        *position = int64_t(at);
    }
    return true;
}

bool fileSize(FileHandle file, int64_t* size) {
    int fd = descriptorOf(file);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return false;
    }
    if (size != nullptr) {
        *size = int64_t(st.st_size);
    }
    return true;
}

bool closeFile(FileHandle file) {
    int fd = descriptorOf(file);
    if (fd < 0) {
        return false;
    }
    // The descriptor is gone after close even when it reports EINTR, so no retry.
    return close(fd) == 0 || errno == EINTR;
}

}  // namespace platform
