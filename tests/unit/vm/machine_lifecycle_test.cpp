/*
 * Follows a machine from init to teardown: the paths it records, class registration, hooks, memory
 * statistics, the debugger agent and the order of shutdown. Tests on the fixture get a ready
 * machine and ctx, while the MachineStart and MachineShutdown tests build their own. Those call
 * releaseRoots before teardown, the first dropping roots and names and the second the classes
 * themselves. Much of what they check is process-wide, such as the current machine, the class
 * table and the well-known classes, so a machine must leave it empty for the next one.
 */
#include <string>
#include <thread>
#include <vector>

#include "class_test_support.h"
#include "exec/methodtable.h"
#include "platform/module.h"
#include "vm/debuggee.h"
#include "vm/instance.h"
#include "vm/services.h"

namespace {

using namespace classtest;

// The length argument sets no real limit, so the units must end in a zero. The text is copied into
// out before destroy() gives up the buffer it came from.
std::string narrow(const char16_t* units) {
    qostl::qoString s;
    s.initEmpty();
    s.assignWide(units, ~uint64_t{0});
    std::string out(s.data, s.length);
    s.destroy();
    return out;
}

TEST(MachineStart, InitRecordsThePathsOfTheProcess) {
    VirtualMachine machine;
    // The path passed in is recorded as it stands, though no such program is running. The module
    // directory below comes from the real executable instead.
    ASSERT_TRUE(machine.init(u"/opt/tmv/bin/app"));
    EXPECT_EQ(currentMachine(), &machine);
    EXPECT_TRUE(machine.executablePath().equalsCString("/opt/tmv/bin/app"));
    char16_t buffer[1000];
    ASSERT_NE(platform::executablePath(buffer, 512), 0u);
    std::string exe = narrow(buffer);
    // The directory has no trailing slash: /a/b/app gives /a/b. exe is a copy, so the buffer can
    // be reused for the current directory.
    EXPECT_EQ(std::string(machine.moduleDirectory().data), exe.substr(0, exe.rfind('/')));
    ASSERT_NE(platform::currentDirectory(buffer, 1000), 0u);
    EXPECT_EQ(std::string(machine.currentDirectory().data), narrow(buffer));
    EXPECT_GE(runtimeGlobals().classTable.capacity, 4096u);
    machine.releaseRoots();
    machine.teardown();
    EXPECT_EQ(currentMachine(), nullptr);
}

TEST(MachineStart, ClassAtNumber70GrowsTheTableTo4166Entries) {
    VirtualMachine machine;
    ASSERT_TRUE(machine.init());
    ASSERT_EQ(runtimeGlobals().classTable.size, 0u);
    Class* cls = machine.newClassObject();
    // The type number has to be set before registration, which uses it to enter the class's cell
    // for builtinClassCell.
    cls->setTypeNumber(TYPE_INT);
    ASSERT_NE(registerClass(&machine, "/int", cls, 70), nullptr);
    // The table grows by 4096 entries beyond the number asked for, 70 + 4096 = 4166, and not just
    // to 71.
    EXPECT_EQ(runtimeGlobals().classTable.size, 4166u);
    EXPECT_EQ(runtimeGlobals().classTable.at(70)->objectPayload(), cls);
    EXPECT_EQ(machine.builtinClassCell(TYPE_INT), runtimeGlobals().classTable.at(70));
    EXPECT_EQ(cls->refCount(), 3) << "allocation, ClassTable and class list";
    // Gives back the allocation's reference. The two that remain belong to the machine and go
    // during shutdown.
    releaseRef(cls);
    machine.releaseRoots();
    machine.teardown();
    EXPECT_EQ(runtimeGlobals().classTable.size, 0u);
    EXPECT_EQ(machine.poolSlot(POOL_CLASS).blockCount(), 0u);
}

class MachineLifecycleTest : public ClassMachineTest {};

TEST_F(MachineLifecycleTest, RegistrationFillsTheListsTheMapAndTheWellKnownClasses) {
    Class* first = registerBuiltin("/Point", 40, {});
    Class* second = registerBuiltin("/Point", 41, {});
    // A name may be registered twice; lookup by name then yields the later class, and its position
    // is the last in the class list.
    EXPECT_EQ(machine.findClassByName("/Point", 6), second);
    EXPECT_EQ(machine.classPositionByName("/Point", 6),
              static_cast<int64_t>(machine.classList().size() - 1));
    EXPECT_STREQ(first->nameRecord(), "/Point");
    // This compares addresses, not text: both classes share one name record.
    EXPECT_EQ(first->nameRecord(), second->nameRecord());
    EXPECT_EQ(machine.classPositionByName("/Nowhere", 8), -1);
    EXPECT_EQ(machine.findClassByName("/Nowhere", 8), nullptr);
    Class* div = registerBuiltin("/DivByZeroException", 28, {"message", "errcode"});
    // Registering a class under a well-known path is enough to fill the matching pointer.
    EXPECT_EQ(wellKnownClasses().divByZeroException, div);
    EXPECT_EQ(wellKnownClasses().illegalArgumentException,
              machine.findClassByName("/IllegalArgumentException", 25));
    // Only whole paths count.
    registerBuiltin("/ObjectX", 42, {});
    // "/ObjectX" begins with "/Object", so a prefix match would have replaced the well-known
    // class.
    EXPECT_STREQ(wellKnownClasses().object->nameRecord(), "/Object");
}

TEST_F(MachineLifecycleTest, StartHooksRunInLoadOrderAndExitHooksLastFirst) {
    struct Recorder : NativeLibraries {
        void callStartHook(Context* c, PluginStartHook hook, int32_t reason) override {
            // The low four bits give back the number put into the fake hook: 0x1001 & 0xf is 1,
            // which with reason 1 is logged as "start1/1".
            order.push_back("start" + std::to_string(reinterpret_cast<uintptr_t>(hook) & 0xf) +
                            "/" + std::to_string(reason));
            EXPECT_NE(c, nullptr);
        }
        void callExitHook(Context*, PluginExitHook hook) override {
            order.push_back("exit" + std::to_string(reinterpret_cast<uintptr_t>(hook) & 0xf));
        }
        int64_t callNativeInt(uint8_t, void*, int32_t, const uint8_t*, Value*) override {
            return 0;
        }
        double callNativeDouble(uint8_t, void*, int32_t, const uint8_t*, Value*) override {
            return 0;
        }
        void destroyEnvValuePool() override {}
        std::vector<std::string> order;
    } recorder;
    struct Agent : XDebuggeeClient {
        void destroy() override { ++destroyed; }
        void setMachine(VirtualMachine*) override {}
        void setProgram(Context*, exec::DebugInfo*) override {}
        void waitForDebuggee(int32_t, int32_t) override {}
        // Writes to the recorder's list, so that the order between the debug maps and the hooks
        // can be checked too.
        void buildDebugMaps() override { order->push_back("maps"); }
        void sendDebugMessage(const char*) override {}
        uint32_t debugHook(Context*, uint32_t w) override { return w; }
        void suspendForDebugger(Context*, bool, Value*) override {}
        bool checkStep(Context*, int32_t) override { return false; }
        void reportThreads(Context*, Value*, int32_t, int32_t) override {}
        bool isConnected() override { return false; }
        std::vector<std::string>* order = nullptr;
        int destroyed = 0;
    } agent;
    agent.order = &recorder.order;
    machine.setNativeLibraries(&recorder);
    machine.setDebuggerAgent(&agent);
    // Hook values stand for functions; the recorder only looks at them.
    auto start = [](uintptr_t n) { return reinterpret_cast<PluginStartHook>(0x1000 + n); };
    auto exit = [](uintptr_t n) { return reinterpret_cast<PluginExitHook>(0x2000 + n); };
    machine.addStartHook(start(1));
    machine.addStartHook(start(2));
    machine.addStartHook(start(3));
    machine.addExitHook(exit(1));
    machine.addExitHook(exit(2));
    // The preallocated exceptions do not exist yet; runStartHooks creates them.
    EXPECT_TRUE(preallocatedExceptions().outOfMemory.isNull());
    machine.runStartHooks(ctx);
    // Running the hooks empties the list, so a second run would not call them again.
    EXPECT_EQ(machine.startHookCount(), 0u);
    machine.runExitHooks(ctx);
    EXPECT_EQ(machine.exitHookCount(), 0u);
    // The debug maps are built before the first start hook, and the exit hooks run in reverse
    // order of their registration.
    std::vector<std::string> expected = {"maps",     "start1/1", "start2/1",
                                         "start3/1", "exit2",    "exit1"};
    EXPECT_EQ(recorder.order, expected);
    // The preallocated exceptions of the classes that exist; the others stay null.
    Value& oom = preallocatedExceptions().outOfMemory;
    ASSERT_EQ(oom.typeCode(), TYPE_OBJECT);
    // Instances of script classes are Class objects themselves, hence the cast.
    EXPECT_TRUE(static_cast<Class*>(oom.objectPayload())
                    ->isInstanceOf(wellKnownClasses().outOfMemoryException));
    // No class with this well-known path is registered in this test, so there is nothing to make
    // an instance of.
    EXPECT_TRUE(preallocatedExceptions().divByZero.isNull());
    // Setting another agent, or none, destroys the current one. It is done here because the agent
    // is a local that ends with the test.
    machine.setDebuggerAgent(nullptr);
    EXPECT_EQ(agent.destroyed, 1);
}

TEST_F(MachineLifecycleTest, MemoryStatsCountPoolsAndAskTheClassLibrary) {
    struct Library : ClassLibrary {
        void registerBuiltinClasses(VirtualMachine*, Context*) override {}
        void closeScriptPipes(VirtualMachine*) override {}
        int32_t stdoutWrite(const char*) override { return 0; }
        // Just a recognisable figure, to show that the machine passes the library's answer on
        // unchanged.
        uint64_t jsonNodeBytes() override { return 4321; }
    } library;
    MemoryStats before{};
    machine.getMemoryStats(before);
    // With no class library set there is nobody to ask, and the figure is 0.
    EXPECT_EQ(before.jsonNodeBytes, 0u);
    machine.setClassLibrary(&library);
    Value a, b;
    wellKnownClasses().object->newInstance(ctx, &a);
    wellKnownClasses().object->newInstance(ctx, &b);
    MemoryStats after{};
    machine.getMemoryStats(after);
    // Instances come from the same pool as the classes themselves.
    EXPECT_EQ(after.classBlocks, before.classBlocks + 2);
    EXPECT_EQ(after.contextBlocks, 1u);
    // These are the two stacks of the fixture's one Context.
    EXPECT_EQ(after.closesureBlocks, 2u);
    EXPECT_EQ(after.jsonNodeBytes, 4321u);
    EXPECT_GT(after.heapBytesInUse, 0u);
    a.clear();
    b.clear();
    // The library is a local, so the machine must let go of it before the test returns.
    machine.setClassLibrary(nullptr);
}

// A built-in class whose finaliser is a native: its instance, kept by a static
// of the class, dies during teardown, and its finaliser must still find its
// NativeStubItem.
int finaliserRuns = 0;
void countingFinaliser(Context*, Value* self, Value*, int32_t, Value*) {
    // The object must still be intact when its finaliser sees it.
    EXPECT_EQ(self->typeCode(), TYPE_OBJECT);
    ++finaliserRuns;
}

TEST(MachineShutdown, ReleaseRootsAndTeardownEmptyEverythingInOrder) {
    finaliserRuns = 0;
    // The item list belongs to the process, not to the machine, so it can be checked for leftovers
    // once the machine has been torn down.
    auto& items = runtimeGlobals().nativeStubItems;
    {
        VirtualMachine machine;
        ASSERT_TRUE(machine.init());
        Context* ctx = machine.newContext();
        ASSERT_TRUE(exec::registerRunningThread(ctx));
        Class* resource = machine.newClassObject();
        const char* statics[] = {"instance"};
        resource->setStaticNames(statics, 1);
        resource->setSimpleName("Resource", 8);
        // The last flag makes this native the class's finaliser.
        ASSERT_NE(resource->addNativeMethod(&machine, {countingFinaliser, false, true}), nullptr);
        ASSERT_NE(registerClass(&machine, "/Resource", resource, 60), nullptr);
        // From here on the registration alone keeps the class alive.
        releaseRef(resource);
        EXPECT_EQ(items.size, 1u);

        Value kept;
        ASSERT_TRUE(resource->newInstance(ctx, &kept));
        // The static cell takes its own reference, so after kept.clear() the instance lives only
        // through its class.
        resource->staticCell(0, 0)->assign(kept);
        kept.clear();
        Value rooted;
        ASSERT_TRUE(resource->newInstance(ctx, &rooted));
        machine.addRoot(rooted.objectPayload());
        rooted.clear();
        alignas(8) static Value globalCell;
        ASSERT_TRUE(resource->newInstance(ctx, &globalCell));
        machine.addGlobalCell(&globalCell);
        machine.internMemberName("/Resource@/Resource/instance", 28, 0);
        // The class itself and its three instances: one in the static, one as a root and one in
        // the global cell.
        EXPECT_EQ(machine.poolSlot(POOL_CLASS).blockCount(), 4u);

        // The Context is taken off the running threads before its last reference is dropped.
        exec::unregisterRunningThread(ctx);
        releaseRef(ctx);
        machine.releaseRoots();
        // The root and the global cell are gone; the class and its static stay.
        EXPECT_EQ(finaliserRuns, 2);
        EXPECT_TRUE(globalCell.isNull());
        EXPECT_TRUE(globalCell.isShared());
        // What is left is the class and the instance in its static.
        EXPECT_EQ(machine.poolSlot(POOL_CLASS).blockCount(), 2u);
        // The name no longer leads to the class, yet the class is still alive and its name record
        // can still be read below.
        EXPECT_EQ(machine.findClassByName("/Resource", 9), nullptr);
        EXPECT_EQ(machine.symbols().size(), 0u);
        EXPECT_EQ(machine.builtinClassCell(TYPE_INT), nullptr);
        EXPECT_STREQ(resource->nameRecord(), "/Resource");

        machine.teardown();
        // The third run is the critical one: the class is on its way out, but its native must stay
        // callable until the static's instance has been finalised.
        EXPECT_EQ(finaliserRuns, 3) << "the static's instance was finalised through its item";
        EXPECT_EQ(items.size, 0u);
        EXPECT_EQ(runtimeGlobals().classTable.size, 0u);
        EXPECT_EQ(machine.classList().size(), 0u);
        EXPECT_EQ(currentMachine(), nullptr);
        EXPECT_EQ(wellKnownClasses().object, nullptr);
        for (uint32_t k = 0; k < POOL_KIND_COUNT; ++k) {
            EXPECT_EQ(machine.poolSlot(static_cast<PoolKind>(k)).blockCount(), 0u) << k;
        }
        // Must also work on a machine that is already torn down and has no agent.
        machine.stopServices();
    }
}

// Only records what reaches it. The loop state behind beginConnectionLoop, waitInLoop and
// stopRequested comes from the base class.
struct LoopAgent : XDebuggeeClient {
    void destroy() override { destroyed = true; }
    void setMachine(VirtualMachine*) override {}
    void setProgram(Context*, exec::DebugInfo*) override {}
    void waitForDebuggee(int32_t, int32_t) override {}
    void buildDebugMaps() override {}
    void sendDebugMessage(const char* text) override { messages.push_back(text); }
    uint32_t debugHook(Context*, uint32_t w) override { return w; }
    void suspendForDebugger(Context*, bool, Value*) override {}
    bool checkStep(Context*, int32_t) override { return false; }
    void reportThreads(Context*, Value*, int32_t, int32_t) override {}
    bool isConnected() override { return connected; }
    bool destroyed = false;
    bool connected = false;
    std::vector<std::string> messages;
};

TEST(MachineShutdown, StopServicesWaitsOnlyForALoopThatRuns) {
    // Both agents are declared outside the machine's block, because their destroyed flags are read
    // after the machine has let go of them.
    LoopAgent idle;
    LoopAgent running;
    {
        VirtualMachine machine;
        ASSERT_TRUE(machine.init());
        machine.stopServices();  // no agent at all
        machine.setDebuggerAgent(&idle);
        EXPECT_FALSE(machine.isDebuggerConnected());
        // The machine asks the agent on each call and keeps no copy of the answer.
        idle.connected = true;
        EXPECT_TRUE(machine.isDebuggerConnected());
        machine.sendDebugMessage("模块:[x]已加载!");
        ASSERT_EQ(idle.messages.size(), 1u);
        machine.stopServices();  // its loop never started: returns at once
        // The stop request is recorded even though there was no loop to wait for.
        EXPECT_TRUE(idle.stopRequested());

        machine.setDebuggerAgent(&running);
        EXPECT_TRUE(idle.destroyed);
        // The loop is marked as begun on this thread, before the other one starts. If the new
        // thread did it, stopServices could come first, find no loop and return at once.
        ASSERT_TRUE(running.beginConnectionLoop());
        std::thread loop([&] {
            // Leaves the loop once a stop is requested; until then each wait has no time limit.
            while (!running.waitInLoop(-1)) {
            }
            running.endConnectionLoop();
        });
        machine.stopServices();
        // Checked before the join, so it is stopServices that waited for endConnectionLoop and not
        // the join.
        EXPECT_TRUE(running.isStopped());
        loop.join();
        machine.releaseRoots();
        machine.teardown();
    }
    EXPECT_TRUE(running.destroyed);
}

}  // namespace
