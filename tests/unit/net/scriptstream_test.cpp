// The parts of the script stream adapter and the handle holder that need no
// script code: binding, the answers of an unbound adapter, and the holder's
// counted reference on its owner. The forwarded calls into script methods are
// tested with whole programs in tests/unit/runtime/script_stream_test.cpp.

#include "net/scriptstream.h"

#include <gtest/gtest.h>

#include <string>

#include "support/machine_test.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace {

class ScriptStreamAdapter : public testsupport::MachineTest {};

TEST_F(ScriptStreamAdapter, UnboundAdapterMovesNothing) {
    net::InternalStream stream;
    vm::Value cells[2];
    cells[1].setInt(7);
    for (vm::Value& cell : cells) {
        EXPECT_FALSE(stream.bind(cell, ctx));
    }
    EXPECT_FALSE(stream.isBound());
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(stream.read(buffer, 4), 0);
    EXPECT_EQ(stream.write(buffer, 4), 0);
    EXPECT_EQ(stream.seek(0, 3), 0);
    EXPECT_EQ(stream.position(), 0);
    EXPECT_EQ(stream.length(), 0);
    EXPECT_EQ(stream.available(), 0);
    EXPECT_FALSE(stream.close());
    EXPECT_TRUE(stream.open());
    EXPECT_TRUE(stream.isOpen());
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

// Binding takes a reference on the object that lasts until the adapter is
// unbound or deleted; a second bind replaces the first target.
TEST_F(ScriptStreamAdapter, BindingHoldsTheTarget) {
    vm::Array* first = machine.newArray();
    vm::Array* second = machine.newArray();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    vm::Value a;
    vm::Value b;
    a.setObject(first);
    b.setObject(second);
    int32_t before = first->refCount();
    auto* stream = new net::InternalStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->bind(a, ctx));
    EXPECT_TRUE(stream->isBound());
    EXPECT_EQ(first->refCount(), before + 1);
    EXPECT_TRUE(stream->bind(b, ctx));
    EXPECT_EQ(first->refCount(), before);
    EXPECT_EQ(second->refCount(), before + 1);
    delete stream;
    EXPECT_EQ(second->refCount(), before);
    a.clear();
    b.clear();
    vm::releaseRef(first);
    vm::releaseRef(second);
}

TEST_F(ScriptStreamAdapter, HolderKeepsItsOwnerUntilDestroyed) {
    int endpoint = 0;
    vm::Array* owner = machine.newArray();
    ASSERT_NE(owner, nullptr);
    vm::Value cell;
    cell.setObject(owner);
    int32_t before = owner->refCount();
    net::NativeHandleHolder* holder = net::NativeHandleHolder::create(&endpoint, &cell);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->native, &endpoint);
    EXPECT_EQ(owner->refCount(), before + 1);
    net::NativeHandleHolder::destroy(holder);
    EXPECT_EQ(owner->refCount(), before);
    vm::Value none;
    holder = net::NativeHandleHolder::create(&endpoint, &none);
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(holder->owner.isNull());
    net::NativeHandleHolder::destroy(holder);
    net::NativeHandleHolder::destroy(nullptr);
    cell.clear();
    vm::releaseRef(owner);
}

}  // namespace
