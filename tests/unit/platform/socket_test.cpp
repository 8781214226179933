/*
 * Runs the socket layer over the loopback interface, with ports the system picks, so that tests
 * running side by side do not collide. Bound sockets ask for port 0 and read the chosen port back
 * with localAddress before a peer connects or sends to it. The port inside Inet4Address is in
 * network byte order, while connectSocket takes it in host order, hence the networkToHost16 calls.
 * The lookup test swaps in its own resolver and takes it out again by passing null.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

namespace platform {
namespace {

// A connected pair on the loopback interface, and the listener it came from.
struct LoopbackPair {
    SocketHandle listener = NO_SOCKET;
    SocketHandle client = NO_SOCKET;
    SocketHandle server = NO_SOCKET;

    LoopbackPair() {
        listener = openSocket(SocketKind::STREAM);
        EXPECT_TRUE(bindSocket(listener, inet4Loopback(), 0));
        EXPECT_TRUE(listenSocket(listener, 4));
        Inet4Address bound{};
        EXPECT_TRUE(localAddress(listener, bound));
        client = openSocket(SocketKind::STREAM);
        // The backlog completes the connection before anyone accepts it, so one thread can connect
        // and then accept.
        EXPECT_TRUE(connectSocket(client, inet4Loopback(), networkToHost16(bound.port)));
        server = acceptSocket(listener);
        EXPECT_NE(server, NO_SOCKET);
    }
    ~LoopbackPair() {
        for (SocketHandle s : {listener, client, server}) {
            closeSocket(s);
        }
    }
};

TEST(SocketAddress, DottedTextBothWays) {
    struct Case {
        const char* text;
        uint32_t address;
        const char* printed;
    } const cases[] = {
        {"127.0.0.1", 0x0100007F, "127.0.0.1"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"10.1.2.3", 0x0302010A, "10.1.2.3"},
        {"255.255.255.255", 0xFFFFFFFF, "255.255.255.255"},
        // Names and broken text read as 255.255.255.255, as null does.
        {"localhost", 0xFFFFFFFF, "255.255.255.255"},
        {"1.2.3.4.5", 0xFFFFFFFF, "255.255.255.255"},
        {nullptr, 0xFFFFFFFF, "255.255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "null");
        EXPECT_EQ(parseInet4(c.text), c.address);
        char out[INET4_TEXT_SIZE];
        formatInet4(c.address, out);
        EXPECT_STREQ(out, c.printed);
    }
    Inet4Address block = makeInet4Address(0x0100007F, 65535);
    EXPECT_EQ(block.family, INET4_FAMILY);
    EXPECT_EQ(networkToHost16(block.port), 65535);
    EXPECT_EQ(block.address, 0x0100007Fu);
}

TEST(SocketWait, RefusedAtOnceAndReadinessBits) {
    // The results are -1 for a refused wait, 0 for a time-out, and otherwise the bits that are
    // ready.
    EXPECT_EQ(waitSocket(NO_SOCKET, 1000, SOCKET_READABLE), -1);
    LoopbackPair pair;
    // Negative limits other than -1 fail before any wait.
    EXPECT_EQ(waitSocket(pair.client, -2, SOCKET_READABLE), -1);
    // With no event to wait for and no time limit this could never return, so it is refused.
    EXPECT_EQ(waitSocket(pair.client, -1, 0), -1);
    EXPECT_EQ(waitSocket(pair.client, 0, SOCKET_READABLE), 0);
    EXPECT_EQ(waitSocket(pair.client, -1, SOCKET_WRITABLE), SOCKET_WRITABLE);
    EXPECT_EQ(waitSocket(pair.client, 0, SOCKET_EXCEPTIONAL), 0);
    ASSERT_EQ(sendSocket(pair.server, "ab", 2), 2);
    EXPECT_EQ(waitSocket(pair.client, -1, SOCKET_READABLE | SOCKET_WRITABLE),
              SOCKET_READABLE | SOCKET_WRITABLE);
    EXPECT_EQ(readableBytes(pair.client), 2);
    // The peer's close counts as readable.
    closeSocket(pair.server);
    // Keeps the destructor from closing the same number twice, by then perhaps another socket's.
    pair.server = NO_SOCKET;
    char bytes[4];
    // Drained first, so that what is readable next can only be the close, which then reads as 0
    // bytes.
    EXPECT_EQ(receiveSocket(pair.client, bytes, sizeof bytes), 2);
    EXPECT_EQ(waitSocket(pair.client, -1, SOCKET_READABLE), SOCKET_READABLE);
    EXPECT_EQ(receiveSocket(pair.client, bytes, sizeof bytes), 0);
}

void ignoreSignal(int) {}

// A signal that interrupts the wait does not end it early: it goes on with the
// time that is left and reports the time-out.
TEST(SocketWait, SignalDoesNotCutTheWaitShort) {
    struct sigaction action {};
    struct sigaction previous {};
    // A real handler is needed: an ignored signal would not interrupt the wait, and the default
    // action of SIGUSR1 ends the process.
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    LoopbackPair pair;
    std::atomic<bool> done{false};
    int32_t result = -2;
    auto start = std::chrono::steady_clock::now();
    std::thread thread([&] {
        result = waitSocket(pair.client, 300, SOCKET_READABLE);
        done = true;
    });
    // Up to 20 signals 10 ms apart cover about 200 of the 300 ms, so they arrive while the wait is
    // under way.
    for (int i = 0; i < 20 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_kill(thread.native_handle(), SIGUSR1);
    }
    thread.join();
    auto waited = std::chrono::steady_clock::now() - start;
    // Restored only after the join, when no signal can still be on its way to the thread.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST(SocketDatagram, LongDatagramFillsTheBufferAndFails) {
    SocketHandle receiver = openSocket(SocketKind::DATAGRAM);
    SocketHandle sender = openSocket(SocketKind::DATAGRAM);
    ASSERT_TRUE(bindSocket(receiver, inet4Loopback(), 0));
    Inet4Address to{};
    ASSERT_TRUE(localAddress(receiver, to));
    // Starts true to show that a successful send clears it.
    bool unreachable = true;
    ASSERT_EQ(sendToSocket(sender, "abcdef", 6, to, &unreachable), 6);
    EXPECT_FALSE(unreachable);
    ASSERT_EQ(sendToSocket(sender, "xyz", 3, to, nullptr), 3);
    char bytes[4] = {};
    EXPECT_EQ(receiveDatagram(receiver, bytes, 4), -1);
    EXPECT_EQ(std::memcmp(bytes, "abcd", 4), 0);
    // The rest of the long datagram is gone; the next one is whole.
    EXPECT_EQ(receiveDatagram(receiver, bytes, 4), 3);
    EXPECT_EQ(std::memcmp(bytes, "xyz", 3), 0);
    closeSocket(receiver);
    closeSocket(sender);
}

// A connected datagram socket learns of the closed port on its next send.
TEST(SocketDatagram, ClosedPortIsReportedAsUnreachable) {
    SocketHandle gone = openSocket(SocketKind::DATAGRAM);
    ASSERT_TRUE(bindSocket(gone, inet4Loopback(), 0));
    Inet4Address to{};
    ASSERT_TRUE(localAddress(gone, to));
    // The port was bound a moment ago and is now free, so datagrams to it find no receiver.
    closeSocket(gone);
    SocketHandle sender = openSocket(SocketKind::DATAGRAM);
    ASSERT_TRUE(connectSocket(sender, to.address, networkToHost16(to.port)));
    bool unreachable = false;
    // Succeeds although nobody listens, because a datagram send does not wait for delivery.
    ASSERT_EQ(sendDatagram(sender, "a", 1, &unreachable), 1);
    // The error arrives with the port-unreachable message; the wait sees it.
    EXPECT_EQ(waitSocket(sender, 5000, SOCKET_READABLE), SOCKET_READABLE);
    EXPECT_EQ(sendDatagram(sender, "a", 1, &unreachable), -1);
    EXPECT_TRUE(unreachable);
    closeSocket(sender);
}

TEST(SocketOptions, RoundTrips) {
    LoopbackPair pair;
    struct Case {
        SocketOption option;
        int32_t value;
    } const cases[] = {
        {SocketOption::NO_DELAY, 1},      {SocketOption::NO_DELAY, 0},
        {SocketOption::KEEP_ALIVE, 1},    {SocketOption::KEEP_ALIVE, 0},
        {SocketOption::REUSE_ADDRESS, 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(setSocketOption(pair.client, c.option, c.value));
        int32_t read = -1;
        ASSERT_TRUE(getSocketOption(pair.client, c.option, read));
        // Compared as on or off, since a set flag may read back as a nonzero value other than 1.
        EXPECT_EQ(read != 0, c.value != 0);
    }
    int32_t error = -1;
    EXPECT_TRUE(getSocketOption(pair.client, SocketOption::PENDING_ERROR, error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(setSocketOption(pair.client, SocketOption::PENDING_ERROR, 0));
    EXPECT_FALSE(setSocketOption(NO_SOCKET, SocketOption::NO_DELAY, 1));
    EXPECT_TRUE(setSocketTimeout(pair.client, true, 1500));
    EXPECT_TRUE(setSocketTimeout(pair.client, false, 1500));
}

// The resolver's signature has no room for test data, so the answer passes through this variable.
std::vector<uint32_t> fakeAnswer;

bool fakeResolver(const char* name, std::vector<uint32_t>& addresses) {
    if (std::strcmp(name, "three.test") != 0) {
        return false;
    }
    addresses = fakeAnswer;
    return true;
}

TEST(SocketLookup, ResolverOrderEachAddressOnce) {
    fakeAnswer = {parseInet4("10.0.0.3"), parseInet4("10.0.0.1"), parseInet4("10.0.0.3"),
                  parseInet4("10.0.0.2")};
    setHostResolverForTest(fakeResolver);
    std::vector<uint32_t> found;
    EXPECT_TRUE(lookupHost("three.test", found));
    EXPECT_EQ(found, (std::vector<uint32_t>{parseInet4("10.0.0.3"), parseInet4("10.0.0.1"),
                                            parseInet4("10.0.0.2")}));
    EXPECT_FALSE(lookupHost("nowhere.test", found));
    // The three addresses of the lookup before must not survive a failure.
    EXPECT_TRUE(found.empty());
    // fakeResolver would hand null to strcmp, so the lookup must refuse it earlier.
    EXPECT_FALSE(lookupHost(nullptr, found));
    // The fake knows only three.test, so it has to go before localhost is looked up.
    setHostResolverForTest(nullptr);
    // Answered from the hosts file, without a name server.
    ASSERT_TRUE(lookupHost("localhost", found));
    EXPECT_EQ(found, std::vector<uint32_t>{inet4Loopback()});
}

}  // namespace
}  // namespace platform
