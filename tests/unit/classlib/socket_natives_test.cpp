// The socket and address natives called directly: the lookup through a fake
// resolver, and an accept whose script object cannot be made.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classlib/builtinclasses.h"
#include "classlib/classtable.h"
#include "classlib/pattern_support.h"
#include "native_test_support.h"
#include "net/streamsocket.h"
#include "platform/socket.h"
#include "support/descriptors.h"
#include "support/fake_resolver.h"
#include "vm/array.h"
#include "vm/value.h"

#include "bound_natives.h"

namespace {

using classlibtest::NativeTest;
using classlibtest::textOf;
using testsupport::openDescriptors;

TEST(SocketNatives, EveryNativeOfTheFamilyIsBound) {
    struct Case {
        uint32_t number;
        uint32_t natives;
    } const cases[] = {{39, 26}, {40, 19}, {41, 7}};
    for (const Case& c : cases) {
        const classlib::ClassRow* row = classlib::findBuiltinClass(c.number);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->nativeCount, c.natives) << c.number;
        EXPECT_EQ(classlib::boundNativeCount(*row), c.natives) << c.number;
    }
}

class SocketNativeTest : public NativeTest {
protected:
    void TearDown() override {
        platform::setHostResolverForTest(nullptr);
        NativeTest::TearDown();
    }

    // R0 of getHostInetAddress for the name (null for a null pointer).
    void lookUp(const char* name, vm::Value& result) {
        vm::Value arg;
        if (name != nullptr) {
            arg.setStringLiteral(name, static_cast<uint32_t>(std::strlen(name)));
        }
        classlib::inetAddressGetHostInetAddress(ctx, nullptr, &arg, 1, &result);
        arg.clear();
    }
};

TEST_F(SocketNativeTest, LookupGivesAddressesInResolverOrder) {
    platform::setHostResolverForTest(testsupport::threeAddresses);
    vm::Value result;
    lookUp("three.test", result);
    ASSERT_EQ(result.typeCode(), vm::TYPE_OBJECT);
    auto* array = static_cast<vm::Array*>(result.objectPayload());
    ASSERT_EQ(array->length(), 3);
    const char* expected[] = {"192.0.2.7", "192.0.2.1", "198.51.100.3"};
    for (int64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i]);
        vm::Value element;
        ASSERT_TRUE(array->getElement(ctx, i, element));
        vm::Value out;
        classlib::inetAddressGetAddressString(ctx, &element, nullptr, 0, &out);
        EXPECT_EQ(textOf(out), expected[i]);
        out.clear();
        classlib::inetAddressGetPort(ctx, &element, nullptr, 0, &out);
        EXPECT_EQ(out.rawInt(), 0);
        out.clear();
        element.clear();
    }
    result.clear();

    vm::Value none;
    none.setInt(7);
    lookUp("unknown.test", none);
    EXPECT_EQ(none.typeCode(), vm::TYPE_NULL);
    EXPECT_EQ(takeRaised(), "");

    lookUp(nullptr, none);
    EXPECT_EQ(takeRaised(), "/NullPointerException");
}

// When the accepted connection's object cannot be made, accept raises and the
// connection is closed, not left open without an owner. The class lookup goes
// through the Context's machine, so a machine without classes stands in.
TEST_F(SocketNativeTest, AcceptWithoutItsClassClosesTheConnection) {
    vm::Value listener;
    ASSERT_TRUE(classlib::newInstanceByPath(ctx, "/StreamSocket", listener));
    classlib::streamSocketConstruct(ctx, &listener, nullptr, 0, nullptr);
    ASSERT_EQ(takeRaised(), "");
    vm::Value args[2];
    args[0].setInt(0);
    args[1].setInt(4);
    vm::Value out;
    classlib::streamSocketListen(ctx, &listener, args, 2, &out);
    ASSERT_EQ(out.rawInt(), 1);
    classlib::streamSocketGetLocalPort(ctx, &listener, nullptr, 0, &out);
    int32_t port = out.rawInt();
    ASSERT_NE(port, 0);

    net::qoStreamSocket client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    size_t before = openDescriptors();

    vm::VirtualMachine bare;
    ASSERT_TRUE(bare.init());
    vm::VirtualMachine* own = ctx->machine;
    ctx->machine = &bare;
    vm::Value accepted;
    classlib::streamSocketAccept(ctx, &listener, nullptr, 0, &accepted);
    ctx->machine = own;
    EXPECT_EQ(takeRaised(), "/IllegalArgumentException|can not accept");
    EXPECT_EQ(accepted.typeCode(), vm::TYPE_NULL);
    EXPECT_EQ(openDescriptors(), before);
    // The client sees the close.
    char byte;
    EXPECT_EQ(client.wait(5000, platform::SOCKET_READABLE), platform::SOCKET_READABLE);
    EXPECT_EQ(client.read(&byte, 1), 0);
    client.close();

    classlib::streamSocketFinalize(ctx, &listener, nullptr, 0, nullptr);
    EXPECT_EQ(classlib::peerOf(&listener), nullptr);
    listener.clear();
    // Last, since a machine's teardown clears the process-wide class table.
    bare.releaseRoots();
    bare.teardown();
}

}  // namespace
