#pragma once
// The byte streams a debugger connection runs over, and the sources that hand
// out one connection after another. The agent's reader, its writer and its stop
// meet at a transport: the reader calls read on the connection task, the writer
// calls write from its own task, and the stop calls wake from the main thread, so
// that a read blocked in the system returns. Only the agent closes a transport,
// under its drain lock, after the reader has left it; a descriptor that the
// system could hand out again is therefore never written or woken once closed.

#include <cstdint>

namespace debugger {

class DebugTransport {
public:
    virtual ~DebugTransport() = default;
    // Up to n bytes into the buffer: the count, 0 at the end of the stream, -1 on
    // an error.
    virtual int64_t read(uint8_t* buffer, uint64_t n) = 0;
    // Writes all n bytes unless the stream fails: n, or -1.
    virtual int64_t write(const uint8_t* bytes, uint64_t n) = 0;
    // Makes a blocked read (and every later one) return 0 or -1.
    virtual void wake() = 0;
    // Gives the stream back; nothing is called on it afterwards but the destructor.
    virtual void close() = 0;
};

// What ConnectionSource::next found.
enum class SourceResult : int32_t {
    CONNECTED,      // a transport was handed out
    ENDED,          // none came and none will come (pipes missing, stopped)
    LISTEN_FAILED,  // the TCP port could not be listened on
};

// Where the connections of one connection task come from: TCP accepts, pipe
// pairs that the debugger makes, or, in tests, streams made in memory.
class ConnectionSource {
public:
    virtual ~ConnectionSource() = default;
    // Waits for the next debugger; a transport (CONNECTED) or null with the reason.
    virtual DebugTransport* next(SourceResult& result) = 0;
    // Makes a next that waits return ENDED, now and afterwards.
    virtual void wake() = 0;
    // The name shown when a debug start cannot go on (the pipe or the port).
    virtual const char* name() const = 0;
};

}  // namespace debugger
