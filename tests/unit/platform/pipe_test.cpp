/*
 * Tests a two-way byte channel between processes of one user, carried by Unix domain sockets in a
 * private directory. A server end is created on a path and accepts, while a client end is prepared
 * on the same path and then connects; both ends then read and write until one closes. The fixture
 * points XDG_RUNTIME_DIR at a fresh directory, so socket files stay apart from those of the real
 * session. Calls that may block run on a second thread, which is joined before its result is
 * relied on, and some tests fork a child to act as another user.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/watchdog.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The uid that usually belongs to nobody. Here it also serves as a gid, and it stands for any user
// other than the one running the tests.
constexpr uid_t NOBODY = 65534;

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tmv-pipe-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        root_ = buffer.data();
        // Must come before pipeDirectory, which derives its result from this variable.
        setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        ASSERT_TRUE(pipeDirectory(dir_, sizeof dir_));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string pathOf(const char* name) {
        char path[PIPE_PATH_SIZE];
        // The length travels separately because a name may contain a zero byte, as a later test
        // tries. EXPECT is used since ASSERT cannot return from a function with a result.
        EXPECT_TRUE(pipeSocketPath(dir_, name, std::strlen(name), path, sizeof path));
        return path;
    }
    // A server end and a client end of the name, connected.
    void connectPair(const char* name, PipeEnd* server, PipeEnd* client) {
        std::string path = pathOf(name);
        ASSERT_TRUE(createPipeServer(path.c_str(), server));
        ASSERT_TRUE(preparePipeClient(path.c_str(), client));
        // Accepting blocks until a client arrives, so it gets its own thread while this one
        // connects. The thread starts after the ASSERT lines, because an early return past a
        // joinable thread would end the program.
        std::thread accepting([&] { EXPECT_TRUE(acceptPipeClient(server)); });
        EXPECT_TRUE(connectPipeClient(client));
        accepting.join();
    }

    std::string root_;
    char dir_[PIPE_PATH_SIZE];
};

TEST_F(PipeTest, DirectoryIsMadePrivateAndCheckedBeforeUse) {
    EXPECT_EQ(std::string(dir_), root_ + "/qopipe");
    struct stat status;
    // lstat looks at the entry itself, where stat would follow a link.
    ASSERT_EQ(lstat(dir_, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    std::string target = root_ + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // A row holds a function that damages a good directory in one way. The lambdas capture
    // nothing, as they must to convert to plain function pointers.
    struct Case {
        const char* what;
        void (*spoil)(const std::string& dir, const std::string& target);
        bool rootOnly;
    } cases[] = {
        {"wrong mode", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0755); },
         false},
        {"group bits", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0770); },
         false},
        {"a link",
         [](const std::string& d, const std::string& t) {
             fs::remove_all(d);
             ASSERT_EQ(symlink(t.c_str(), d.c_str()), 0);
         },
         false},
        {"a file",
         [](const std::string& d, const std::string&) {
             fs::remove_all(d);
             fclose(fopen(d.c_str(), "w"));
         },
         false},
        {"other owner",
         [](const std::string& d, const std::string&) {
             ASSERT_EQ(chown(d.c_str(), NOBODY, NOBODY), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a directory to another user needs root, so the row is passed over otherwise.
        if (c.rootOnly && geteuid() != 0) {
            continue;
        }
        std::string dir = root_ + "/qopipe";
        std::error_code ec;
        fs::remove_all(dir, ec);
        char made[PIPE_PATH_SIZE];
        // A sound directory is made first, so the refusals below can only come from the damage
        // done by spoil.
        ASSERT_TRUE(pipeDirectory(made, sizeof made));
        c.spoil(dir, target);
        EXPECT_FALSE(checkPrivateDirectory(dir.c_str()));
        // An unsuitable directory that already exists is refused, not repaired.
        EXPECT_FALSE(pipeDirectory(made, sizeof made));
        // This removes the link itself and leaves its target for the rest of the test.
        fs::remove(dir, ec);
    }
}

TEST_F(PipeTest, NamesAreFoldedOrRefused) {
    // Upper case is folded to lower. "." and ".." are refused as directory entries, while "..." is
    // an ordinary name. The name with a zero byte needs its explicit length, or it would shrink to
    // "a". 120 characters alone exceed the 108 bytes that a Linux socket address has for a path.
    struct Case {
        std::string name;
        const char* path;  // after the directory, null when refused
    } cases[] = {
        {"Alpha_Pipe", "alpha_pipe"},
        {"x.y", "x.y"},
        {"...", "..."},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"a/b", nullptr},
        {std::string("a\0b", 3), nullptr},
        {std::string(120, 'n'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char path[PIPE_PATH_SIZE];
        bool made = pipeSocketPath(dir_, c.name.data(), c.name.size(), path, sizeof path);
        ASSERT_EQ(made, c.path != nullptr);
        if (made) {
            EXPECT_EQ(std::string(path), std::string(dir_) + "/" + c.path);
        }
    }
}

TEST_F(PipeTest, BytesPassBothWaysAndTheEndOfTheStreamIsAFailure) {
    testsupport::Watchdog watchdog("pipe transfer");
    PipeEnd server, client;
    connectPair("both", &server, &client);
    EXPECT_EQ(writePipe(&client, "ping", 4), 4);
    char buffer[16] = {};
    // The read returns with the 4 bytes at hand and does not wait to fill all 16.
    EXPECT_EQ(readPipe(&server, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(writePipe(&server, "pong!", 5), 5);
    EXPECT_EQ(readPipe(&client, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");

    // A megabyte goes through in one write while the other side reads.
    std::vector<char> big(1 << 20, 'z');
    // A megabyte is normally more than the socket buffers hold, so the write would block without a
    // reader running beside it. At 65536 bytes a read at most, the loop needs 16 rounds or more.
    std::thread reader([&] {
        std::vector<char> in(1 << 16);
        size_t total = 0;
        while (total < big.size()) {
            int64_t n = readPipe(&server, in.data(), uint32_t(in.size()));
            // Leaves the thread on failure; a -1 added to the unsigned total would wrap it around.
            ASSERT_GT(n, 0);
            total += size_t(n);
        }
    });
    EXPECT_EQ(writePipe(&client, big.data(), uint32_t(big.size())), int64_t(big.size()));
    reader.join();

    closePipe(&client);
    // A closed peer gives -1 here, not the 0 that a plain socket read returns.
    EXPECT_EQ(readPipe(&server, buffer, sizeof buffer), -1);
    // Writing to a peer that has gone fails; no SIGPIPE ends the test program.
    EXPECT_EQ(writePipe(&server, "late", 4), -1);
    closePipe(&server);
}

TEST_F(PipeTest, ANameInUseIsRefusedAndAStaleFileReplaced) {
    std::string path = pathOf("held");
    PipeEnd first, second;
    ASSERT_TRUE(createPipeServer(path.c_str(), &first));
    // The refused attempt must leave the first server alone and its own end without a socket.
    EXPECT_FALSE(createPipeServer(path.c_str(), &second));
    EXPECT_EQ(second.socket, -1);
    closePipe(&first);
    // Closing the server end also removes its socket file.
    EXPECT_FALSE(fs::exists(path));

    // A socket file left by an end that went without closing: nobody holds it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound socket does not unlink its path, so the file stays behind with nobody
    // listening.
    close(stale);
    ASSERT_TRUE(fs::exists(path));
    PipeEnd client;
    ASSERT_TRUE(preparePipeClient(path.c_str(), &client));
    EXPECT_FALSE(connectPipeClient(&client));  // at once: no server holds the name
    // The same path can be served again without deleting the leftover file by hand.
    ASSERT_TRUE(createPipeServer(path.c_str(), &second));
    closePipe(&second);
    closePipe(&client);
}

TEST_F(PipeTest, AClientOfAMissingNameFailsAtOnce) {
    PipeEnd client;
    // Preparing succeeds without any server; the absence shows when connecting.
    ASSERT_TRUE(preparePipeClient(pathOf("nobody-here").c_str(), &client));
    EXPECT_FALSE(connectPipeClient(&client));
    closePipe(&client);
}

TEST_F(PipeTest, ALaterClientWaitsWhileTheServerIsBusyAndFailsWhenItCloses) {
    testsupport::Watchdog watchdog("busy server");
    PipeEnd server, first;
    connectPair("busy", &server, &first);
    PipeEnd later;
    ASSERT_TRUE(preparePipeClient(pathOf("busy").c_str(), &later));
    // -1 means still waiting, 1 connected and 0 failed. It is atomic because this thread reads it
    // while the other may store.
    std::atomic<int> outcome{-1};
    std::thread waiting([&] { outcome = connectPipeClient(&later) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(outcome.load(), -1);  // not before the server end closes
    // The waiting client is released by this close and must report failure, since its conversation
    // was never accepted.
    closePipe(&server);
    waiting.join();
    EXPECT_EQ(outcome.load(), 0);
    closePipe(&first);
    closePipe(&later);
}

TEST_F(PipeTest, WakeEndsEveryBlockedCall) {
    testsupport::Watchdog watchdog("wake");
    // The blocked functions return true if the call they wait in succeeded, so a woken call gives
    // false. The read row first connects the pair itself, because reading needs an accepted
    // client.
    struct Case {
        const char* what;
        bool (*blocked)(PipeEnd* server, PipeEnd* client);
    } cases[] = {
        {"accept", [](PipeEnd* server, PipeEnd*) { return acceptPipeClient(server); }},
        {"read",
         [](PipeEnd* server, PipeEnd* client) {
             std::thread accepting([&] { acceptPipeClient(server); });
             connectPipeClient(client);
             accepting.join();
             char byte;
             return readPipe(server, &byte, 1) >= 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = pathOf(c.what);
        PipeEnd server, client;
        ASSERT_TRUE(createPipeServer(path.c_str(), &server));
        ASSERT_TRUE(preparePipeClient(path.c_str(), &client));
        std::atomic<int> outcome{-1};
        std::thread blocked([&] { outcome = c.blocked(&server, &client) ? 1 : 0; });
        // Gives the thread time to reach the blocking call, so that the wake meets a call in
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wakePipe(&server);
        blocked.join();
        EXPECT_EQ(outcome.load(), 0);
        char byte;
        // A read after the wake must fail at once too, not block again.
        EXPECT_EQ(readPipe(&server, &byte, 1), -1);
        closePipe(&server);
        closePipe(&client);
    }
}

// Runs fn in a child process under uid nobody; its exit code.
template <typename Fn>
int asNobody(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the uid is dropped, the process may no longer change its gid.
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            _exit(90);
        }
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program. 90 marks a failed change of user and 99 a child that did not exit normally,
        // apart from the small codes fn returns.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(PipeTest, PeersOfAnotherUidAreTurnedAwayOnBothEnds) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    testsupport::Watchdog watchdog("peer uid");
    // A folder that another user may reach, outside the checked directory.
    std::string open = root_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdtemp makes the root 0700, which would keep the other user from reaching anything below
    // it.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    // mkdir's mode is cut down by the umask, so the full bits are set again with chmod.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((open + "/.locks").c_str(), 0777), 0);
    ASSERT_EQ(chmod((open + "/.locks").c_str(), 0777), 0);
    std::string path = open + "/served";

    // Server end ours: the stranger's connection is not accepted, ours is.
    PipeEnd server;
    ASSERT_TRUE(createPipeServer(path.c_str(), &server));
    // Connecting to a Unix socket needs write permission on its file. Without this the kernel
    // would turn the stranger away before the server's own check of the peer.
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    std::atomic<bool> accepted{false};
    std::thread accepting([&] { accepted = acceptPipeClient(&server); });
    // The child uses bare socket calls, so the refusal it sees comes from the server end and not
    // from a check in our client code.
    int stranger = asNobody([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return 1;
        }
        char byte;
        // Turned away: the end of the stream, never an accepted conversation.
        return read(fd, &byte, 1) == 0 ? 0 : 2;
    });
    EXPECT_EQ(stranger, 0);
    // Turning the stranger away does not end the accept call; the same call goes on waiting and
    // takes our client below.
    EXPECT_FALSE(accepted.load());
    PipeEnd client;
    ASSERT_TRUE(preparePipeClient(path.c_str(), &client));
    EXPECT_TRUE(connectPipeClient(&client));
    accepting.join();
    EXPECT_TRUE(accepted.load());
    closePipe(&client);
    closePipe(&server);

    // Server end the stranger's: our client refuses it.
    std::string theirs = open + "/theirs";
    // The child writes a byte here once it is listening, so the client does not try the path
    // before the socket exists.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            _exit(90);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, theirs.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 4) != 0) {
            _exit(1);
        }
        [[maybe_unused]] ssize_t n = write(ready[1], "r", 1);
        int peer = accept(fd, nullptr, nullptr);
        char byte;
        // Exit code 0 requires an accepted connection that ends without a byte: the refused server
        // gets no data.
        _exit(peer >= 0 && read(peer, &byte, 1) == 0 ? 0 : 3);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    PipeEnd ours;
    ASSERT_TRUE(preparePipeClient(theirs.c_str(), &ours));
    // The uid of the server is checked on connecting, although the connection itself can be made.
    EXPECT_FALSE(connectPipeClient(&ours));
    int status = 0;
    // The child waits for the end of its stream and closePipe comes later, so the failed connect
    // must already have closed the connection.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    closePipe(&ours);
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
}  // namespace platform
