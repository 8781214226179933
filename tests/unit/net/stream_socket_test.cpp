/*
 * Drives stream sockets over real loopback connections, and the hold that keeps a descriptor
 * number from being reused while a call still runs on it. The connection tests start a Listener,
 * connect a client to its port and take the server end from accept, so both ends live in one
 * process. What accept returns is a heap object that the test deletes. The blocking tests run a
 * read or accept on a second thread and close the socket from the main one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "net/inetaddress.h"
#include "net/sockethold.h"
#include "net/streamsocket.h"
#include "support/descriptors.h"

namespace net {
namespace {

using platform::Inet4Address;
using platform::SocketHandle;
using testsupport::descriptorOpen;

// A listener on 127.0.0.1 with a port of the system's choice.
struct Listener {
    qoStreamSocket socket;
    int32_t port = 0;

    Listener() {
        // A constructor cannot use the fatal assertions, so a failure here is only recorded and
        // the test runs on.
        EXPECT_TRUE(socket.open());
        // Port 0 lets the system choose, so the number is known only after listen and is read back
        // with getSockName.
        EXPECT_TRUE(socket.listen(0, 4, platform::inet4Loopback()));
        Inet4Address local{};
        EXPECT_TRUE(socket.getSockName(local));
        port = portOf(local);
    }
    ~Listener() { socket.close(); }
};

TEST(StreamSocket, ConnectAcceptAndTalk) {
    Listener listener;
    qoStreamSocket client;
    ASSERT_TRUE(client.open());
    EXPECT_TRUE(client.hasNoError());
    // The system completes the connection into the listen queue, so connect returns before accept
    // is called and one thread is enough.
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port));
    qoStreamSocket* server = listener.socket.accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->isOpen());
    EXPECT_EQ(server->nativeKind(), SOCKET_NATIVE_KIND);

    Inet4Address remote{};
    Inet4Address local{};
    ASSERT_TRUE(client.getPeerName(remote));
    ASSERT_TRUE(server->getSockName(local));
    // The address bytes 7F 00 00 01, read as a little-endian number, give 0x0100007F.
    EXPECT_EQ(addressBits(remote), 0x0100007F);
    EXPECT_EQ(portOf(remote), listener.port);
    EXPECT_EQ(portOf(local), listener.port);

    // A zero timeout polls: the server has sent nothing yet, so nothing is readable.
    EXPECT_EQ(client.wait(0, platform::SOCKET_READABLE), 0);
    EXPECT_EQ(client.write("hello", 5), 5);
    EXPECT_EQ(server->available(), 5);
    char bytes[8] = {};
    EXPECT_EQ(server->read(bytes, sizeof bytes), 5);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    client.close();
    // The peer's close: available ends its wait and finds nothing, read gives 0.
    EXPECT_EQ(server->available(), 0);
    EXPECT_EQ(server->read(bytes, sizeof bytes), 0);
    server->close();
    delete server;
}

TEST(StreamSocket, OptionsRoundTrip) {
    qoStreamSocket socket;
    ASSERT_TRUE(socket.open());
    struct Case {
        // True means Nagle's algorithm stays on, so setNoDelayOff(true) must read back as
        // getNagle() == true.
        bool nagle;
        bool keepAlive;
    } const cases[] = {{false, true}, {true, false}, {false, false}, {true, true}};
    for (const Case& c : cases) {
        EXPECT_TRUE(socket.setNoDelayOff(c.nagle));
        EXPECT_EQ(socket.getNagle(), c.nagle);
        EXPECT_TRUE(socket.setKeepAlive(c.keepAlive));
        EXPECT_EQ(socket.getKeepAlive(), c.keepAlive);
    }
    EXPECT_TRUE(socket.setTimeouts(250));
    socket.close();
    // A closed socket fails quietly, twice over.
    EXPECT_FALSE(socket.isOpen());
    // The last case left Nagle on, so false here is the closed socket's answer and not a
    // remembered value.
    EXPECT_FALSE(socket.getNagle());
    EXPECT_FALSE(socket.hasNoError());
    EXPECT_EQ(socket.wait(-1, platform::SOCKET_READABLE), -1);
    // Closed gives -1 even for an empty read, which keeps it apart from the 0 that marks the
    // peer's end of stream.
    EXPECT_EQ(socket.read(nullptr, 0), -1);
    EXPECT_TRUE(socket.close());
}

TEST(StreamSocket, PortsOutsideSixteenBitsAreRefused) {
    Listener listener;
    struct Case {
        // Cut to 16 bits, each of these would be a usable number: 70000 becomes 4464, 65536
        // becomes 0, and the last becomes the live listener's own port, where a connect would
        // succeed.
        int32_t port;
    } const cases[] = {{70000}, {65536}, {-1}, {listener.port + 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        qoStreamSocket socket;
        ASSERT_TRUE(socket.open());
        EXPECT_FALSE(socket.listen(c.port, 1));
        EXPECT_FALSE(socket.connect("127.0.0.1", c.port));
        socket.close();
    }
}

TEST(StreamSocket, PortInUseAndAgainAfterClose) {
    // Held by pointer so that the listener can be closed in the middle of the test, through its
    // destructor.
    auto* first = new Listener();
    int32_t port = first->port;
    qoStreamSocket second;
    ASSERT_TRUE(second.open());
    EXPECT_FALSE(second.listen(port, 1, platform::inet4Loopback()));
    second.close();
    delete first;
    qoStreamSocket third;
    ASSERT_TRUE(third.open());
    EXPECT_TRUE(third.listen(port, 1, platform::inet4Loopback()));
    third.close();
}

// close from another thread wakes a call blocked on the socket.
TEST(StreamSocket, CloseWakesBlockedReadAndAccept) {
    for (int round = 0; round < 2; ++round) {
        bool accepting = round == 1;
        SCOPED_TRACE(accepting ? "accept" : "read");
        Listener listener;
        qoStreamSocket client;
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.connect("127.0.0.1", listener.port));
        // Taking the client's connection empties the queue, so in the accept round the next accept
        // finds nothing and blocks.
        qoStreamSocket* server = listener.socket.accept();
        ASSERT_NE(server, nullptr);
        qoStreamSocket& blocked = accepting ? listener.socket : *server;
        std::atomic<bool> entered{false};
        auto call = std::async(std::launch::async, [&] {
            entered = true;
            if (accepting) {
                // A woken accept may give null or a socket that is not open; both count as 0, and
                // only a real connection would give 1.
                qoStreamSocket* none = blocked.accept();
                bool open = none != nullptr && none->isOpen();
                delete none;
                return open ? 1 : 0;
            }
            char byte;
            return blocked.read(&byte, 1);
        });
        while (!entered) {
            std::this_thread::yield();
        }
        // Let the call reach the system call; a close before it is answered the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocked.close();
        ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // The client sent nothing, so a positive count would mean bytes from nowhere; 0 and -1 are
        // both accepted.
        EXPECT_LE(call.get(), 0);
        server->close();
        delete server;
        client.close();
    }
}

// A released handle whose call still runs stays open, so a socket opened then
// never gets its number; the call's end closes it.
TEST(SocketHold, DescriptorOutlivesTheRunningCall) {
    SocketHandle handle = platform::openSocket(platform::SocketKind::STREAM);
    ASSERT_NE(handle, platform::NO_SOCKET);
    SocketHold hold(handle);
    SocketHandle opened = platform::NO_SOCKET;
    {
        // The inner block sets the length of the running call: the descriptor may close only when
        // this object is destroyed.
        SocketHold::Use running(hold);
        ASSERT_EQ(running.handle(), handle);
        EXPECT_TRUE(hold.release(true));
        EXPECT_FALSE(hold.isOpen());
        // Only the first release succeeds, so two closers cannot both close the number.
        EXPECT_FALSE(hold.release(true));
        SocketHold::Use later(hold);
        EXPECT_FALSE(later);
        EXPECT_TRUE(descriptorOpen(handle));
        opened = platform::openSocket(platform::SocketKind::STREAM);
        // The system hands out the lowest free number, so an early close of the handle would show
        // up as the same number here.
        EXPECT_NE(opened, handle);
    }
    EXPECT_FALSE(descriptorOpen(handle));
    // The delayed close must hit its own number only and leave the newer socket alone.
    EXPECT_TRUE(descriptorOpen(opened));
    platform::closeSocket(opened);
}

// Many rounds of a reader blocked while another thread closes and opens again:
// every new socket stays whole while the woken readers finish.
TEST(SocketHold, ReopenedSocketIsNeverTouchedByTheWokenCall) {
    for (int round = 0; round < 50; ++round) {
        Listener listener;
        qoStreamSocket client;
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.connect("127.0.0.1", listener.port));
        qoStreamSocket* server = listener.socket.accept();
        ASSERT_NE(server, nullptr);
        auto reader = std::async(std::launch::async, [&] {
            char bytes[4];
            return server->read(bytes, sizeof bytes);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server->close();
        // Opened while the woken reader may still be finishing, which is when a reused number
        // would do harm.
        qoStreamSocket fresh;
        ASSERT_TRUE(fresh.open());
        ASSERT_TRUE(fresh.connect("127.0.0.1", listener.port));
        qoStreamSocket* other = listener.socket.accept();
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_LE(reader.get(), 0);
        // The new connection still carries its bytes both ways.
        EXPECT_EQ(fresh.write("ping", 4), 4);
        char bytes[4] = {};
        EXPECT_EQ(other->read(bytes, 4), 4);
        EXPECT_EQ(std::memcmp(bytes, "ping", 4), 0);
        EXPECT_TRUE(fresh.hasNoError());
        other->close();
        delete other;
        // The reader uses this object through a captured reference, so it is deleted only after
        // the reader's result is in.
        delete server;
        fresh.close();
        client.close();
    }
}

}  // namespace
}  // namespace net
