// An adapter on a thread that cannot attach: once the end-of-program wait has
// closed the listing, a foreign thread's call answers 0 or false and runs no
// script method, while the thread running the stop sequence still reaches the
// script. Driven by a test native (class 903) on the main script thread, which
// leaves RunningThreads for the wait and comes back afterwards.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "exec/nativeregistry.h"
#include "exec/threads.h"
#include "net/asyncadapters.h"
#include "unit/runtime/harness.h"
#include "unit/runtime/quiet_endpoint.h"
#include "vm/context.h"
#include "vm/value.h"

namespace runtimetest {
namespace {

constexpr uint32_t PROBE_CLASS = 903;

QuietEndpoint quiet;
uint8_t bytes[4] = {'a', 'b', 'c', 'd'};

// Every operation of both adapters, as "name=answer" separated by spaces.
std::string everyOperation(vm::VirtualMachine* machine, vm::Value& in, vm::Value& out) {
    net::InternalAsyncInput input(machine, in);
    net::InternalAsyncOutput output(machine, out);
    auto yes = [](bool b) { return b ? std::string("true") : std::string("false"); };
    std::string answer;
    input.notify(&quiet, 4, 1, true, 2, 3);
    answer += "new=" + yes(input.newInstance(&quiet, 3, 77, 9));
    answer += " data=" + yes(input.dataArrives(&quiet, 8, bytes, 4));
    answer += " delete=" + yes(input.deleteInstance(&quiet, 8));
    answer += " idle=" + yes(input.inactiveTimeoutVerify(&quiet, 8));
    answer += " send=" + yes(output.dataDeparture(&quiet, 8, 1, bytes, 4));
    output.deleteInstance(&quiet, 8);
    answer += " open=" + std::to_string(output.newInstance(&quiet, "host", 80, 5));
    answer += " id=" + std::to_string(output.getInstanceId(8));
    answer += " clone=" + std::to_string(output.cloneContext(8));
    output.releaseContext(8);
    return answer;
}

// probe(in, out): the main thread leaves RunningThreads, the end-of-program wait
// closes the listing, a foreign thread runs every operation, then this thread
// (the stop sequence's) does; the listing is opened again and the main thread
// listed as before. The result says what each answered.
void nativeProbe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    if (argc < 2) {
        return;
    }
    vm::VirtualMachine* machine = ctx->machine;
    exec::unregisterRunningThread(ctx);
    exec::waitAllThreadsForExit();
    std::string foreign;
    std::thread worker([&] {
        // An engine worker keeps its Context; refused all the same.
        exec::KeptThreadContext keep;
        foreign = everyOperation(machine, args[0], args[1]);
    });
    worker.join();
    std::string stop = everyOperation(machine, args[0], args[1]);
    exec::reopenThreadListing();
    bool relisted = exec::registerRunningThread(ctx);
    std::string answer = "foreign: " + foreign + "|stop: " + stop + (relisted ? "" : "|unlisted");
    result->setString(ctx, answer.data(), answer.size());
}

// /t/In and /t/Out note each method that runs and answer true, or 42 for a
// long.
constexpr const char PROGRAM[] = R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 3
        newObject @inCell
        assign local[1], r0
        newObject @outCell
        assign local[2], r0
        push local[1]
        push local[2]
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        assign r0, 0
        returnFromMethod

inNotify: growFrame 6
        push "in.notify"
        callMethod @note, 1
        returnFromMethod
inNew:  growFrame 4
        push "in.new"
        callMethod @note, 1
        assign r0, true
        returnFromMethod
inData: growFrame 5
        push "in.data"
        callMethod @note, 1
        assign r0, true
        returnFromMethod
inDelete: growFrame 2
        push "in.delete"
        callMethod @note, 1
        assign r0, true
        returnFromMethod
inIdle: growFrame 2
        push "in.idle"
        callMethod @note, 1
        assign r0, true
        returnFromMethod

outSend: growFrame 6
        push "out.send"
        callMethod @note, 1
        assign r0, true
        returnFromMethod
outDelete: growFrame 2
        push "out.delete"
        callMethod @note, 1
        returnFromMethod
outNew: growFrame 4
        push "out.new"
        callMethod @note, 1
        assign r0, long[42]
        returnFromMethod
outId:  growFrame 1
        push "out.id"
        callMethod @note, 1
        assign r0, long[42]
        returnFromMethod
outClone: growFrame 1
        push "out.clone"
        callMethod @note, 1
        assign r0, long[42]
        returnFromMethod
outRelease: growFrame 1
        push "out.release"
        callMethod @note, 1
        returnFromMethod

.constants
        classcell inCell
        classcell outCell
.end
.class In cell=@inCell path="/t/In" super=class[21]
        method notify "/void@/t/In/notify(/AsyncOutput,/int,/long,/bool,/long,/int)" @inNotify
        method newInstance "/bool@/t/In/newInstance(/AsyncOutput,/int,/long,/long)" @inNew
        method dataArrives "/bool@/t/In/dataArrives(/AsyncOutput,/long,/byte[],/int,/int)" @inData
        method deleteInstance "/bool@/t/In/deleteInstance(/AsyncOutput,/long)" @inDelete
        method inactiveTimeoutVerify "/bool@/t/In/inactiveTimeoutVerify(/AsyncOutput,/long)" @inIdle
.end
.class Out cell=@outCell path="/t/Out" super=class[52]
        method dataDeparture "/bool@/t/Out/dataDeparture(/AsyncInput,/long,/long,/byte[],/int,/int)" @outSend
        method deleteInstance "/void@/t/Out/deleteInstance(/AsyncInput,/long)" @outDelete
        method newInstance "/long@/t/Out/newInstance(/AsyncInput,/String,/int,/long)" @outNew
        method getInstanceId "/long@/t/Out/getInstanceId(/long)" @outId
        method cloneContext "/long@/t/Out/cloneContext(/long)" @outClone
        method releaseContext "/void@/t/Out/releaseContext(/long)" @outRelease
.end

.link
note:   nativeStub native[900, 14, 6], "/void@/T/note()"
probe:  nativeStub native[903, 14, 0], "/String@/T/probe()"
)tasm";

using AsyncAdapterRefusal = RuntimeHarness;

TEST_F(AsyncAdapterRefusal, AThreadThatCannotAttachRunsNoScript) {
    static const exec::NativeEntry entries[] = {{nativeProbe, false, false}};
    ASSERT_EQ(exec::registerNatives(PROBE_CLASS, entries, 1), 1);
    run(PROGRAM, 0);
    EXPECT_EQ(trace(),
              // the stop sequence's thread reaches every method
              "in.notify;in.new;in.data;in.delete;in.idle;"
              "out.send;out.delete;out.new;out.id;out.clone;out.release;"
              // the foreign thread ran none and got 0 and false throughout
              "foreign: new=false data=false delete=false idle=false send=false open=0 id=0 "
              "clone=0|stop: new=true data=true delete=true idle=true send=true open=42 id=42 "
              "clone=42;");
}

}  // namespace
}  // namespace runtimetest
