#pragma once
// Shared fixture of the loader tests: a machine with no classes, images written
// with the assembler, the loader's output and fatal end caught, the registry's
// natives resolved, a debugger agent that records the loader's notices, and
// built-in classes with static members registered as the class library would.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "exec/loader.h"
#include "exec/nativeregistry.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "tools/asm/assembler.h"
#include "vm/class.h"
#include "vm/debuggee.h"
#include "vm/gcobject.h"
#include "vm/membertable.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace loadertest {

inline std::string& caughtOutput() {
    static std::string text;
    return text;
}
struct FatalCall {
    std::string caption;
    std::string text;
};
inline std::vector<FatalCall>& fatalCalls() {
    static std::vector<FatalCall> calls;
    return calls;
}

// A debugger agent that only keeps the notices the loader sends it.
class RecordingAgent : public vm::XDebuggeeClient {
public:
    void destroy() override {}
    void setMachine(vm::VirtualMachine*) override {}
    void setProgram(vm::Context*, exec::DebugInfo*) override {}
    void waitForDebuggee(int32_t, int32_t) override {}
    void buildDebugMaps() override {}
    void sendDebugMessage(const char* text) override { messages.push_back(text); }
    uint32_t debugHook(vm::Context*, uint32_t opcodeWord) override { return opcodeWord; }
    void suspendForDebugger(vm::Context*, bool, vm::Value*) override {}
    bool checkStep(vm::Context*, int32_t) override { return false; }
    void reportThreads(vm::Context*, vm::Value*, int32_t, int32_t) override {}
    bool isConnected() override { return false; }

    std::vector<std::string> messages;
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        caughtOutput().clear();
        fatalCalls().clear();
        exec::setLoaderOutput([](const char* text) { caughtOutput() += text; });
        exec::setLoaderFatal([](const char* caption, const char* text) {
            fatalCalls().push_back({caption, text});
        });
        exec::clearNativeRegistry();
        ASSERT_TRUE(machine.init());
        machine.setNativeResolver(&exec::findNative);
        machine.setDebuggerAgent(&agent);
    }
    void TearDown() override {
        machine.releaseRoots();
        machine.teardown();
        exec::clearNativeRegistry();
        exec::setLoaderOutput(nullptr);
        exec::setLoaderFatal(nullptr);
        error.destroy();
        for (uint8_t* block : blocks) {
            qostl::qoFree(block);
        }
    }

    // The image of the text, or an empty vector after an assembler error.
    static std::vector<uint8_t> assemble(const std::string& text) {
        tmvasm::Assembly a = tmvasm::assemble(text);
        EXPECT_TRUE(a.ok()) << tmvasm::formatErrors(a);
        return a.image;
    }

    // Loads a private copy of the bytes (as the runtime does, from qoAlloc); the
    // copy lives as long as the test, beyond the machine.
    bool load(const std::vector<uint8_t>& bytes) {
        image = static_cast<uint8_t*>(qostl::qoAlloc(bytes.size() + 1));
        std::memcpy(image, bytes.data(), bytes.size());
        blocks.push_back(image);
        module.destroy();
        return exec::loadImage(machine, image, bytes.size(), "main", &error, &module);
    }

    // Registers a built-in class under the number whose statics are count own
    // Values holding 100 * number + i, as the class library leaves them.
    vm::Class* addBuiltinClass(uint32_t number, uint32_t count, const char* path) {
        static const char* const NAMES[] = {"s0", "s1", "s2", "s3"};
        vm::Class* cls = machine.newClassObject();
        EXPECT_NE(cls, nullptr);
        if (cls == nullptr || count > 4 || !cls->setStaticNames(NAMES, count)) {
            ADD_FAILURE() << "class " << number << " could not be made";
            return cls;
        }
        for (uint32_t i = 0; i < count; ++i) {
            cls->staticTable()->cell(i)->setInt(static_cast<int32_t>(100 * number + i));
        }
        EXPECT_NE(vm::registerClass(&machine, path, cls, number), nullptr);
        vm::releaseRef(cls);
        return cls;
    }
    std::string errorText() const { return error.data != nullptr ? error.data : ""; }

    // The bytes are refused with one line that holds the message.
    void expectRefused(const std::vector<uint8_t>& bytes, const char* message) {
        EXPECT_FALSE(load(bytes));
        std::string text = errorText();
        EXPECT_NE(text.find(message), std::string::npos) << "got \"" << text << "\"";
        EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
    }

    vm::Value* cellAt(uint64_t offset) { return reinterpret_cast<vm::Value*>(image + offset); }

    // Declared before the machine, which holds it to its end.
    RecordingAgent agent;
    vm::VirtualMachine machine;
    qostl::qoString error;
    exec::ModuleImage module;
    uint8_t* image = nullptr;
    std::vector<uint8_t*> blocks;
};

inline uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t readU64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store64(std::vector<uint8_t>& image, uint64_t at, uint64_t v) {
    std::memcpy(image.data() + at, &v, sizeof v);
}
inline void store32(std::vector<uint8_t>& image, uint64_t at, uint32_t v) {
    std::memcpy(image.data() + at, &v, sizeof v);
}

// The end of the corruption tests' programs: the class Demo, whose cell and
// initialiser the program defines, and a library loaded on request.
inline const std::string DEMO_CLASS_AND_LIBRARY = R"tasm(
.class Demo cell=@demoCell path="/Demo" init=@init
        method one "/void@/Demo/one()" @init
        field count
.end
.library lazyLib "no/such/library" lazy
        function nothing ret=0
.end
)tasm";

// The offset of the first ConstantTable entry when the table opens the link area.
inline uint64_t firstEntry(const std::vector<uint8_t>& image) {
    uint64_t table = readU64(image.data() + 144);
    return table + 12 + image[table + 4];
}

}  // namespace loadertest
