// The asynchronous adapters over script objects, driven by a test native
// (class 902) that builds an InternalAsyncInput or InternalAsyncOutput around the
// script object it is given and runs one operation on the calling script thread.

#include <gtest/gtest.h>

#include <string>

#include "exec/exceptions.h"
#include "exec/nativeregistry.h"
#include "net/asyncadapters.h"
#include "unit/runtime/quiet_endpoint.h"
#include "unit/runtime/harness.h"
#include "vm/context.h"
#include "vm/value.h"

namespace runtimetest {
namespace {

constexpr uint32_t PROBE_CLASS = 902;

// The endpoint that the adapters hand to the script as a wrapper; never called.
QuietEndpoint quietOutput;
uint8_t bytes[4] = {'a', 'b', 'c', 'd'};

// probe(target, op): 0 dataArrives of 0 bytes, 1 newInstance, 2 notify twice,
// 3 dataArrives of "abcd", 4 newInstance with an exception already pending,
// 5 an output's newInstance with an 8-character host. The result is a String saying what the
// adapter answered.
void nativeProbe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    int32_t op = -1;
    if (argc > 1) {
        args[1].getInt(op);
    }
    std::string answer;
    if (op >= 5) {
        net::InternalAsyncOutput output(ctx->machine, args[0]);
        answer = "id=" + std::to_string(output.newInstance(nullptr, "12345678", 80, 5));
    } else {
        net::InternalAsyncInput input(ctx->machine, args[0]);
        switch (op) {
            case 0:
                answer =
                    input.dataArrives(&quietOutput, 7, nullptr, 0) ? "data0=true" : "data0=false";
                break;
            case 1:
                answer = input.newInstance(&quietOutput, 3, 77, 9) ? "new=true" : "new=false";
                break;
            case 2:
                input.notify(&quietOutput, 4, 1, true, 2, 3);
                input.notify(&quietOutput, 4, 1, true, 2, 3);
                answer = "notified";
                break;
            case 3:
                answer =
                    input.dataArrives(&quietOutput, 8, bytes, 4) ? "data4=true" : "data4=false";
                break;
            case 4:
                exec::throwIllegalArgument(ctx, "already pending");
                answer = input.newInstance(&quietOutput, 3, 77, 9) ? "pending new=true"
                                                                   : "pending new=false";
                break;
            default:
                answer = "op?";
        }
    }
    result->setString(ctx, answer.data(), answer.size());
}

// /t/In: newInstance notes its arguments and returns member 0 (an int, so the
// adapter reads a refusal); notify keeps the first wrapper in member 1 and notes
// whether the second is another object; dataArrives notes its context, its
// array's first element (or the index error) and its range, keeps the array in
// member 2 and returns true. /t/Out: newInstance notes its host and port and
// returns 42.
constexpr const char PROGRAM[] = R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
        newObject @inCell
        assign local[1], r0
        assign local[3], 0
ops:    compare local[3], 3
        jumpIfGreater @kept
        push local[1]
        push local[3]
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        addAssign local[3], 1
        jump @ops
kept:   loadField local[1], 0, 2
        assign local[2], r0
        addCatchClause class[25], @keptErr
        enterTry 0
        loadElement local[2], 0
        leaveTry 0
        endFinally
        push "kept array readable"
        callMethod @note, 1
        jump @pending
keptErr: endFinally
        push "kept array: index error"
        callMethod @note, 1
pending: addCatchClause class[28], @pendErr
        enterTry 0
        push local[1]
        push 4
        callMethod @probe, 2
        leaveTry 0
        endFinally
        push "no exception"
        callMethod @note, 1
        jump @output
pendErr: endFinally
        push exception
        callMethod @note, 1
output: newObject @outCell
        assign local[2], r0
        push local[2]
        push 5
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        assign r0, 0
        returnFromMethod

inNotify: growFrame 6
        compare member[0, 1], null
        jumpIfNotEqual @inSecond
        assign member[0, 1], local[0]
        returnFromMethod
inSecond: compare member[0, 1], local[0]
        jumpIfEqual @inSame
        push "second wrapper is another object"
        callMethod @note, 1
        returnFromMethod
inSame: push "second wrapper is the first"
        callMethod @note, 1
        returnFromMethod
inNew:  growFrame 4
        push local[1]
        callMethod @note, 1
        push local[2]
        callMethod @note, 1
        push local[3]
        callMethod @note, 1
        assign r0, member[0, 0]
        returnFromMethod
inData: growFrame 6
        assign member[0, 2], local[2]
        push local[1]
        callMethod @note, 1
        addCatchClause class[25], @inDataErr
        enterTry 0
        loadElement local[2], 0
        assign local[5], r0
        leaveTry 0
        endFinally
        push local[5]
        callMethod @note, 1
        jump @inDataRange
inDataErr: endFinally
        push "element 0: index error"
        callMethod @note, 1
inDataRange: push local[3]
        callMethod @note, 1
        push local[4]
        callMethod @note, 1
        assign r0, true
        returnFromMethod
inDelete: growFrame 2
        assign r0, true
        returnFromMethod
inIdle: growFrame 2
        assign r0, true
        returnFromMethod
inInit: assign member[0, 0], 5
        assign member[0, 1], null
        assign member[0, 2], null
        endInitializer

outSend: growFrame 6
        assign r0, false
        returnFromMethod
outDelete: growFrame 2
        returnFromMethod
outNew: growFrame 4
        push local[1]
        callMethod @note, 1
        push local[2]
        callMethod @note, 1
        assign r0, long[42]
        returnFromMethod
outId:  growFrame 1
        assign r0, long[0]
        returnFromMethod
outClone: growFrame 1
        assign r0, long[0]
        returnFromMethod
outRelease: growFrame 1
        returnFromMethod

.constants
        classcell inCell
        classcell outCell
.end
.class In cell=@inCell path="/t/In" init=@inInit super=class[21]
        method notify "/void@/t/In/notify(/AsyncOutput,/int,/long,/bool,/long,/int)" @inNotify
        method newInstance "/bool@/t/In/newInstance(/AsyncOutput,/int,/long,/long)" @inNew
        method dataArrives "/bool@/t/In/dataArrives(/AsyncOutput,/long,/byte[],/int,/int)" @inData
        method deleteInstance "/bool@/t/In/deleteInstance(/AsyncOutput,/long)" @inDelete
        method inactiveTimeoutVerify "/bool@/t/In/inactiveTimeoutVerify(/AsyncOutput,/long)" @inIdle
        field answer "/int@/t/In/answer"
        field wrapper "/AsyncOutput@/t/In/wrapper"
        field kept "/byte[]@/t/In/kept"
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
probe:  nativeStub native[902, 14, 0], "/String@/T/probe()"
)tasm";

using AsyncAdapters = RuntimeHarness;

TEST_F(AsyncAdapters, ForwardedCallsAndTheirEdges) {
    static const exec::NativeEntry entries[] = {{nativeProbe, false, false}};
    ASSERT_EQ(exec::registerNatives(PROBE_CLASS, entries, 1), 1);
    run(PROGRAM, 0);
    EXPECT_EQ(trace(),
              // 0 bytes: an empty array, offset 0 and length 0
              "7L;element 0: index error;0;0;data0=true;"
              // a newInstance answering an int refuses
              "3;77L;9L;new=false;"
              // each call has its own wrapper
              "second wrapper is another object;notified;"
              // the array reads the caller's bytes during the call only
              "8L;type1;0;4;data4=true;kept array: index error;"
              // with an exception pending nothing runs, and the exception stays
              "/IllegalArgumentException|msg=already pending|code=null;"
              // the host arrives as a String of its 8 characters
              "12345678;80;id=42;");
}

}  // namespace
}  // namespace runtimetest
