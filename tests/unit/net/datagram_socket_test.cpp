#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/datagramsocket.h"
#include "net/inetaddress.h"
#include "net/streamsocket.h"
#include "support/descriptors.h"
#include "support/fake_resolver.h"

namespace net {
namespace {

using platform::Inet4Address;
using testsupport::descriptorOpen;
using testsupport::openDescriptors;

// A socket bound to 127.0.0.1 with a port of the system's choice.
struct Bound {
    qoDgramSocket socket;
    Inet4Address address{};

    Bound() {
        EXPECT_TRUE(socket.bind("127.0.0.1", 0));
        EXPECT_TRUE(socket.getSockName(address));
    }
};

TEST(DgramSocket, SendToReceiveAndConnectedSend) {
    Bound receiver;
    qoDgramSocket sender;
    EXPECT_EQ(sender.nativeKind(), SOCKET_NATIVE_KIND);
    EXPECT_EQ(receiver.socket.wait(0, platform::SOCKET_READABLE), 0);
    EXPECT_EQ(sender.sendTo("one", 3, receiver.address), 3);
    EXPECT_EQ(receiver.socket.available(), 3);
    char bytes[8] = {};
    EXPECT_EQ(receiver.socket.recv(bytes, sizeof bytes), 3);
    EXPECT_EQ(std::string(bytes, 3), "one");
    ASSERT_TRUE(sender.connect("127.0.0.1", portOf(receiver.address)));
    Inet4Address remote{};
    ASSERT_TRUE(sender.getPeerName(remote));
    EXPECT_EQ(std::memcmp(&remote, &receiver.address, sizeof remote), 0);
    EXPECT_EQ(sender.send("two!", 4), 4);
    // A datagram longer than the buffer fills it and gives -1.
    EXPECT_EQ(receiver.socket.recv(bytes, 2), -1);
    EXPECT_EQ(std::string(bytes, 2), "tw");
}

TEST(DgramSocket, PortsOutsideSixteenBitsAreRefused) {
    qoDgramSocket socket;
    for (int32_t port : {70000, 65536, -1}) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(socket.bind(nullptr, port));
        EXPECT_FALSE(socket.connect("127.0.0.1", port));
    }
    EXPECT_TRUE(socket.bind(nullptr, 0));
    Inet4Address local{};
    ASSERT_TRUE(socket.getSockName(local));
    EXPECT_EQ(local.address, platform::INET4_ANY);
    EXPECT_NE(portOf(local), 0);
}

// The port-unreachable report of an earlier datagram fails the next send; the
// send to an address takes it and sends once more, a connected send reports it.
TEST(DgramSocket, UnreachablePortIsRetriedBySendTo) {
    Inet4Address gone{};
    {
        Bound closed;
        gone = closed.address;
    }
    qoDgramSocket sender;
    EXPECT_EQ(sender.sendTo("a", 1, gone), 1);
    EXPECT_EQ(sender.sendTo("a", 1, gone), 1);
    ASSERT_TRUE(sender.connect("127.0.0.1", portOf(gone)));
    EXPECT_EQ(sender.send("b", 1), 1);
    ASSERT_EQ(sender.wait(5000, platform::SOCKET_READABLE), platform::SOCKET_READABLE);
    EXPECT_EQ(sender.sendTo("c", 1, gone), 1);
    ASSERT_EQ(sender.wait(5000, platform::SOCKET_READABLE), platform::SOCKET_READABLE);
    EXPECT_EQ(sender.send("d", 1), -1);
    EXPECT_EQ(sender.send("e", 1), 1);
}

// close and then the destructor (the finaliser's two steps) close the
// descriptor once: a descriptor opened in between keeps its number.
TEST(DgramSocket, CloseThenDestroyClosesOnce) {
    size_t before = openDescriptors();
    auto* socket = new qoDgramSocket();
    uint64_t handle = socket->nativeHandle();
    ASSERT_TRUE(descriptorOpen(handle));
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_TRUE(socket->close());
    EXPECT_FALSE(socket->close());
    EXPECT_EQ(openDescriptors(), before);
    qoDgramSocket sentinel;
    EXPECT_EQ(sentinel.nativeHandle(), handle);
    delete socket;
    EXPECT_TRUE(descriptorOpen(sentinel.nativeHandle()));
    EXPECT_EQ(openDescriptors(), before + 1);
}

// close from another thread wakes a receive and a wait blocked on the socket.
TEST(DgramSocket, CloseWakesBlockedReceiveAndWait) {
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "wait" : "recv");
        Bound idle;
        auto call = std::async(std::launch::async, [&] {
            char byte;
            return waiting ? idle.socket.wait(-1, platform::SOCKET_READABLE)
                           : idle.socket.recv(&byte, 1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(idle.socket.close());
        ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // A woken receive finds nothing; a woken wait reports the shut-down socket
        // (or, had the close come first, the missing handle).
        int32_t result = call.get();
        if (waiting) {
            EXPECT_NE(result, 0);
        } else {
            EXPECT_LE(result, 0);
        }
    }
}

TEST(InetAddress, LookupGivesBlocksInResolverOrder) {
    platform::setHostResolverForTest(testsupport::threeAddresses);
    std::vector<Inet4Address> found;
    ASSERT_TRUE(lookupHostAddresses("three.test", found));
    const char* expected[] = {"192.0.2.7", "192.0.2.1", "198.51.100.3"};
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].family, platform::INET4_FAMILY);
        EXPECT_EQ(portOf(found[i]), 0);
        EXPECT_EQ(found[i].address, platform::parseInet4(expected[i]));
    }
    EXPECT_FALSE(lookupHostAddresses("unknown.test", found));
    EXPECT_TRUE(found.empty());
    platform::setHostResolverForTest(nullptr);

    struct Case {
        const char* host;
        int32_t port;
        int32_t bits;
    } const cases[] = {
        {"127.0.0.1", 65535, 0x0100007F},
        {nullptr, 80, 0},
        {"localhost", 1, -1},
    };
    for (const Case& c : cases) {
        Inet4Address block = inetAddressOf(c.host, static_cast<uint16_t>(c.port));
        EXPECT_EQ(addressBits(block), c.bits);
        EXPECT_EQ(portOf(block), c.port);
    }
}

}  // namespace
}  // namespace net
