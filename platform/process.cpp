/*
 * Starts children with posix_spawn, follows them through pidfds and moves bytes over descriptors.
 * A ChildProcess is started once; after that wait, exitCode, terminate and the destructor collect
 * the status through reapIfEnded under the object's lock, and the result is kept because the
 * system hands it out a single time. A running child that outlives its object goes, with its
 * pidfd, to a process-wide reaper thread created on first need. splitCommandLine stands apart from
 * this and only produces strings.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/thread.h"

extern char** environ;

namespace platform {

namespace {

// Only space and tab separate tokens; a newline becomes part of one.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

int openPidfd(pid_t pid) {
    return int(syscall(SYS_pidfd_open, pid, 0));
}

// The exit code of a wait status: the status, the code our kill recorded, or
// 128 + the signal that ended it.
int32_t codeOfStatus(int status, bool killed, int32_t killCode) {
    // After terminate(7), a death by SIGKILL gives 7, but a child that managed to exit with 3
    // before the signal landed still gives 3. A death by signal 11 gives 139.
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        if (killed && WTERMSIG(status) == SIGKILL) {
            return killCode;
        }
        return 128 + WTERMSIG(status);
    }
    return 0;
}

// Children whose owner went while they ran: one thread waits on their pidfds and
// reaps each as it ends. It starts with the first such child and lives until the
// process ends.
struct Reaper {
    std::mutex lock;
    // Each child's pid, for waitpid, with its pidfd, for poll. The list owns the pidfd until the
    // child is reaped.
    std::vector<std::pair<pid_t, int>> children;
    // An eventfd written after a child is added, so that a poll already under way returns and the
    // list is read again.
    int wake = -1;
    bool started = false;
};

Reaper& reaper() {
    // Never destroyed: the thread uses it until the process ends.
    static Reaper* instance = new Reaper();
    return *instance;
}

void runReaper(void*) {
    Reaper& r = reaper();
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({r.wake, POLLIN, 0});
        {
            // The list is copied into fds and the lock released before poll, so reapLater can add
            // a child while the thread sleeps.
            std::lock_guard<std::mutex> guard(r.lock);
            for (const auto& child : r.children) {
                fds.push_back({child.second, POLLIN, 0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            // Reading resets the counter; otherwise the descriptor would stay readable and poll
            // would return at once on each pass.
            [[maybe_unused]] ssize_t n = read(r.wake, &count, sizeof count);
        }
        std::lock_guard<std::mutex> guard(r.lock);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            for (size_t j = 0; j < r.children.size(); ++j) {
                // Matched by pidfd, not by position: each erase shifts the entries behind it, so
                // an index into fds soon stops matching one into children.
                if (r.children[j].second != fds[i].fd) {
                    continue;
                }
                int status;
                // 0 means the child has not ended and stays listed. An error drops the entry as
                // well, since there is then nothing left to collect.
                if (waitpid(r.children[j].first, &status, WNOHANG) != 0) {
                    close(r.children[j].second);
                    r.children.erase(r.children.begin() + long(j));
                }
                break;
            }
        }
    }
}

// Hands a running child to the reaper; without a reaper thread the pidfd is
// closed and the child is reaped by nobody, which only costs a table entry.
void reapLater(pid_t pid, int pidfd) {
    Reaper& r = reaper();
    std::lock_guard<std::mutex> guard(r.lock);
    // Tested and set under the lock, so two owners going at once cannot start two threads. After a
    // failure started stays false and the next child tries again.
    if (!r.started) {
        r.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        r.started = r.wake >= 0 && startDetachedThread(&runReaper, nullptr);
        if (!r.started) {
            if (r.wake >= 0) {
                close(r.wake);
                r.wake = -1;
            }
            close(pidfd);
            return;
        }
    }
    r.children.emplace_back(pid, pidfd);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(r.wake, &one, sizeof one);
}

// Turns '\' into '/' and makes a relative path absolute against our directory,
// which the child's own directory must not change.
std::string programPath(const char* program) {
    std::string path(program);
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    // A relative "bin\tool" in "/home" becomes "/home/bin/tool". When the directory cannot be
    // read, the path stays relative.
    if (!path.empty() && path[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) != nullptr) {
            path = std::string(here) + "/" + path;
        }
    }
    return path;
}

}  // namespace

std::vector<std::string> splitCommandLine(const char* line, size_t length) {
    std::vector<std::string> out;
    size_t i = 0;
    // The first token: no escapes.
    std::string first;
    // The closing quote ends the first token even when text follows directly: for "a b"c the
    // tokens are a b and then c. A line that starts with a blank gives an empty first token.
    if (i < length && line[i] == '"') {
        ++i;
        while (i < length && line[i] != '"') {
            first += line[i++];
        }
        if (i < length) {
            ++i;
        }
    } else {
        while (i < length && !isBlank(line[i])) {
            first += line[i++];
        }
    }
    if (length == 0) {
        return out;
    }
    out.push_back(first);
    for (;;) {
        while (i < length && isBlank(line[i])) {
            ++i;
        }
        if (i >= length) {
            return out;
        }
        std::string token;
        bool quoted = false;
        // Blanks end the token only outside quotes, and an unclosed quote runs to the end of the
        // line. A bare pair of quotes opens and closes at once and gives an empty argument.
        while (i < length && (quoted || !isBlank(line[i]))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < length && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < length && line[i] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote. With
                    // two, one backslash is added and the quote is left in place, so that the next
                    // pass toggles quoting.
                    token.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        token += '"';
                        ++i;
                    }
                } else {
                    token.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                // The doubled quote adds one character and leaves quoting on, so following blanks
                // still belong to the token.
                if (quoted && i + 1 < length && line[i + 1] == '"') {
                    token += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                token += line[i++];
            }
        }
        out.push_back(token);
    }
}

bool makeChildPipe(int* readEnd, int* writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    *readEnd = fds[0];
    *writeEnd = fds[1];
    return true;
}

void closeDescriptor(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

int64_t readDescriptor(int fd, void* buffer, uint32_t count) {
    if (fd < 0) {
        return -1;
    }
    for (;;) {
        // A short read is returned as it is; only an interrupted call is repeated.
        ssize_t n = read(fd, buffer, count);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int64_t writeDescriptor(int fd, const void* bytes, uint32_t count) {
    if (fd < 0) {
        return -1;
    }
    // SIGPIPE is held back on this thread while writing; one raised by our write
    // is taken off again before the mask is restored.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    // A SIGPIPE that was pending before our write is not ours to remove, so the clean-up below is
    // skipped for it.
    bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const char* next = static_cast<const char*>(bytes);
    uint32_t left = count;
    int64_t result = count;
    while (left > 0) {
        ssize_t n = write(fd, next, left);
        if (n > 0) {
            next += n;
            left -= uint32_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno == EPIPE && !pendingBefore) {
                // The zero timeout makes this a test: it takes the pending signal or returns at
                // once instead of blocking.
                timespec none = {0, 0};
                while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
                }
            }
            // Bytes written before the failure are not reported; the caller learns only that the
            // whole count did not go out.
            result = -1;
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!reaped_ && !reapIfEnded()) {
        if (pidfd_ >= 0) {
            reapLater(pid_, pidfd_);
            // The reaper owns the pidfd from here on, so it is cleared to keep the close below
            // from closing it a second time.
            pidfd_ = -1;
        }
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

int32_t ChildProcess::start(const SpawnRequest& request) {
    // An object stands for one child at most. A failed start leaves pid_ at 0, so start may then
    // be called again.
    if (request.program == nullptr || pid_ > 0) {
        return EINVAL;
    }
    std::string program = programPath(request.program);
    std::string directory = request.directory != nullptr ? request.directory : "";
    for (char& c : directory) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::vector<std::string> arguments = request.arguments;
    if (arguments.empty()) {
        arguments.push_back(request.program);
    }
    std::vector<char*> argv;
    // argv points into these strings, so the vector must neither change nor go away before
    // posix_spawn returns.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    int streams[3] = {request.input, request.output, request.error};
    // With only output given, the child reads from /dev/null, writes to our descriptor and sends
    // its errors to /dev/null.
    if (streams[0] >= 0 || streams[1] >= 0 || streams[2] >= 0) {
        for (int i = 0; i < 3; ++i) {
            if (streams[i] >= 0) {
                posix_spawn_file_actions_adddup2(&actions, streams[i], i);
            } else {
                posix_spawn_file_actions_addopen(&actions, i, "/dev/null",
                                                 i == 0 ? O_RDONLY : O_WRONLY, 0);
            }
        }
    }
    // Close-on-exec does not reach descriptors that we inherited or that a
    // library opened without it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // File actions run in the order they were added: the streams are duplicated before closefrom
    // closes their sources, and the directory changes last.
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child would otherwise inherit this thread's blocked signals and the process's ignored
    // ones, such as a SIGPIPE blocked during a write.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number itself. It does not search PATH, which is why
    // programPath has settled the location.
    int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return error;
    }
    pid_ = pid;
    pidfd_ = openPidfd(pid);
    return 0;
}

bool ChildProcess::reapIfEnded() {
    if (reaped_) {
        return true;
    }
    int status = 0;
    // WNOHANG keeps this from blocking while the lock is held; 0 means still running and leaves
    // the state as it was.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reaped_ = true;
        exitCode_ = codeOfStatus(status, killed_, killCode_);
    } else if (done < 0 && errno == ECHILD) {
        // Someone else reaped it; its status is lost.
        reaped_ = true;
        exitCode_ = killed_ ? killCode_ : 0;
    }
    return reaped_;
}

ChildProcess::WaitResult ChildProcess::wait(int32_t ms) {
    if (pid_ <= 0) {
        return WaitResult::FAILED;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (reapIfEnded()) {
            return WaitResult::ENDED;
        }
    }
    // Without a pidfd there is nothing to poll, so a child that is still running counts as a
    // failure here, not as a time-out.
    if (pidfd_ < 0) {
        return WaitResult::FAILED;
    }
    pollfd fd = {pidfd_, POLLIN, 0};
    int n;
    do {
        // Polled without the lock, so another thread can call terminate or exitCode during a long
        // wait. An interrupted poll starts again with the full ms.
        n = poll(&fd, 1, ms < 0 ? -1 : ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return WaitResult::FAILED;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Tested again even after a time-out, since the child may have ended in between or another
    // thread may have reaped it.
    if (reapIfEnded()) {
        return WaitResult::ENDED;
    }
    return n == 0 ? WaitResult::TIMED_OUT : WaitResult::FAILED;
}

int32_t ChildProcess::exitCode() {
    if (pid_ <= 0) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Reaps first, so a caller that never waits still sees the code change once the child has
    // ended.
    reapIfEnded();
    return exitCode_;
}

bool ChildProcess::terminate(int32_t code) {
    if (pid_ <= 0 || pidfd_ < 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A second call is refused while the first kill takes effect, so the first code is the one
    // kept.
    if (reapIfEnded() || killed_) {
        return false;
    }
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
        return false;
    }
    // Set under the same lock as the send, so a reap on another thread cannot see the SIGKILL
    // without the recorded code.
    killed_ = true;
    killCode_ = code;
    return true;
}

void systemErrorText(int32_t code, char* out, size_t size) {
    if (size == 0) {
        return;
    }
    char buffer[256];
    // This form of strerror_r returns the text's address, which need not be buffer, so only the
    // returned pointer is used.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    size_t length = std::strlen(text);
    if (length >= size) {
        length = size - 1;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace platform
