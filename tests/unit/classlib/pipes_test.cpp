#include "classlib/pipes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/watchdog.h"

namespace classlib {
namespace {

namespace fs = std::filesystem;

class PipeTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tmv-pipetable-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        root_ = buffer.data();
        setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        for (int64_t number : opened_) {
            PipeTable::close(number);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    int64_t create(const char* name, bool client) {
        int64_t number = PipeTable::create(name, std::strlen(name), client);
        if (number > 0) {
            opened_.push_back(number);
        }
        return number;
    }
    // A server end and a client end for writing, connected; their numbers.
    void connectPair(const char* name, int64_t* server, int64_t* client) {
        *server = create(name, false);
        *client = create(name, true);
        ASSERT_GT(*server, 0);
        ASSERT_GT(*client, 0);
        std::thread accepting([&] { EXPECT_TRUE(PipeTable::connect(*server, true)); });
        EXPECT_TRUE(PipeTable::connect(*client, false));
        accepting.join();
    }

    std::string root_;
    std::vector<int64_t> opened_;
};

TEST_F(PipeTableTest, NumbersStartAtOneAndTheLastReleasedIsReusedFirst) {
    int64_t a = create("n-a", true);
    int64_t b = create("n-b", true);
    int64_t c = create("n-c", true);
    EXPECT_GE(a, 1);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_TRUE(PipeTable::close(a));
    EXPECT_TRUE(PipeTable::close(c));
    EXPECT_FALSE(PipeTable::close(c));  // a number closes once
    EXPECT_FALSE(PipeTable::close(0));
    EXPECT_FALSE(PipeTable::close(-1));
    EXPECT_EQ(create("n-d", true), c);
    EXPECT_EQ(create("n-e", true), a);
}

TEST_F(PipeTableTest, TransfersFollowTheEndsRoles) {
    testsupport::Watchdog watchdog("transfers");
    int64_t server, client;
    connectPair("roles", &server, &client);
    char buffer[8] = {};
    EXPECT_EQ(PipeTable::write(client, "abc", 3), 3);
    EXPECT_EQ(PipeTable::read(server, buffer, sizeof buffer), 3);
    // A client opened for writing refuses to read; a count of 0 moves nothing.
    EXPECT_EQ(PipeTable::read(client, buffer, sizeof buffer), -1);
    EXPECT_EQ(PipeTable::write(client, "x", 0), 0);
    // Opening an open end again fails and changes nothing.
    EXPECT_FALSE(PipeTable::connect(client, false));
    EXPECT_EQ(PipeTable::write(client, "d", 1), 1);
    EXPECT_EQ(PipeTable::read(server, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'd');
    // No pipe under the number, and a server end before its client.
    EXPECT_EQ(PipeTable::read(9999, buffer, 1), -1);
    int64_t lone = create("lone", false);
    EXPECT_EQ(PipeTable::read(lone, buffer, 1), -1);
    EXPECT_EQ(PipeTable::write(lone, "z", 1), -1);
    // The peer gone is a failure, not a 0-byte read.
    EXPECT_TRUE(PipeTable::close(client));
    EXPECT_EQ(PipeTable::read(server, buffer, sizeof buffer), -1);
    EXPECT_EQ(PipeTable::write(server, "late", 4), -1);
}

TEST_F(PipeTableTest, ASecondServerOfANameInUseGivesZero) {
    int64_t first = create("taken", false);
    ASSERT_GT(first, 0);
    EXPECT_EQ(create("TAKEN", false), 0);
    EXPECT_EQ(create("a/b", false), 0);
    EXPECT_EQ(create("..", true), 0);
    EXPECT_TRUE(PipeTable::close(first));
    EXPECT_GT(create("taken", false), 0);
}

// Connects the pair and blocks in a read on the server end; true when it reads.
bool readOnAcceptedServer(int64_t server, int64_t client) {
    std::thread accepting([&] { PipeTable::connect(server, true); });
    PipeTable::connect(client, false);
    accepting.join();
    char byte;
    return PipeTable::read(server, &byte, 1) >= 0;
}

// A close racing a blocked call wakes it; the call fails and the entry is freed
// after it (ASan sees any use after that).
TEST_F(PipeTableTest, CloseWakesEveryBlockedCall) {
    testsupport::Watchdog watchdog("close racing");
    struct Case {
        const char* what;
        bool closeServer;
        bool (*call)(int64_t server, int64_t client);
    } cases[] = {
        {"open of a server", true,
         [](int64_t server, int64_t) { return PipeTable::connect(server, true); }},
        {"read", true, readOnAcceptedServer},
        {"read, peer closed", false, readOnAcceptedServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t server = create(c.what[0] == 'o' ? "race-open" : "race-read", false);
        int64_t client = create(c.what[0] == 'o' ? "race-open" : "race-read", true);
        std::atomic<int> outcome{-1};
        std::thread blocked([&] { outcome = c.call(server, client) ? 1 : 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(outcome.load(), -1);
        EXPECT_TRUE(PipeTable::close(c.closeServer ? server : client));
        blocked.join();
        EXPECT_EQ(outcome.load(), 0);
        PipeTable::close(server);
        PipeTable::close(client);
    }
}

TEST_F(PipeTableTest, CloseAllEndsAReadThatAThreadIsBlockedIn) {
    testsupport::Watchdog watchdog("closeAll");
    int64_t server, client;
    connectPair("shutdown", &server, &client);
    std::atomic<int64_t> got{-2};
    std::thread reader([&] {
        char byte;
        got = PipeTable::read(server, &byte, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PipeTable::closeAll(nullptr);
    reader.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_FALSE(PipeTable::close(server));
    EXPECT_FALSE(PipeTable::close(client));
    EXPECT_FALSE(fs::exists(root_ + "/qopipe/shutdown"));
}

// Threads read, write and close the same numbers while others make new pipes;
// every call ends, and no entry is used after it was freed (ASan, TSan).
TEST_F(PipeTableTest, ClosesRacingTransfersStayClean) {
    testsupport::Watchdog watchdog("close stress");
    for (int round = 0; round < 40; ++round) {
        int64_t server, client;
        std::string name = "stress" + std::to_string(round);
        connectPair(name.c_str(), &server, &client);
        std::thread reader([&] {
            char buffer[64];
            while (PipeTable::read(server, buffer, sizeof buffer) > 0) {
            }
        });
        std::thread writer([&] {
            while (PipeTable::write(client, "0123456789", 10) == 10) {
            }
        });
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
            PipeTable::close(round % 2 == 0 ? server : client);
        });
        closer.join();
        PipeTable::close(server);
        PipeTable::close(client);
        reader.join();
        writer.join();
    }
}

}  // namespace
}  // namespace classlib
