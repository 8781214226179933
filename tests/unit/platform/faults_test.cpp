// Native faults: the code of each signal, the first texts by code, the crash
// file's name, and whole faults in forked children (the handler is installed
// only there, so the suite's own process keeps its default fault handling).

#include "platform/faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/thread.h"

// A store to address 0 as the function's first instruction.
asm(R"(
    .text
    .globl tmvTestWriteNull
    .type tmvTestWriteNull, @function
tmvTestWriteNull:
    movq $0, 0
    ret
    .size tmvTestWriteNull, .-tmvTestWriteNull
)");
// Written in assembly so that no prologue comes before the store: the faulting instruction's
// address is then the function's own address, which the tests compare with the reported one.
extern "C" void tmvTestWriteNull();

namespace {

TEST(FaultCodes, BySignalAndSignalCode) {
    // The guard range includes its low end and excludes its high end. A SIGSEGV at 0x7FFF is
    // therefore a stack overflow, 0xC00000FD, while one at 0x8000 is an ordinary bad access,
    // 0xC0000005. Inside the range the signal's own code makes no difference.
    constexpr uint64_t GUARD_LOW = 0x7000, GUARD_HIGH = 0x8000;
    struct Case {
        int signal;
        int code;
        uint64_t address;
        uint32_t expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0xC0000005u},
        {SIGSEGV, SEGV_ACCERR, GUARD_LOW, 0xC00000FDu},
        {SIGSEGV, SEGV_MAPERR, GUARD_HIGH - 1, 0xC00000FDu},
        {SIGSEGV, SEGV_MAPERR, GUARD_HIGH, 0xC0000005u},
        {SIGBUS, BUS_ADRALN, 0, 0x80000002u},
        {SIGBUS, BUS_OBJERR, 0, 0xC0000006u},
        {SIGFPE, FPE_INTDIV, 0, 0xC0000094u},
        {SIGFPE, FPE_INTOVF, 0, 0xC0000095u},
        {SIGFPE, FPE_FLTDIV, 0, 0xC000008Eu},
        {SIGFPE, FPE_FLTOVF, 0, 0xC0000091u},
        {SIGFPE, FPE_FLTUND, 0, 0xC0000093u},
        {SIGFPE, FPE_FLTRES, 0, 0xC000008Fu},
        {SIGFPE, FPE_FLTINV, 0, 0xC0000090u},
        {SIGFPE, FPE_FLTSUB, 0, 0xC000008Cu},
        {SIGILL, ILL_ILLOPC, 0, 0xC000001Du},
        {SIGILL, ILL_PRVOPC, 0, 0xC0000096u},
        {SIGINT, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::faultCodeOf(c.signal, c.code, c.address, GUARD_LOW, GUARD_HIGH),
                  c.expected)
            << c.signal << "/" << c.code << " at " << c.address;
    }
}

// Pins which of three texts each code gets, or null for a code without one. The grouping is
// coarse: 0xC0000095, the code for an integer overflow, shares the stack overflow text, and a
// misaligned access, 0x80000002, shares the division text.
TEST(FaultCodes, FirstTextByCode) {
    const char* illegal = "Exception IllegalArgumentException at 0x";
    const char* divide = "Exception DivByZeroException at 0x";
    const char* overflow = "Exception StackOverflowException at 0x";
    struct Case {
        uint32_t code;
        const char* expected;
    } cases[] = {
        {0xC0000005u, illegal},  {0x80000002u, divide},   {0xC000008Cu, divide},
        {0xC000008Du, divide},   {0xC000008Eu, divide},   {0xC0000006u, divide},
        {0xC000001Du, divide},   {0xC000008Fu, divide},   {0xC0000090u, divide},
        {0xC0000091u, divide},   {0xC0000092u, divide},   {0xC0000093u, divide},
        {0xC0000094u, divide},   {0xC0000025u, overflow}, {0xC0000026u, overflow},
        {0xC0000095u, overflow}, {0xC0000096u, overflow}, {0xC00000FDu, overflow},
        {0xC0000097u, nullptr},  {0x80000003u, nullptr},  {0, nullptr},
    };
    for (const Case& c : cases) {
        const char* text = platform::faultFirstText(c.code);
        if (c.expected == nullptr) {
            EXPECT_EQ(text, nullptr) << std::hex << c.code;
        } else {
            ASSERT_NE(text, nullptr) << std::hex << c.code;
            EXPECT_STREQ(text, c.expected) << std::hex << c.code;
        }
    }
}

TEST(CrashFileName, DirectoryPrefixHexMillisAndSuffix) {
    struct Case {
        const char* directory;
        uint64_t millis;
        // Counts the terminating nul: "/a/minidump-10.dmp" has 18 characters, so 19 fits and 18
        // does not.
        uint64_t size;
        const char* expected;  // null: does not fit
    } cases[] = {
        {"/a/b/", 0, 64, "/a/b/minidump-0.dmp"},
        {"/a/b/", 0x18c5a3b2f0aull, 64, "/a/b/minidump-18c5a3b2f0a.dmp"},
        {"/", 0xffffffffffffffffull, 64, "/minidump-ffffffffffffffff.dmp"},
        {"/a/", 0x10, 19, "/a/minidump-10.dmp"},
        {"/a/", 0x10, 18, nullptr},
    };
    for (const Case& c : cases) {
        char out[64];
        bool made = platform::crashFileName(c.directory, c.millis, out, c.size);
        EXPECT_EQ(made, c.expected != nullptr) << c.directory << " " << c.size;
        if (made && c.expected != nullptr) {
            EXPECT_STREQ(out, c.expected);
        }
    }
}

// A forked child's end: its exit status and what it wrote on both streams.
struct ChildEnd {
    // The raw value from waitpid, to be taken apart with WIFEXITED, WIFSIGNALED and their
    // companions.
    int status = 0;
    std::string out;
    std::string err;
};

// Reads until the end of the stream and then closes the descriptor. The end comes only when no
// process holds the write end any more.
std::string drain(int fd) {
    std::string text;
    char chunk[256];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Runs the body in a forked child with both output streams sent into pipes, then collects the text
// and the exit status. Standard output is read to its end before standard error, so a body must
// write no more to standard error than a pipe can hold.
ChildEnd runChild(void (*body)(const char* directory), const char* directory) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        body(directory);
        // Leaves without exit handlers or a flush of stdio buffers copied from the parent, so the
        // child does not act as a second test process.
        _exit(0);
    }
    // The parent's copies of the write ends must go first, or drain would wait for an end that
    // never comes.
    close(out[1]);
    close(err[1]);
    ChildEnd end;
    end.out = drain(out[0]);
    end.err = drain(err[0]);
    // Waits only after both pipes are drained, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &end.status, 0);
    return end;
}

class FaultChild : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tmv-faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The slash is needed because the crash file's name is appended directly to the directory.
        folder = std::string(pattern) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Lists every entry without filtering, so a stray file of another name also upsets the
    // expected counts.
    std::vector<std::string> crashFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string folder;
};

// The handlers get a pointer to one of these flags: with 0 they report a fault, with 1 they write
// nothing.
std::atomic<uint32_t> quietOff{0};
std::atomic<uint32_t> quietOn{1};

void writeNull(void*) {
    tmvTestWriteNull();
}

// The first fault jumps back to the recovery point with its code and address;
// the second, with the point used, takes the closing path and exit code 1.
void faultTwice(const char* directory) {
    platform::installFaultHandlers(&quietOff, "closing\n", "message\n", directory);
    platform::FaultInfo fault;
    // True means the function returned without a fault, which is a failure here. Exit codes 10 to
    // 13 each name the step that went wrong, and none of them is the 1 of the closing path.
    if (platform::runWithFaultRecovery(&writeNull, nullptr, &fault)) {
        _exit(10);
    }
    if (fault.code != 0xC0000005u) {
        _exit(11);
    }
    if (fault.address != reinterpret_cast<uint64_t>(&tmvTestWriteNull)) {
        _exit(12);
    }
    usleep(2000);  // the second crash file gets a later name
    tmvTestWriteNull();
    // Reached only if the fault were to return to its caller.
    _exit(13);
}

TEST_F(FaultChild, RecoveryPointIsUsedOnceThenTheClosingPath) {
    ChildEnd end = runChild(&faultTwice, folder.c_str());
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 1);
    char expected[128];
    snprintf(expected, sizeof(expected), "Exception IllegalArgumentException at 0x%lx\nclosing\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&tmvTestWriteNull)));
    // Two faults happened, yet the exception line appears once, followed by the closing text.
    EXPECT_EQ(end.out, expected);
    EXPECT_EQ(end.err, "message\n");
    std::vector<std::string> names = crashFiles();
    // One file for each fault, so the recovered one leaves its file too.
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        struct stat info {};
        ASSERT_EQ(lstat((folder + name).c_str(), &info), 0);
        // Readable and writable by the owner alone; lstat looks at the entry itself and would not
        // follow a link.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(name.rfind("minidump-", 0), 0u) << name;
    }
}

void faultQuietly(const char* directory) {
    platform::installFaultHandlers(&quietOn, "closing\n", "message\n", directory);
    tmvTestWriteNull();
    _exit(13);
}

TEST_F(FaultChild, NothingIsWrittenOnceQuiet) {
    ChildEnd end = runChild(&faultQuietly, folder.c_str());
    // The child must die of the signal itself, not leave with an exit code as on the closing path.
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "");
    EXPECT_TRUE(crashFiles().empty());
}

// Uses up the stack. The volatile array makes each level take at least 512 bytes, and reading it
// after the call keeps the compiler from turning the recursion into a loop. The test on depth
// gives the recursion a formal end that the stack never lasts long enough to reach.
int64_t recurse(int64_t depth) {
    if (depth == INT64_MAX) {
        return 0;
    }
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

void overflow(void*) {
    recurse(0);
}

// Carries the code from the faulting thread to the child's main thread; it stays 0 if no fault was
// caught.
std::atomic<uint32_t> threadFaultCode{0};

void overflowUnderRecovery(void*) {
    platform::FaultInfo fault;
    if (!platform::runWithFaultRecovery(&overflow, nullptr, &fault)) {
        threadFaultCode.store(fault.code);
    }
}

// A runtime thread has its alternate stack, so its overflow is caught and told.
void overflowOnThread(const char* directory) {
    platform::installFaultHandlers(&quietOff, "closing\n", "message\n", directory);
    platform::Thread thread;
    uint32_t id = 0;
    if (!platform::startThread(&overflowUnderRecovery, nullptr, &thread, &id)) {
        _exit(10);
    }
    // The join must come before the load, so that the thread has stored its result.
    platform::joinThread(thread);
    _exit(threadFaultCode.load() == 0xC00000FDu ? 0 : 11);
}

TEST_F(FaultChild, StackOverflowOnARuntimeThread) {
    ChildEnd end = runChild(&overflowOnThread, folder.c_str());
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status << end.out << end.err;
    EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.out << end.err;
    // A fault that was recovered from still leaves its crash file.
    EXPECT_EQ(crashFiles().size(), 1u);
}

}  // namespace
