// Start-up native libraries: found through the "lib" retry, hooks recorded only
// with TMVMain, functions bound; lazy libraries left alone; a missing library or
// symbol ends the start with its text.

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/exec/loader_test_support.h"
#include "vm/nativesymbols.h"
#include "vm/services.h"

#ifndef TMV_TEST_PLUGIN_DIR
#error "the test plug-ins' directory is given by the build"
#endif

namespace loadertest {
namespace {

const std::string PLUGINS = TMV_TEST_PLUGIN_DIR;

std::string imageWithLibrary(const std::string& name, const char* mode, const char* symbol) {
    return "        endOfCode\n.library lib \"" + name + "\" " + mode + "\n        function " +
           symbol + " ret=4\n.end\n";
}

// The function record (+32 is its call) of the only library, and its bound target.
using IntFunction = int32_t (*)();
IntFunction boundFunction(const uint8_t* image) {
    const uint8_t* section = image + readU64(image + 160);
    const uint8_t* library = section + 8;
    uint32_t nameLength = readU32(library + 8);
    const uint8_t* record = library + 20 + nameLength;
    int64_t displacement;
    std::memcpy(&displacement, record + 40, sizeof displacement);
    if (displacement == 0) {
        return nullptr;
    }
    return reinterpret_cast<IntFunction>(reinterpret_cast<uintptr_t>(record + 48) +
                                         static_cast<uintptr_t>(displacement));
}

TEST_F(LoaderTest, StartupLibrariesAreFoundThroughTheLibRetryAndBound) {
    struct Case {
        std::string name;
        const char* symbol;
        int32_t value;
        uint64_t hooks;
    } cases[] = {
        // libtmvnomain.so named with its prefix: found at once, no hooks without TMVMain.
        {PLUGINS + "/libtmvnomain", "tmvNoMainValue", 7, 0},
        // tmvplain.so named with a prefix it lacks: found by dropping "lib".
        {PLUGINS + "/libtmvplain", "tmvPlainValue", 11, 0},
        // libtmvhooks.so named without its prefix: found by adding "lib".
        {PLUGINS + "/tmvhooks", "tmvHooksCalls", 0, 1},
        // A name with its own suffix gets no ".so".
        {PLUGINS + "/tmvplain.so", "tmvPlainValue", 11, 0},
    };
    for (const Case& c : cases) {
        uint64_t startHooks = machine.startHookCount();
        uint64_t exitHooks = machine.exitHookCount();
        ASSERT_TRUE(load(assemble(imageWithLibrary(c.name, "startup", c.symbol))))
            << c.name << ": " << errorText();
        EXPECT_TRUE(fatalCalls().empty()) << c.name;
        ASSERT_EQ(module.libraries.size, 1u) << c.name;
        EXPECT_EQ(machine.startHookCount() - startHooks, c.hooks) << c.name;
        EXPECT_EQ(machine.exitHookCount() - exitHooks, c.hooks) << c.name;
        IntFunction function = boundFunction(image);
        ASSERT_NE(function, nullptr) << c.name;
        if (c.hooks == 0) {
            EXPECT_EQ(function(), c.value) << c.name;
        }
    }
}

// Calls each hook directly, without a plug-in environment.
class DirectHooks : public vm::NativeLibraries {
public:
    void callStartHook(vm::Context*, vm::PluginStartHook hook, int32_t reason) override {
        hook(nullptr, reason);
        ++starts;
    }
    void callExitHook(vm::Context*, vm::PluginExitHook hook) override {
        hook(nullptr);
        ++exits;
    }
    int64_t callNativeInt(uint8_t, void*, int32_t, const uint8_t*, vm::Value*) override {
        return 0;
    }
    double callNativeDouble(uint8_t, void*, int32_t, const uint8_t*, vm::Value*) override {
        return 0;
    }
    void destroyEnvValuePool() override {}

    int starts = 0;
    int exits = 0;
};

TEST_F(LoaderTest, RecordedHooksAreTheLibrarysTMVMainAndTMVExit) {
    DirectHooks hooks;
    machine.setNativeLibraries(&hooks);
    ASSERT_TRUE(load(assemble(imageWithLibrary(PLUGINS + "/tmvhooks", "startup", "tmvHooksCalls"))))
        << errorText();
    // The debugger hears of both attempts and of the one that loaded.
    std::vector<std::string> notices = {
        "加载模块:[" + PLUGINS + "/tmvhooks.so]...",
        "加载模块:[" + PLUGINS + "/libtmvhooks.so]...",
        "模块:[" + PLUGINS + "/libtmvhooks.so]已加载!",
    };
    EXPECT_EQ(agent.messages, notices);
    ASSERT_EQ(machine.startHookCount(), 1u);
    ASSERT_EQ(machine.exitHookCount(), 1u);
    IntFunction calls = boundFunction(image);
    ASSERT_NE(calls, nullptr);
    int32_t before = calls();
    machine.runStartHooks(nullptr);
    machine.runExitHooks(nullptr);
    EXPECT_EQ(hooks.starts, 1);
    EXPECT_EQ(hooks.exits, 1);
    EXPECT_EQ(calls() - before, 101);
    EXPECT_EQ(machine.startHookCount(), 0u);
    machine.setNativeLibraries(nullptr);

    // The bound function is known to the machine by its address, with its symbol
    // and library.
    vm::NativeSymbol found{};
    ASSERT_TRUE(machine.nativeSymbols().find(reinterpret_cast<const void*>(calls), &found));
    EXPECT_EQ(std::string(found.symbol, found.symbolLength), "tmvHooksCalls");
    EXPECT_EQ(std::string(found.library, found.libraryLength), PLUGINS + "/tmvhooks");
    EXPECT_EQ(found.module, *module.libraries.at(0));
}

TEST_F(LoaderTest, MissingLazyLibraryDoesNotStopTheStart) {
    ASSERT_TRUE(load(assemble(imageWithLibrary(PLUGINS + "/nosuchlib", "lazy", "anything"))))
        << errorText();
    EXPECT_TRUE(fatalCalls().empty());
    EXPECT_EQ(module.libraries.size, 0u);
    EXPECT_EQ(boundFunction(image), nullptr);
}

TEST_F(LoaderTest, MissingStartupLibraryOrSymbolEndsTheStartWithItsText) {
    struct Case {
        std::string name;
        const char* symbol;
        const char* caption;
        std::string text;
    } cases[] = {
        {PLUGINS + "/nosuchlib", "anything", "系统错误", "无法启动程序,"},
        {PLUGINS + "/tmvplain", "noSuchSymbol", "无法找到入口",
         "无法定位程序输入点 noSuchSymbol 于动态链接库 " + PLUGINS + "/tmvplain 上."},
    };
    for (const Case& c : cases) {
        fatalCalls().clear();
        caughtOutput().clear();
        agent.messages.clear();
        EXPECT_FALSE(load(assemble(imageWithLibrary(c.name, "startup", c.symbol)))) << c.name;
        ASSERT_EQ(fatalCalls().size(), 1u) << c.name;
        ASSERT_FALSE(agent.messages.empty());
        EXPECT_EQ(agent.messages.back(), fatalCalls()[0].text) << "the debugger hears it too";
        EXPECT_EQ(errorText(), fatalCalls()[0].text);
        EXPECT_EQ(fatalCalls()[0].caption, c.caption);
        EXPECT_EQ(fatalCalls()[0].text.rfind(c.text, 0), 0u) << fatalCalls()[0].text;
        // The same text went to standard output first, followed by a blank.
        EXPECT_EQ(caughtOutput(), fatalCalls()[0].text + " \n");
    }
    // The library text names the last name tried: the one with "lib" in front.
    fatalCalls().clear();
    EXPECT_FALSE(load(assemble(imageWithLibrary(PLUGINS + "/nosuchlib", "startup", "x"))));
    ASSERT_EQ(fatalCalls().size(), 1u);
    const std::string& text = fatalCalls()[0].text;
    EXPECT_NE(text.find(PLUGINS + "/libnosuchlib .尝试重新安装该程序以解决此问题."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace loadertest
