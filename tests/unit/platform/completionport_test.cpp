// The completion queue alone, on socket pairs.
#include "platform/completionport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace platform;

namespace {

struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    ~Pair() {
        if (theirs >= 0) {
            close(theirs);
        }
    }
    PortHandle handle() const { return PortHandle(ours) + 1; }
};

struct Done {
    Overlapped* ov;
    bool ok;
    int32_t error;
    uint32_t bytes;
};

Done take(CompletionPort* port) {
    Done d{};
    uint64_t key;
    d.ok = port->get(&d.bytes, &key, &d.ov, &d.error);
    return d;
}

}  // namespace

// Receives on one socket complete in the order they were submitted, each with
// its own part of the stream; one that succeeds at once still completes.
TEST(CompletionPort, ReceivesCompleteInOrder) {
    CompletionPort* port = CompletionPort::create();
    ASSERT_NE(port, nullptr);
    Pair pair;
    PortSocket* record = port->associate(pair.handle(), 7);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(write(pair.theirs, "ab", 2), 2);
    Overlapped ovs[4] = {};
    uint8_t buffers[4][2];
    EXPECT_EQ(port->receive(record, buffers[0], 2, &ovs[0]), IO_OK);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(port->receive(record, buffers[i], 2, &ovs[i]), IO_PENDING);
    }
    ASSERT_EQ(write(pair.theirs, "cdefgh", 6), 6);
    std::string got;
    for (int i = 0; i < 4; ++i) {
        Done d = take(port);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.ov, &ovs[i]);
        EXPECT_EQ(d.bytes, 2u);
        got.append(reinterpret_cast<char*>(buffers[i]), 2);
    }
    EXPECT_EQ(got, "abcdefgh");
    port->closeSocket(record);
    port->destroy();
}

// Sends to a reader that reads late complete once each, with their whole count,
// and the bytes arrive intact and in order although the caller's buffer was
// overwritten after each submission.
TEST(CompletionPort, SendsToASlowReaderCompleteOnceEach) {
    CompletionPort* port = CompletionPort::create();
    Pair pair;
    PortSocket* record = port->associate(pair.handle(), 1);
    const int sends = 64;
    const uint32_t size = 8192;
    std::vector<Overlapped> ovs(sends);
    std::vector<uint8_t> buffer(size);
    std::string expected;
    int pending = 0;
    for (int i = 0; i < sends; ++i) {
        for (uint32_t k = 0; k < size; ++k) {
            buffer[k] = uint8_t(i + k * 13);
        }
        int32_t code = port->send(record, buffer.data(), size, &ovs[size_t(i)]);
        ASSERT_TRUE(code == IO_OK || code == IO_PENDING);
        pending += code == IO_PENDING;
        expected.append(reinterpret_cast<char*>(buffer.data()), size);
        std::memset(buffer.data(), 0xCC, size);
    }
    EXPECT_GT(pending, 0);
    std::string got;
    std::vector<int> completions(sends, 0);
    int seen = 0;
    while (got.size() < expected.size()) {
        char chunk[65536];
        ssize_t n = read(pair.theirs, chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, size_t(n));
        } else {
            usleep(1000);
        }
    }
    while (seen < sends) {
        Done d = take(port);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.bytes, size);
        ++completions[size_t(d.ov - ovs.data())];
        ++seen;
    }
    EXPECT_EQ(got, expected);
    for (int n : completions) {
        EXPECT_EQ(n, 1);
    }
    port->closeSocket(record);
    port->destroy();
}

// Closing a socket with a receive and a send pending completes both as aborted,
// and later submissions are refused.
TEST(CompletionPort, CloseAbortsPendingOperations) {
    CompletionPort* port = CompletionPort::create();
    Pair pair;
    PortSocket* record = port->associate(pair.handle(), 3);
    // Fill the socket's buffers so the send must wait.
    std::vector<uint8_t> fill(1 << 20, 1);
    Overlapped first = {};
    Overlapped send = {};
    Overlapped receive = {};
    uint8_t buffer[16];
    int32_t code = port->send(record, fill.data(), uint32_t(fill.size()), &first);
    ASSERT_EQ(code, IO_PENDING);
    ASSERT_EQ(port->send(record, fill.data(), 10, &send), IO_PENDING);
    ASSERT_EQ(port->receive(record, buffer, sizeof buffer, &receive), IO_PENDING);
    port->retain(record);
    port->closeSocket(record);
    Overlapped late = {};
    EXPECT_EQ(port->receive(record, buffer, sizeof buffer, &late), IO_NOT_SOCKET);
    port->release(record);
    int aborted = 0;
    for (int i = 0; i < 3; ++i) {
        Done d = take(port);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, IO_ABORTED);
        aborted += d.error == IO_ABORTED;
    }
    EXPECT_EQ(aborted, 3);
    EXPECT_EQ(port->liveRecords(), 0u);
    port->close();
    Done after = take(port);
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.ov, nullptr);
    EXPECT_EQ(after.error, IO_INVALID_HANDLE);
    port->destroy();
}

// A disconnect waits behind the pending send: the peer reads every byte, then
// the end of the stream; the pending receive completes with 0 bytes.
TEST(CompletionPort, DisconnectFollowsTheData) {
    CompletionPort* port = CompletionPort::create();
    Pair pair;
    PortSocket* record = port->associate(pair.handle(), 3);
    std::vector<uint8_t> data(1 << 20, 7);
    Overlapped send = {}, disconnect = {}, receive = {};
    uint8_t buffer[16];
    ASSERT_EQ(port->receive(record, buffer, sizeof buffer, &receive), IO_PENDING);
    ASSERT_EQ(port->send(record, data.data(), uint32_t(data.size()), &send), IO_PENDING);
    ASSERT_EQ(port->disconnect(record, &disconnect), IO_PENDING);
    size_t total = 0;
    for (;;) {
        char chunk[65536];
        ssize_t n = read(pair.theirs, chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            total += size_t(n);
        } else {
            usleep(1000);
        }
    }
    EXPECT_EQ(total, data.size());
    std::vector<Overlapped*> order;
    for (int i = 0; i < 3; ++i) {
        Done d = take(port);
        EXPECT_TRUE(d.ok);
        if (d.ov == &receive) {
            EXPECT_EQ(d.bytes, 0u);
        }
        order.push_back(d.ov);
    }
    EXPECT_EQ(order[0], &send);
    port->closeSocket(record);
    port->destroy();
}

// An accept that finds no free descriptor waits and is tried again after a
// pause; once descriptors are free it completes with the connection.
TEST(CompletionPort, AcceptWithoutDescriptorsIsRetried) {
    CompletionPort* port = CompletionPort::create();
    PortHandle listener = openPortSocket(true);
    uint8_t address[16];
    ASSERT_TRUE(makePortAddress("127.0.0.1", 0, address));
    ASSERT_TRUE(bindPortSocket(listener, address, true));
    ASSERT_TRUE(listenPortSocket(listener, 8));
    ASSERT_TRUE(localPortAddress(listener, address));
    PortSocket* record = port->associate(listener, 9);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(address), 16), 0);
    // No descriptor can be made while the limit is the lowest free number.
    int lowest = dup(0);
    close(lowest);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Overlapped ov = {};
    int32_t code = port->accept(record, &ov);
    usleep(150000);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(code, IO_PENDING);
    Done d = take(port);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.ov, &ov);
    EXPECT_NE(ov.accepted, 0u);
    closePortSocket(ov.accepted);
    close(client);
    port->closeSocket(record);
    port->destroy();
}
