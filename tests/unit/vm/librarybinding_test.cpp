/*
 * Drives the binding of a native library to a class from load to unload. Each test has
 * libraryClass write a library record into the image and load a class over it, then bind() opens
 * the module and fills in the function records, and unbindNativeLibrary undoes that. The outcome
 * is read from shared state: the module handle in the class's library item, the displacement
 * fields in the image, the machine's hook lists and symbol table, and the hooks RecordingLibraries
 * saw. Failures show up as a pending exception on ctx, which stays there until a test clears it.
 */
#include <string>
#include <vector>

#include "class_test_support.h"
#include "platform/module.h"
#include "vm/services.h"

namespace {

using namespace classtest;
using namespace imagetest;

// Records the hooks it is asked to call, then calls them.
class RecordingLibraries : public NativeLibraries {
public:
    void callStartHook(Context*, PluginStartHook hook, int32_t reason) override {
        starts.push_back(reinterpret_cast<void*>(hook));
        hook(this, reason);
    }
    void callExitHook(Context*, PluginExitHook hook) override {
        exits.push_back(reinterpret_cast<void*>(hook));
        hook(this);
    }
    // Needed to satisfy the interface; no test here looks at these results.
    int64_t callNativeInt(uint8_t, void*, int32_t, const uint8_t*, Value*) override { return 0; }
    double callNativeDouble(uint8_t, void*, int32_t, const uint8_t*, Value*) override { return 0; }
    void destroyEnvValuePool() override {}

    std::vector<void*> starts;
    std::vector<void*> exits;
};

class LibraryBindingTest : public ImageClassTest {
protected:
    // The recorder goes in before any class is bound, because a successful bind runs the module's
    // start hook at once.
    void SetUp() override {
        ImageClassTest::SetUp();
        machine.setNativeLibraries(&libraries);
    }

    // A loaded class that declares a library record with the functions.
    Class* libraryClass(const std::string& path, uint32_t mode,
                        const std::vector<std::string>& symbols) {
        // The record must be in the image before load(), since the draft refers to it by its
        // offset. The offset is also kept in the fixture so that tests can reach the function
        // records later.
        library = writeLibraryRecord(image, "hooks", mode, symbols);
        ClassDraft draft;
        draft.cell = image.cell();
        draft.path = path;
        draft.library = library;
        return load(draft);
    }
    // The displacement field of function record i.
    int64_t displacement(uint64_t i) {
        // Function records begin 25 bytes after the library record's start and lie 96 bytes apart,
        // so the field of record 1 is at library + 121 + FUNCTION_DISPLACEMENT.
        return exec::loadI64(image.at(library + 20 + 5 + 96 * i + exec::FUNCTION_DISPLACEMENT));
    }
    // Only the path value is cleaned up here. An exception raised by the bind is left pending for
    // the caller to check.
    void bind(Class* cls, const char* path) {
        Value text;
        text.setString(ctx, path, std::strlen(path));
        cls->bindNativeLibrary(ctx, &text);
        text.clear();
    }
    // Zero means that no module is loaded, both before a bind and after an unbind or a failed
    // bind.
    uint64_t moduleHandle(Class* cls) { return exec::loadU64(cls->libraryItem() + 12); }

    RecordingLibraries libraries;
    uint64_t library = 0;
};

TEST_F(LibraryBindingTest, LazyLibraryBindsItsFunctionsAndListsItsHooks) {
    // With mode 26 the bind resolves the listed functions; with mode 25, used further down, it
    // leaves their records alone.
    Class* cls = libraryClass("/Plugin", 26, {"tmvTestAdd"});
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(exec::loadU64(cls->libraryItem()), reinterpret_cast<uintptr_t>(image.at(library)));
    bind(cls, TMV_TEST_HOOKS_PLUGIN);
    EXPECT_EQ(pendingClass(), nullptr) << pendingMessage();
    ASSERT_NE(moduleHandle(cls), 0u);
    // The record now calls the exported function.
    void* add = platform::findSymbol(reinterpret_cast<void*>(moduleHandle(cls)), "tmvTestAdd");
    ASSERT_NE(add, nullptr);
    uint8_t* record = image.at(library + 25);
    // The displacement counts from byte 48 of the record. With a record at 0x1000 and the function
    // at 0x5030 it is 0x4000, because 0x1030 + 0x4000 gives 0x5030. The unsigned sum also works
    // for a function below the record, as a negative displacement wraps around.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record + 48) + static_cast<uint64_t>(displacement(0)),
              reinterpret_cast<uintptr_t>(add));
    NativeSymbol symbol;
    // The symbol table is searched by code address. Both names come with a length, and the library
    // goes by the name in its record, "hooks", not by the path it was loaded from.
    ASSERT_TRUE(machine.nativeSymbols().find(add, &symbol));
    EXPECT_EQ(std::string(symbol.symbol, symbol.symbolLength), "tmvTestAdd");
    EXPECT_EQ(std::string(symbol.library, symbol.libraryLength), "hooks");
    EXPECT_EQ(libraries.starts.size(), 1u);
    EXPECT_EQ(machine.startHookCount(), 1u);
    EXPECT_EQ(machine.exitHookCount(), 1u);

    // Bound already: nothing happens.
    bind(cls, TMV_TEST_HOOKS_PLUGIN);
    // A second load would have run the start hook again and made this 2.
    EXPECT_EQ(libraries.starts.size(), 1u);

    // Unbinding runs the exit hook once and takes both hooks off the machine's lists, so the
    // machine's own shutdown cannot call into an unloaded module.
    cls->unbindNativeLibrary(ctx);
    EXPECT_EQ(pendingClass(), nullptr);
    EXPECT_EQ(moduleHandle(cls), 0u);
    EXPECT_EQ(displacement(0), 0);
    EXPECT_EQ(libraries.exits.size(), 1u);
    EXPECT_EQ(machine.exitHookCount(), 0u);
    EXPECT_EQ(machine.startHookCount(), 0u);
    EXPECT_EQ(machine.nativeSymbols().moduleCount(), 0u);

    // Unlike a repeated bind, a repeated unbind is an error.
    cls->unbindNativeLibrary(ctx);
    EXPECT_EQ(pendingClass(), wellKnownClasses().illegalArgumentException);
    EXPECT_EQ(pendingMessage(), "library is not loaded");
}

TEST_F(LibraryBindingTest, FailedBindingUnloadsTheLibrarySoARetryStartsAfresh) {
    // The order matters: the first symbol exists and is bound before the lookup of the second
    // fails, so there is something to roll back.
    Class* cls = libraryClass("/Plugin", 26, {"tmvTestAdd", "tmvTestMissing"});
    ASSERT_NE(cls, nullptr);
    bind(cls, TMV_TEST_HOOKS_PLUGIN);
    EXPECT_EQ(pendingClass(), wellKnownClasses().illegalArgumentException);
    EXPECT_EQ(pendingMessage(), "无法定位程序输入点 tmvTestMissing 于动态链接库 hooks 上.");
    ctx->pendingException.clear();
    EXPECT_EQ(moduleHandle(cls), 0u);
    EXPECT_EQ(displacement(0), 0) << "the function bound before the failure is unbound again";
    EXPECT_EQ(machine.nativeSymbols().moduleCount(), 0u);
    // The start hook has not run, so a module whose functions cannot all be resolved never gets to
    // initialise itself.
    EXPECT_TRUE(libraries.starts.empty());
    EXPECT_EQ(machine.startHookCount(), 0u);
    EXPECT_EQ(machine.exitHookCount(), 0u);

    // The image names an existing function now (as a later run would find it):
    // the retry runs the start hook once and lists the exit hook once.
    uint8_t* second = image.at(library + 25 + 96);
    uint64_t name = image.text("tmvTestHookCalls");
    // The name is stored relative to the record's start plus 4. With the record at offset 1000 and
    // the text at 3000, the stored value is 3000 - 1004 = 1996. The field 8 bytes further on takes
    // the name's length, 16.
    exec::storeI64(second + exec::ENTRY_SHORT_NAME,
                   static_cast<int64_t>(name) - static_cast<int64_t>(image.offsetOf(second) + 4));
    exec::storeU32(second + exec::ENTRY_SHORT_NAME + 8, 16);
    bind(cls, TMV_TEST_HOOKS_PLUGIN);
    EXPECT_EQ(pendingClass(), nullptr) << pendingMessage();
    EXPECT_NE(displacement(1), 0);
    EXPECT_EQ(libraries.starts.size(), 1u);
    EXPECT_EQ(machine.exitHookCount(), 1u);
    auto calls = reinterpret_cast<int32_t (*)()>(
        platform::findSymbol(reinterpret_cast<void*>(moduleHandle(cls)), "tmvTestHookCalls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 100) << "TMVMain ran once in this load, TMVExit not yet";
    cls->unbindNativeLibrary(ctx);
}

TEST_F(LibraryBindingTest, MissingLibraryRaisesWithTheNameAsRequested) {
    Class* cls = libraryClass("/Plugin", 26, {"tmvTestAdd"});
    bind(cls, "/nonexistent/dir/libnothing");
    EXPECT_EQ(pendingClass(), wellKnownClasses().illegalArgumentException);
    std::string message = pendingMessage();
    EXPECT_NE(message.find("/nonexistent/dir/libnothing"), std::string::npos) << message;
    // The platform's suffix must not turn up in the middle of the reported path.
    EXPECT_EQ(message.find(".so/"), std::string::npos);
    EXPECT_EQ(moduleHandle(cls), 0u);
}

TEST_F(LibraryBindingTest, ClassWithoutALibraryCannotUnbindOne) {
    ClassDraft draft;
    draft.cell = image.cell();
    draft.path = "/NoLibrary";
    Class* cls = load(draft);
    ASSERT_NE(cls, nullptr);
    // Binding a class that declares no library is silently accepted, while unbinding it raises.
    bind(cls, TMV_TEST_HOOKS_PLUGIN);
    EXPECT_EQ(pendingClass(), nullptr);
    cls->unbindNativeLibrary(ctx);
    EXPECT_EQ(pendingMessage(), "object has no library");
}

TEST_F(LibraryBindingTest, StartUpModeLibraryIsLoadedWithoutBindingItsRecords) {
    // The module does not export this symbol. The same record would fail in mode 26, so a clean
    // bind shows that no lookup took place.
    Class* cls = libraryClass("/Plugin", 25, {"tmvTestMissing"});
    bind(cls, TMV_TEST_HOOKS_PLUGIN);
    EXPECT_EQ(pendingClass(), nullptr) << pendingMessage();
    EXPECT_NE(moduleHandle(cls), 0u);
    EXPECT_EQ(displacement(0), 0);
    cls->unbindNativeLibrary(ctx);
}

}  // namespace
