/*
 * Checks command-line splitting, child processes and their pipes against the running system, so it
 * needs the helper program named by TMV_CHILD_HELPER and a mounted /proc. Two tests go through
 * runHelper, which gives the child a pipe's write end, drains the read end and only then waits for
 * the exit code. The other child tests drive ChildProcess directly, to reach the states before,
 * during and after a child's life.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/watchdog.h"

namespace platform {
namespace {

const char* helper() {
    return TMV_CHILD_HELPER;
}

using Strings = std::vector<std::string>;

TEST(CommandLineTest, SplitsByTheWindowsRules) {
    // Backslashes are special only before a quote: each pair gives one, and an odd one left over
    // makes the quote literal. So 3 and a quote give \" in the argument, while 2 and a quote give
    // one backslash and open a quoted part, which keeps the blank in "b c".
    struct Case {
        const char* line;
        Strings expected;
    } cases[] = {
        {"", {}},
        {"prog", {"prog"}},
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"\"C:\\a b\\p.exe\" x", {"C:\\a b\\p.exe", "x"}},
        // The first token takes no escapes and ends at its closing quote.
        {"\"a\\\"b\" c", {"a\\", "b c"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},    // 3 backslashes and a quote
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},  // 2 backslashes and a quote
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},  // backslashes alone
        {"p \"\"", {"p", ""}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p a\"b\"c", {"p", "abc"}},
        {"p \"unclosed tail", {"p", "unclosed tail"}},
        {"p trailing   ", {"p", "trailing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(splitCommandLine(c.line, std::strlen(c.line)), c.expected);
    }
}

// Starts the helper with the arguments, its output into a pipe; the output up to
// its end.
std::string runHelper(const Strings& arguments, int32_t* exitCode,
                      const char* directory = nullptr) {
    int outRead, outWrite;
    EXPECT_TRUE(makeChildPipe(&outRead, &outWrite));
    ChildProcess child;
    SpawnRequest request;
    request.program = helper();
    request.arguments = arguments;
    request.output = outWrite;
    request.directory = directory;
    EXPECT_EQ(child.start(request), 0);
    // The child must hold the only write end, or the read loop below would never see the end of
    // the output.
    closeDescriptor(outWrite);
    std::string out;
    char buffer[4096];
    int64_t n;
    // Reading comes before the wait because a child that fills the pipe blocks until someone
    // reads, and would never end.
    while ((n = readDescriptor(outRead, buffer, sizeof buffer)) > 0) {
        out.append(buffer, size_t(n));
    }
    closeDescriptor(outRead);
    EXPECT_EQ(child.wait(-1), ChildProcess::WaitResult::ENDED);
    *exitCode = child.exitCode();
    return out;
}

TEST(ChildProcessTest, TheChildHoldsOnlyItsStandardStreams) {
    // Descriptors this process holds without close-on-exec must not reach it.
    int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    int32_t code = -1;
    // Standard input, not redirected while output is, is /dev/null.
    EXPECT_EQ(runHelper({"helper", "fds"}, &code), "fds 0 1 2 in=null\n");
    EXPECT_EQ(code, 0);
    close(inherited);
}

TEST(ChildProcessTest, RunsInItsDirectoryAndReportsItsExitCode) {
    int32_t code = -1;
    EXPECT_EQ(runHelper({"helper", "pwd"}, &code, "/"), "/");
    for (int32_t expected : {0, 1, 7, 128, 255}) {
        runHelper({"helper", "exit", std::to_string(expected)}, &code);
        EXPECT_EQ(code, expected);
    }
}

TEST(ChildProcessTest, AMissingProgramIsErrnoTwo) {
    ChildProcess child;
    SpawnRequest request;
    request.program = "/nonexistent/program";
    EXPECT_EQ(child.start(request), 2);
    EXPECT_FALSE(child.started());
    // A child that never started fails its wait instead of timing out.
    EXPECT_EQ(child.wait(0), ChildProcess::WaitResult::FAILED);
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_FALSE(child.terminate(1));
    char text[128];
    systemErrorText(2, text, sizeof text);
    EXPECT_STREQ(text, "No such file or directory");
}

TEST(ChildProcessTest, TerminateGivesItsCodeAndNeverReachesAnEndedChild) {
    testsupport::Watchdog watchdog("terminate");
    ChildProcess child;
    SpawnRequest request;
    request.program = helper();
    request.arguments = {"helper", "sleep", "60000"};
    ASSERT_EQ(child.start(request), 0);
    EXPECT_EQ(child.wait(0), ChildProcess::WaitResult::TIMED_OUT);
    EXPECT_EQ(child.exitCode(), CHILD_STILL_ACTIVE);
    EXPECT_TRUE(child.terminate(7));
    EXPECT_EQ(child.wait(-1), ChildProcess::WaitResult::ENDED);
    EXPECT_EQ(child.exitCode(), 7);
    // After the wait has collected the child, its pid may belong to another process, so terminate
    // must refuse and leave the code at 7.
    EXPECT_FALSE(child.terminate(9));
    EXPECT_EQ(child.exitCode(), 7);

    // Another signal n gives 128 + n.
    ChildProcess other;
    ASSERT_EQ(other.start(request), 0);
    ASSERT_EQ(kill(other.id(), SIGTERM), 0);
    EXPECT_EQ(other.wait(-1), ChildProcess::WaitResult::ENDED);
    // SIGTERM is 15, so the code is 143.
    EXPECT_EQ(other.exitCode(), 128 + SIGTERM);
}

bool isZombieOrGone(int32_t pid, bool* gone) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    *gone = !stat;
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // Reaped between the open and the read: the entry answers ESRCH.
        *gone = true;
    }
    // The name in parentheses may itself hold blanks and parentheses, so the last one is sought.
    // In "42 (a) b) Z 1" it is followed by a blank and then the state, hence the + 2.
    size_t close = text.rfind(')');
    return *gone || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
}

TEST(ChildProcessTest, AChildLeftRunningIsReapedWhenItEnds) {
    int32_t pid;
    {
        auto* child = new ChildProcess();
        SpawnRequest request;
        request.program = helper();
        request.arguments = {"helper", "sleep", "100"};
        ASSERT_EQ(child->start(request), 0);
        pid = child->id();
        delete child;
    }
    bool gone = false;
    // Polls for about 10 seconds at most. A zombie still has its /proc entry, so only gone ends
    // the loop early; the returned value is not used.
    for (int i = 0; i < 1000 && !gone; ++i) {
        isZombieOrGone(pid, &gone);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "child " << pid << " was not reaped";
}

TEST(ChildProcessTest, WritingToAReaderThatHasGoneFailsWithoutSigpipe) {
    int readEnd, writeEnd;
    ASSERT_TRUE(makeChildPipe(&readEnd, &writeEnd));
    EXPECT_EQ(fcntl(readEnd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(writeEnd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    closeDescriptor(readEnd);
    EXPECT_EQ(writeDescriptor(writeEnd, "x", 1), -1);
    sigset_t pending;
    sigpending(&pending);
    // Blocking SIGPIPE around the write would avoid the kill but could leave the signal pending on
    // this thread, so none may be left over.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    closeDescriptor(writeEnd);
}

}  // namespace
}  // namespace platform
