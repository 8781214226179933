#pragma once
// Named pipes over Unix stream sockets. Every pipe of the user lives in one
// private directory: $XDG_RUNTIME_DIR/qopipe/ when the variable is set, else
// /tmp/qopipe-UID/, made with mode 0700 and checked before each use (a directory,
// not a link, owned by us, mode 0700). A name is one file in it, ASCII letters
// folded to lower case; names holding '/' or a zero byte, ".", ".." and names too
// long for a socket address are refused.
//
// A server end is a listening socket bound to the name plus a lock on the name's
// lock file (in the subdirectory ".locks"), held for the end's whole life: the
// lock says the name is in use, so a second server of the name, in this process
// or another, is refused, and a socket file whose lock nobody holds is stale and
// replaced. A server end serves one client: once it has accepted a client of our
// uid it stops listening, and later clients wait while the lock is held.
//
// Every descriptor is close-on-exec; no call raises SIGPIPE. Every blocking call
// also waits on the end's wake descriptor, so wakePipe makes a blocked call (and
// every later one) fail.

#include <cstddef>
#include <cstdint>

namespace platform {

struct PipeEnd {
    int socket = -1;  // the listener until a client is accepted, then the stream
    int lock = -1;    // a server end's lock on its name
    int wake = -1;    // made readable by wakePipe
    bool server = false;
    bool listening = false;
    char path[108] = {};  // the socket file's path
};

// The size of a socket address's path, its NUL included.
constexpr size_t PIPE_PATH_SIZE = sizeof(PipeEnd::path);

// The pipe directory's path into out (NUL-terminated), made when missing; false
// when it cannot be made or fails checkPrivateDirectory.
bool pipeDirectory(char* out, size_t size);

// True when path is a directory, not a symbolic link, owned by this process's
// effective uid and of mode 0700 exactly.
bool checkPrivateDirectory(const char* path);

// The socket path of the name (length bytes) in directory dir into out; false for
// a refused name or a path longer than a socket address holds.
bool pipeSocketPath(const char* dir, const char* name, size_t length, char* out, size_t size);

// A server end listening at a socket path made by pipeSocketPath; false (end
// untouched) when the name is in use, a stale file cannot be replaced, or the
// system refuses.
bool createPipeServer(const char* socketPath, PipeEnd* end);

// An end that only names the socket path (a client end not yet connected); false
// when no wake descriptor can be had.
bool preparePipeClient(const char* socketPath, PipeEnd* end);

// Server: waits for a client whose uid is ours (others are turned away) and stops
// listening; false when woken or on failure.
bool acceptPipeClient(PipeEnd* end);

// Client: connects to the named socket, checking the server's uid. False at once
// when nothing of the name exists or no server holds it; waits while the server
// end is busy with another client; false when woken.
bool connectPipeClient(PipeEnd* end);

// The bytes read (at least 1), or -1 at the end of the stream, on failure, or
// when woken. Waits until something arrives.
int64_t readPipe(PipeEnd* end, void* buffer, uint32_t count);

// Writes all count bytes: count, or -1 when the peer has gone, on failure or when
// woken before everything was written.
int64_t writePipe(PipeEnd* end, const void* bytes, uint32_t count);

// Makes every blocked and later call on the end fail.
void wakePipe(PipeEnd* end);

// Closes every descriptor; a server end removes its socket file first, while it
// still holds the name.
void closePipe(PipeEnd* end);

// The uid of the peer of a connected Unix socket descriptor; false when it cannot
// be read.
bool pipePeerUid(int socket, uint32_t* uid);

}  // namespace platform
