#pragma once
// Child processes without a shell: posix_spawn with the arguments split as the
// Windows command line would be, anonymous pipes for the standard streams, and a
// pidfd for waiting and terminating, so that no signal can reach a process that
// reuses an ended child's id. Every descriptor made here is close-on-exec; the
// child keeps only its three standard streams.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The still-active exit code, reported until a child has been reaped.
constexpr int32_t CHILD_STILL_ACTIVE = 259;

// Splits a command line by the Windows rules: the first token ends at the next
// blank, or is everything between a leading quote and the next one (no escapes);
// later tokens take 2n backslashes before a quote as n and toggle quoting, 2n+1
// backslashes and a quote as n and a literal quote, backslashes elsewhere as they
// are, and "" inside quotes as one quote.
std::vector<std::string> splitCommandLine(const char* line, size_t length);

// An anonymous pipe, both ends close-on-exec; false when the system refuses.
bool makeChildPipe(int* readEnd, int* writeEnd);
void closeDescriptor(int fd);

// Reads at most count bytes: the count, 0 at the end of the stream, -1 on failure.
int64_t readDescriptor(int fd, void* buffer, uint32_t count);
// Writes all count bytes: count, or -1 when the reader has gone (without
// SIGPIPE) or the system refuses.
int64_t writeDescriptor(int fd, const void* bytes, uint32_t count);

// What to start. A stream descriptor of -1 is not redirected: when any stream is
// redirected the others are /dev/null, else the child shares all three of ours.
struct SpawnRequest {
    const char* program = nullptr;    // '\' taken as '/'; relative to our directory
    const char* directory = nullptr;  // the child's directory; null or empty: ours
    std::vector<std::string> arguments;
    int input = -1;
    int output = -1;
    int error = -1;
};

// One started child. Its exit code is CHILD_STILL_ACTIVE until it has been
// reaped; then its exit status, the code given to terminate when that ended it,
// or 128 + n when signal n did.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is handed to the reaper, so none is left a zombie.
    ~ChildProcess();

    // 0 when the child runs, else the errno value of the failure (2 for a missing
    // program).
    int32_t start(const SpawnRequest& request);

    bool started() const { return pid_ > 0; }
    int32_t id() const { return pid_; }

    enum class WaitResult { ENDED, TIMED_OUT, FAILED };
    // Waits up to ms milliseconds (-1 without a limit, 0 only tests).
    WaitResult wait(int32_t ms);
    int32_t exitCode();
    // Kills the child, recording code as its exit code; false when it had ended
    // already or the system refused.
    bool terminate(int32_t code);

private:
    // Reaps the child if it has ended; the lock is held.
    bool reapIfEnded();

    int32_t pid_ = 0;
    int pidfd_ = -1;
    std::mutex lock_;
    bool reaped_ = false;
    bool killed_ = false;
    int32_t killCode_ = 0;
    int32_t exitCode_ = CHILD_STILL_ACTIVE;
};

// The system's text for an errno value into out, NUL-terminated.
void systemErrorText(int32_t code, char* out, size_t size);

}  // namespace platform
