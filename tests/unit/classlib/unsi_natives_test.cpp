// The /Unsi natives called directly: what create and config store for the
// engine's next start, the output wrapper's hold on its /Unsi object, and an
// engine whose reports run on its workers' kept Contexts until the machine's
// teardown stops it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/unsi.h"
#include "native_test_support.h"
#include "net/asyncengine.h"
#include "platform/completionport.h"
#include "platform/socket.h"
#include "support/ports.h"
#include "vm/collector.h"
#include "vm/gcobject.h"
#include "vm/object.h"
#include "vm/pools.h"
#include "vm/value.h"

#include "bound_natives.h"

namespace {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);

using testsupport::freePort;

class UnsiNatives : public classlibtest::NativeTest {
protected:
    void TearDown() override {
        // A /Unsi object holds itself to the end of the run, so its finaliser
        // is run here, as at the end of a run: it stops the engine, whose
        // workers give back their kept Contexts before the machine goes.
        for (vm::Value* unsi : unsis_) {
            classlib::unsiFinalize(ctx, unsi, nullptr, 0, nullptr);
        }
        unsis_.clear();
        for (vm::Value* v : made_) {
            v->clear();
            delete v;
        }
        made_.clear();
        NativeTest::TearDown();
    }

    vm::Value& cell() {
        made_.push_back(new vm::Value());
        return *made_.back();
    }

    // A new object of the class at the path, constructed by the native when
    // one is given.
    vm::Value& make(const char* path, Native construct = nullptr) {
        vm::Value& object = cell();
        vm::Class* cls = machine.findClassByName(path, std::strlen(path));
        EXPECT_NE(cls, nullptr) << path;
        if (cls != nullptr && cls->newInstance(ctx, &object) && construct != nullptr) {
            vm::Value result;
            construct(ctx, &object, nullptr, 0, &result);
            result.clear();
        }
        return object;
    }

    vm::Value& makeUnsi() {
        vm::Value& unsi = make("/Unsi", classlib::unsiConstruct);
        unsis_.push_back(&unsi);
        return unsi;
    }

    classlib::UnsiHolder& holder(vm::Value& unsi) {
        classlib::UnsiPair* pair = classlib::unsiPairOf(&unsi);
        EXPECT_NE(pair, nullptr);
        EXPECT_NE(pair->holder, nullptr);
        EXPECT_NE(pair->holder->engine, nullptr);
        return *pair->holder;
    }

    // "true"/"false", or the raised "class|message".
    std::string call(Native native, vm::Value& self, std::vector<int64_t> numbers,
                     vm::Value* first = nullptr) {
        std::vector<vm::Value> args(numbers.size() + (first != nullptr ? 1 : 0));
        size_t i = 0;
        if (first != nullptr) {
            args[i++].assign(*first);
        }
        for (int64_t n : numbers) {
            args[i++].setInt(static_cast<int32_t>(n));
        }
        vm::Value result;
        native(ctx, &self, args.data(), static_cast<int32_t>(args.size()), &result);
        std::string out = boolOrRaised(ctx, result);
        result.clear();
        for (vm::Value& v : args) {
            v.clear();
        }
        return out;
    }

    std::string create(vm::Value& unsi, vm::Value& input, int64_t port, int64_t timeout) {
        return call(classlib::unsiCreate, unsi, {1, port, timeout}, &input);
    }

    std::vector<vm::Value*> made_;
    std::vector<vm::Value*> unsis_;
};

TEST_F(UnsiNatives, CreateStoresTheTimeOutAndZeroMeansTheDefault) {
    struct Case {
        int64_t given;
        int32_t stored;
    } const cases[] = {{0, 900000}, {1, 1}, {60000, 60000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        vm::Value& unsi = makeUnsi();
        vm::Value& input = make("/NativeAsyncInput");
        EXPECT_EQ(create(unsi, input, 4000, c.given), "true");
        EXPECT_EQ(holder(unsi).timeout, c.stored);
    }
    // The stored time-out is what the engine gets at its start.
    vm::Value& unsi = makeUnsi();
    vm::Value& input = make("/NativeAsyncInput");
    int port = freePort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(create(unsi, input, port, 0), "true");
    ASSERT_EQ(call(classlib::unsiStart, unsi, {}), "true");
    EXPECT_EQ(holder(unsi).engine->idleTimeout(), 900000);
}

// config applies its settings in order and stops at the first refused one;
// what it applied before stays.
TEST_F(UnsiNatives, ConfigKeepsTheWorkerCountAfterARefusedSetting) {
    vm::Value& unsi = makeUnsi();
    struct Step {
        int64_t workers, bufferSize, timeout;
        const char* answer;
        uint32_t workersAfter, bufferAfter;
        int32_t timeoutAfter;
    } const steps[] = {
        {4, 9000, 60000, "false", 4, 1024, 900000}, {0, 4096, 60000, "false", 4, 1024, 900000},
        {4, 0, 0, "true", 4, 1024, 900000},         {6, 4096, 30000, "true", 6, 4096, 30000},
        {1000, 0, 0, "true", 128, 4096, 30000},     {-1, 0, 0, "true", 128, 4096, 30000},
        {3, 8193, 5000, "false", 3, 4096, 30000},   {3, 0, 0, "true", 3, 4096, 30000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.workers) + "," + std::to_string(s.bufferSize) + "," +
                     std::to_string(s.timeout));
        EXPECT_EQ(call(classlib::unsiConfig, unsi, {s.workers, s.bufferSize, s.timeout}), s.answer);
        EXPECT_EQ(holder(unsi).engine->workers(), s.workersAfter);
        EXPECT_EQ(holder(unsi).engine->bufferSize(), s.bufferAfter);
        EXPECT_EQ(holder(unsi).timeout, s.timeoutAfter);
    }
    // Once the engine runs, config changes nothing.
    vm::Value& input = make("/NativeAsyncInput");
    int port = freePort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(create(unsi, input, port, 0), "true");
    ASSERT_EQ(call(classlib::unsiStart, unsi, {}), "true");
    EXPECT_EQ(holder(unsi).engine->runningWorkers(), 3u);
    EXPECT_EQ(call(classlib::unsiConfig, unsi, {2, 0, 0}), "false");
    EXPECT_EQ(holder(unsi).engine->workers(), 3u);
}

// Each output wrapper holds a reference on its /Unsi object until the wrapper's
// finaliser; what stays then is the object's own hold on itself.
TEST_F(UnsiNatives, DroppingTheOutputWrapperReleasesItsOwner) {
    vm::Value& unsi = makeUnsi();
    vm::Object* object = unsi.objectPayload();
    ASSERT_NE(object, nullptr);
    int32_t before = object->refCount();
    vm::Value first;
    vm::Value second;
    classlib::unsiGetAsyncDirectOutput(ctx, &unsi, nullptr, 0, &first);
    classlib::unsiGetAsyncDirectOutput(ctx, &unsi, nullptr, 0, &second);
    ASSERT_EQ(first.typeCode(), vm::TYPE_OBJECT);
    ASSERT_EQ(second.typeCode(), vm::TYPE_OBJECT);
    EXPECT_NE(first.objectPayload(), second.objectPayload());
    EXPECT_EQ(object->refCount(), before + 2);
    first.clear();
    machine.collector().collectAll();
    EXPECT_EQ(object->refCount(), before + 1) << "the first wrapper's hold is gone";
    second.clear();
    machine.collector().collectAll();
    EXPECT_EQ(object->refCount(), before);
    EXPECT_EQ(object->refCount(), 2) << "the test's cell and the object's hold on itself";
}

// Connections to a started engine are reported to the input on the workers
// (a /NativeAsyncInput without endpoint refuses each one); a /NativeAsyncInput
// is reached without attaching, so no worker makes a Context for it. The
// finaliser then stops the engine.
TEST_F(UnsiNatives, ReportsRunOnTheWorkersUntilTeardown) {
    vm::Value& unsi = makeUnsi();
    vm::Value& input = make("/NativeAsyncInput");
    ASSERT_EQ(call(classlib::unsiConfig, unsi, {2, 0, 0}), "true");
    int port = freePort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(create(unsi, input, port, 0), "true");
    ASSERT_EQ(call(classlib::unsiStart, unsi, {}), "true");
    uint64_t contexts = machine.poolSlot(vm::POOL_CONTEXT).blockCount();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        platform::SocketHandle client = platform::openSocket(platform::SocketKind::STREAM);
        ASSERT_NE(client, platform::NO_SOCKET);
        ASSERT_TRUE(platform::connectSocket(client, platform::inet4Loopback(),
                                            static_cast<uint16_t>(port)));
        // The refused connection is closed: the client reads its end.
        EXPECT_NE(platform::waitSocket(client, 10000, platform::SOCKET_READABLE), 0);
        uint8_t byte = 0;
        EXPECT_LE(platform::receiveSocket(client, &byte, 1), 0);
        platform::closeSocket(client);
    }
    // No Context kept by a worker, none made per report.
    EXPECT_EQ(machine.poolSlot(vm::POOL_CONTEXT).blockCount(), contexts);
}

}  // namespace
