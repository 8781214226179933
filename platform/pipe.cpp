#include "platform/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace platform {

namespace {

constexpr const char* LOCK_FOLDER = ".locks";
// How often a client waiting for a busy server end looks again.
constexpr int BUSY_RETRY_MS = 20;

static_assert(sizeof(sockaddr_un::sun_path) == PIPE_PATH_SIZE);

// A directory made with mode 0700 when missing, then checked.
bool ensurePrivateDirectory(const char* path) {
    if (mkdir(path, 0700) == 0) {
        // The umask may have taken bits; the mode must be exactly 0700.
        chmod(path, 0700);
    } else if (errno != EEXIST) {
        return false;
    }
    return checkPrivateDirectory(path);
}

// The lock file of a socket path: "<dir>/.locks/<name>".
bool lockPathOf(const char* socketPath, char* out, size_t size) {
    const char* slash = std::strrchr(socketPath, '/');
    if (slash == nullptr) {
        return false;
    }
    int n = std::snprintf(out, size, "%.*s/%s/%s", int(slash - socketPath), socketPath, LOCK_FOLDER,
                          slash + 1);
    return n > 0 && size_t(n) < size;
}

// An open-file-description write lock over the whole file.
struct flock wholeFileLock(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Whether some end holds the lock of the socket path's name; the test takes no
// lock, so it never stands in the way of a server.
bool nameHeld(const char* socketPath) {
    char lockPath[4096];
    if (!lockPathOf(socketPath, lockPath, sizeof lockPath)) {
        return false;
    }
    int fd = open(lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct flock lock = wholeFileLock(F_WRLCK);
    bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

bool fillAddress(const char* path, sockaddr_un* address) {
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof address->sun_path) {
        return false;
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path, length);
    return true;
}

// Waits until fd is ready for the events or the wake descriptor is readable;
// false when woken or when the wait fails. timeout -1 waits without a limit; on
// time-out the result is true with *timedOut set.
bool waitReady(int fd, short events, int wake, int timeout, bool* timedOut = nullptr) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        int n = poll(fds, count, timeout);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[0].revents & POLLIN) != 0) {
            return false;
        }
        if (timedOut != nullptr) {
            *timedOut = n == 0;
        }
        return true;
    }
}

}  // namespace

bool checkPrivateDirectory(const char* path) {
    struct stat status;
    if (path == nullptr || lstat(path, &status) != 0) {
        return false;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 07777) == 0700;
}

bool pipeDirectory(char* out, size_t size) {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    int n = runtimeDir != nullptr && runtimeDir[0] != '\0'
                ? std::snprintf(out, size, "%s/qopipe", runtimeDir)
                : std::snprintf(out, size, "/tmp/qopipe-%u", unsigned(geteuid()));
    if (n <= 0 || size_t(n) >= size || !ensurePrivateDirectory(out)) {
        return false;
    }
    char locks[4096];
    n = std::snprintf(locks, sizeof locks, "%s/%s", out, LOCK_FOLDER);
    return n > 0 && size_t(n) < sizeof locks && ensurePrivateDirectory(locks);
}

bool pipeSocketPath(const char* dir, const char* name, size_t length, char* out, size_t size) {
    if (length == 0 || std::memchr(name, '/', length) != nullptr ||
        std::memchr(name, '\0', length) != nullptr || (length == 1 && name[0] == '.') ||
        (length == 2 && name[0] == '.' && name[1] == '.')) {
        return false;
    }
    size_t dirLength = std::strlen(dir);
    size_t total = dirLength + 1 + length;
    if (total >= size || total >= PIPE_PATH_SIZE) {
        return false;
    }
    std::memcpy(out, dir, dirLength);
    out[dirLength] = '/';
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        out[dirLength + 1 + i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    out[total] = '\0';
    return true;
}

bool createPipeServer(const char* socketPath, PipeEnd* end) {
    sockaddr_un address;
    char lockPath[4096];
    if (!fillAddress(socketPath, &address) || !lockPathOf(socketPath, lockPath, sizeof lockPath)) {
        return false;
    }
    int lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        return false;
    }
    struct flock hold = wholeFileLock(F_WRLCK);
    if (fcntl(lock, F_OFD_SETLK, &hold) != 0) {
        close(lock);  // the name is in use
        return false;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool bound = false;
    if (wake >= 0 && listener >= 0) {
        // Whatever is left under the name belongs to an end that has gone: the
        // lock is ours.
        if (unlink(socketPath) == 0 || errno == ENOENT) {
            bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            // One client may wait in the queue; a later one finds it full and
            // waits as for a busy end.
            if (bound && listen(listener, 0) != 0) {
                unlink(socketPath);
                bound = false;
            }
        }
    }
    if (!bound) {
        if (listener >= 0) {
            close(listener);
        }
        if (wake >= 0) {
            close(wake);
        }
        close(lock);
        return false;
    }
    end->socket = listener;
    end->lock = lock;
    end->wake = wake;
    end->server = true;
    end->listening = true;
    std::memcpy(end->path, address.sun_path, sizeof end->path);
    return true;
}

bool preparePipeClient(const char* socketPath, PipeEnd* end) {
    sockaddr_un address;
    if (!fillAddress(socketPath, &address)) {
        return false;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return false;
    }
    end->wake = wake;
    end->server = false;
    std::memcpy(end->path, address.sun_path, sizeof end->path);
    return true;
}

bool pipePeerUid(int socket, uint32_t* uid) {
    ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return false;
    }
    *uid = credentials.uid;
    return true;
}

bool acceptPipeClient(PipeEnd* end) {
    if (!end->server || !end->listening) {
        return false;
    }
    for (;;) {
        if (!waitReady(end->socket, POLLIN, end->wake, -1)) {
            return false;
        }
        int client = accept4(end->socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return false;
        }
        uint32_t uid;
        if (pipePeerUid(client, &uid) && uid == geteuid()) {
            // The end serves this client alone: later clients find nobody
            // listening while the lock is held, and wait.
            close(end->socket);
            end->socket = client;
            end->listening = false;
            return true;
        }
        close(client);
    }
}

bool connectPipeClient(PipeEnd* end) {
    sockaddr_un address;
    if (end->server || end->socket >= 0 || !fillAddress(end->path, &address)) {
        return false;
    }
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return false;
        }
        int error = 0;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            uint32_t uid;
            if (pipePeerUid(fd, &uid) && uid == geteuid()) {
                end->socket = fd;
                return true;
            }
            close(fd);
            return false;
        }
        error = errno;
        close(fd);
        // A full queue, or a lock held without a listener: the server end is busy.
        bool busy = error == EAGAIN || (error == ECONNREFUSED && nameHeld(end->path));
        if (!busy && error != EINTR) {
            return false;
        }
        bool timedOut = false;
        if (!waitReady(-1, 0, end->wake, BUSY_RETRY_MS, &timedOut)) {
            return false;
        }
    }
}

int64_t readPipe(PipeEnd* end, void* buffer, uint32_t count) {
    if (end->socket < 0 || end->listening) {
        return -1;
    }
    for (;;) {
        ssize_t n = recv(end->socket, buffer, count, MSG_DONTWAIT);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            return -1;  // the peer has gone
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
            !waitReady(end->socket, POLLIN, end->wake, -1)) {
            return -1;
        }
    }
}

int64_t writePipe(PipeEnd* end, const void* bytes, uint32_t count) {
    if (end->socket < 0 || end->listening) {
        return -1;
    }
    const char* next = static_cast<const char*>(bytes);
    uint32_t left = count;
    while (left > 0) {
        ssize_t n = send(end->socket, next, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            next += n;
            left -= uint32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
            !waitReady(end->socket, POLLOUT, end->wake, -1)) {
            return -1;
        }
    }
    return count;
}

void wakePipe(PipeEnd* end) {
    if (end->wake >= 0) {
        uint64_t one = 1;
        // A full counter is readable already, so a failed write changes nothing.
        [[maybe_unused]] ssize_t n = write(end->wake, &one, sizeof one);
    }
}

void closePipe(PipeEnd* end) {
    if (end->server && end->lock >= 0) {
        unlink(end->path);
    }
    for (int* fd : {&end->socket, &end->lock, &end->wake}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    end->listening = false;
}

}  // namespace platform
