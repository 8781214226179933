#pragma once
// Shared fixture of the loader tests: a machine with no classes, images written
// with the assembler, the loader's output and fatal end caught, and a host that
// gives built-in classes static members of the test's own.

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

// Static members of built-in classes: per class number an array of cells owned
// by the host, which the image may rebind.
class TestHost : public exec::LinkHost {
public:
    ~TestHost() {
        for (auto& [number, members] : classes) {
            for (vm::Value* cell : members.own) {
                cell->clear();
                delete cell;
            }
        }
    }
    void addClass(uint32_t number, uint32_t count) {
        Members& m = classes[number];
        for (uint32_t i = 0; i < count; ++i) {
            auto* cell = new vm::Value();
            std::memset(static_cast<void*>(cell), 0, sizeof(vm::Value));
            cell->setInt(static_cast<int32_t>(100 * number + i));
            m.own.push_back(cell);
            m.current.push_back(cell);
        }
    }
    bool freed(uint32_t number) { return classes[number].freed; }

    vm::Value* staticMemberCell(uint32_t number, uint32_t index) override {
        auto it = classes.find(number);
        if (it == classes.end() || index >= it->second.current.size()) {
            return nullptr;
        }
        return it->second.current[index];
    }
    void rebindStaticMember(uint32_t number, uint32_t index, vm::Value* cell) override {
        classes[number].current[index] = cell;
    }
    uint32_t staticMemberCount(uint32_t number) override {
        auto it = classes.find(number);
        return it == classes.end() ? 0 : static_cast<uint32_t>(it->second.own.size());
    }
    void freeStaticValueArray(uint32_t number) override { classes[number].freed = true; }
    bool loadClassRecord(vm::Class*, uint8_t*, uint64_t, qostl::qoString*) override {
        ++classRecords;
        return true;
    }

    void registerNativeSignature(vm::NativeFunction function, const char* signature,
                                 uint64_t length) override {
        signatures[function] = std::string(signature, length);
    }
    void sendDebugMessage(const char* text) override { messages.push_back(text); }

    std::map<vm::NativeFunction, std::string> signatures;
    std::vector<std::string> messages;

    struct Members {
        std::vector<vm::Value*> own;
        std::vector<vm::Value*> current;
        bool freed = false;
    };
    std::map<uint32_t, Members> classes;
    int classRecords = 0;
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
    bool load(const std::vector<uint8_t>& bytes, exec::LinkHost* host = nullptr) {
        image = static_cast<uint8_t*>(qostl::qoAlloc(bytes.size() + 1));
        std::memcpy(image, bytes.data(), bytes.size());
        blocks.push_back(image);
        module.destroy();
        return exec::loadImage(machine, image, bytes.size(), "main", &error, &module, host);
    }
    std::string errorText() const { return error.data != nullptr ? error.data : ""; }

    vm::Value* cellAt(uint64_t offset) { return reinterpret_cast<vm::Value*>(image + offset); }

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

// The offset of the first ConstantTable entry when the table opens the link area.
inline uint64_t firstEntry(const std::vector<uint8_t>& image) {
    uint64_t table = readU64(image.data() + 144);
    return table + 12 + image[table + 4];
}

}  // namespace loadertest
