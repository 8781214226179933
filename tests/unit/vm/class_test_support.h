#pragma once
// A machine with no image for the tests of classes, instances and the machine's
// own lists: a registered Context for the test thread, the native resolver, and
// built-in classes registered as the class library registers them (the
// exception classes with their "message" and "errcode" members). TearDown runs
// the machine's shut-down and checks that every pool is back to no block in use.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "exec/nativeregistry.h"
#include "exec/threads.h"
#include "image_builder.h"
#include "outer_try_block.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/pools.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classtest {

using namespace vm;

class ClassMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        exec::clearNativeRegistry();
        ASSERT_TRUE(machine.init(u"/opt/tmv/bin/app"));
        machine.setNativeResolver(exec::findNative);
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(exec::registerRunningThread(ctx));
        ASSERT_TRUE(vmtest::openOuterTryBlock(ctx));
        registerBuiltin("/Object", 1, {});
        Class* string = registerBuiltin("/String", 2, {}, TYPE_STRING);
        ASSERT_EQ(wellKnownClasses().string, string);
        registerBuiltin("/Exception", 10, {"message", "errcode"});
        registerBuiltin("/NullPointerException", 24, {"message", "errcode"});
        registerBuiltin("/OutOfMemoryException", 25, {"message", "errcode"});
        registerBuiltin("/IllegalArgumentException", 26, {"message", "errcode"});
        registerBuiltin("/ClassCastException", 27, {"message", "errcode"});
    }

    void TearDown() override {
        ctx->pendingException.clear();
        exec::unregisterRunningThread(ctx);
        releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
        exec::clearNativeRegistry();
        for (uint32_t k = 0; k < POOL_KIND_COUNT; ++k) {
            EXPECT_EQ(machine.poolSlot(static_cast<PoolKind>(k)).blockCount(), 0u)
                << "pool " << k << " keeps blocks after teardown";
        }
        EXPECT_EQ(currentMachine(), nullptr);
    }

    // A built-in class as the registration makes it: member names, then the
    // class table and the class list; the allocation's reference is dropped.
    Class* registerBuiltin(const char* path, int64_t number,
                           std::initializer_list<const char*> fields, int32_t typeNumber = 0) {
        Class* cls = machine.newClassObject();
        std::vector<const char*> names(fields);
        if (!names.empty()) {
            cls->setFieldNames(names.data(), names.size());
        }
        const char* simple = std::strrchr(path, '/');
        cls->setSimpleName(simple + 1, std::strlen(simple + 1));
        cls->setTypeNumber(typeNumber);
        EXPECT_NE(registerClass(&machine, path, cls, number), nullptr);
        releaseRef(cls);
        return cls;
    }

    // The message of the pending exception ("" when there is none).
    std::string pendingMessage() {
        Value& pending = ctx->pendingException;
        if (pending.typeCode() != TYPE_OBJECT) {
            return "";
        }
        Value* message = pending.fieldCell(0, 0);
        if (message == nullptr || message->typeCode() != TYPE_STRING) {
            return "";
        }
        return std::string(message->textPayload(), message->length);
    }
    Class* pendingClass() {
        Value& pending = ctx->pendingException;
        if (pending.typeCode() != TYPE_OBJECT || pending.objectPayload()->kind() != KIND_CLASS) {
            return nullptr;
        }
        return static_cast<Class*>(static_cast<Class*>(pending.objectPayload())->parentLink());
    }

    VirtualMachine machine;
    Context* ctx = nullptr;
};

// The same machine with a test image in which class records are built and loaded.
class ImageClassTest : public ClassMachineTest {
protected:
    // Reserves the record (at an odd offset unless told otherwise), writes it and
    // loads it into a new class; the allocation's reference is dropped, so the
    // image cell holds the class alone. Null when the load refused the record.
    Class* load(const imagetest::ClassDraft& draft, uint64_t skew = 3) {
        record = image.reserve(imagetest::recordLength(draft), 8, skew);
        imagetest::writeClassRecord(image, record, draft);
        return loadWritten();
    }
    Class* loadWritten() {
        Class* cls = machine.newClassObject();
        consumed =
            loadClassRecord(cls, &machine, image.at(record), image.top() - record, image.span());
        releaseRef(cls);
        return consumed > 0 ? cls : nullptr;
    }
    Value* cell(uint64_t offset) { return reinterpret_cast<Value*>(image.at(offset)); }

    imagetest::TestImage image;
    uint64_t record = 0;
    int64_t consumed = 0;
};

}  // namespace classtest
