// InternalStream, the byte stream over a script /Stream object, driven by a test
// native (class 901) that binds one to the script object it is given and runs one
// operation, on the calling script thread or on a thread of its own.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "exec/nativeregistry.h"
#include "net/scriptstream.h"
#include "unit/runtime/harness.h"
#include "vm/context.h"
#include "vm/value.h"

namespace runtimetest {
namespace {

// Kept apart from TEST_CLASS (900), because PROGRAM calls natives of both classes in one run. The
// number is repeated in PROGRAM's @probe stub, and the two have to agree.
constexpr uint32_t PROBE_CLASS = 901;

// What the last operation answered, kept for a probe whose call raised.
std::string lastAnswer;

// Shows the count a read returned beside the bytes it left in the buffer, since the two can
// disagree: a script that fills ten letters but answers 17 gives "read=-1|ABCDEFGHIJ......".
std::string readAnswer(net::InternalStream& stream) {
    // Sixteen dots and the terminating zero. A dot that is still there afterwards marks a byte the
    // read did not touch.
    char buffer[17] = "................";
    // Asks for 16 bytes, not 17, so even a full read leaves the terminating zero in place and the
    // buffer can be appended as a C string.
    int32_t n = stream.read(buffer, 16);
    return "read=" + std::to_string(n) + "|" + buffer;
}

// probe(stream, op): binds an InternalStream to the stream and runs operation op
// (0 read 16, 1 write 5, 2 seek(2, 7), 3 position, 4 length, 5 available,
// 6 close, 7 open and isOpen, 8 read 16 on a thread without a Context, 9 the
// answer of the last probe). The result is a String saying what it answered.
void nativeProbe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    // Stays -1 when the script passes no operation; a stream that binds then answers "op?".
    int32_t op = -1;
    if (argc > 1) {
        args[1].getInt(op);
    }
    std::string answer;
    // Handled before any binding, so asking for the last answer calls nothing in the script. The
    // answer is stored again unchanged below, so asking twice gives the same text.
    if (op == 9) {
        answer = lastAnswer;
    } else {
        // Each probe gets a new stream, so no state of the C++ object passes from one operation to
        // the next. What does carry over is in the script object's members, such as the count in
        // member 0.
        net::InternalStream stream;
        // The argument count is tested first, so args[0] is not touched when there is none. A
        // plain String such as "not a stream" fails to bind and gives "unbound".
        if (argc < 1 || !stream.bind(args[0], ctx)) {
            answer = "unbound";
        } else {
            switch (op) {
                case 0:
                    // Ends in the script's read, which fills ten elements whatever count it
                    // returns from member 0. That lets the test vary the count alone: 10 and 16
                    // come back as they are, while 17 (more than was asked for) and -5 both become
                    // -1.
                    answer = readAnswer(stream);
                    break;
                case 1:
                    // The script answers with member 0 again: 5 is the whole length and is passed
                    // on, 6 is more than was offered and becomes -1.
                    answer = "write=" + std::to_string(stream.write("hello", 5));
                    break;
                case 2:
                    // The script returns the sum of its two arguments, so the expected 9 shows
                    // that both the 2 and the 7 reached it.
                    answer = "seek=" + std::to_string(stream.seek(2, 7));
                    break;
                case 3:
                    answer = "pos=" + std::to_string(stream.position());
                    break;
                case 4:
                    answer = "len=" + std::to_string(stream.length());
                    break;
                case 5:
                    // The 7 is the script's fixed answer. The argument it received is kept in
                    // member 3, which the program notes after the loop over the operations;
                    // "false" is expected there.
                    answer = "avail=" + std::to_string(stream.available());
                    break;
                case 6:
                    // The script's close is a void method that returns at once, and the expected
                    // answer for it is "close=false".
                    answer = stream.close() ? "close=true" : "close=false";
                    break;
                case 7:
                    // Runs in the probe after close, but on a stream of its own, so the expected
                    // "open=true,true" does not depend on that earlier stream.
                    answer = std::string("open=") + (stream.open() ? "true" : "false") + "," +
                             (stream.isOpen() ? "true" : "false");
                    break;
                // The stream was bound on the script thread but is read from a thread that has no
                // Context. The expected count is 6 because the last write step left 6 in member 0;
                // the ten letters arrive all the same.
                case 8: {
                    std::thread other([&] { answer = "thread " + readAnswer(stream); });
                    // The lambda holds answer and stream by reference, so the thread has to end
                    // before answer is read below and before stream goes out of scope.
                    other.join();
                    break;
                }
                default:
                    answer = "op?";
            }
        }
    }
    // Reached even when the script's read raised, because the native runs on after the failed
    // call. The script then gets the exception instead of the result, and operation 9 is its way
    // to learn that the read gave "read=0" and left all sixteen dots.
    lastAnswer = answer;
    result->setString(ctx, answer.data(), answer.size());
}

// /t/Probe: read and write keep the array they get (member 1) and return member
// 0; read fills its first ten elements with A to J, or raises when member 2 is
// 1; available keeps its argument in member 3.
constexpr const char PROGRAM[] = R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
        newObject @probeCell
        assign local[1], r0
        ; a read of 10 bytes lands in the caller's buffer
        push local[1]
        push 0
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        ; the array the script kept is detached
        loadField local[1], 0, 1
        assign local[2], r0
        addCatchClause class[10], @kept
        enterTry 0
        loadElement local[2], 0
        leaveTry 0
        endFinally
        push "kept array readable"
        callMethod @note, 1
        jump @counts
kept:   endFinally
        push exception
        callMethod @note, 1
counts: enterObject local[1]
        assign member[0, 0], 17
        leaveObject
        push local[1]
        push 0
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        enterObject local[1]
        assign member[0, 0], -5
        leaveObject
        push local[1]
        push 0
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        enterObject local[1]
        assign member[0, 0], 16
        leaveObject
        push local[1]
        push 0
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        ; write: the count it returns, the array it kept detached too
        enterObject local[1]
        assign member[0, 0], 5
        leaveObject
        push local[1]
        push 1
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        enterObject local[1]
        assign member[0, 0], 6
        leaveObject
        push local[1]
        push 1
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        ; the other operations
        assign local[3], 2
ops:    compare local[3], 8
        jumpIfGreater @raising
        push local[1]
        push local[3]
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        addAssign local[3], 1
        jump @ops
raising: loadField local[1], 0, 3
        push r0
        callMethod @note, 1
        ; a read that raises: the exception reaches the script, the read moved 0
        enterObject local[1]
        assign member[0, 2], 1
        leaveObject
        addCatchClause class[10], @raised
        enterTry 0
        push local[1]
        push 0
        callMethod @probe, 2
        leaveTry 0
        endFinally
        push "no exception"
        callMethod @note, 1
        jump @last
raised: endFinally
        push exception
        callMethod @note, 1
last:   push local[1]
        push 9
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        push "not a stream"
        push 0
        callMethod @probe, 2
        push r0
        callMethod @note, 1
        assign r0, 0
        returnFromMethod

prRead: growFrame 4
        assign member[0, 1], local[0]
        compare member[0, 2], 1
        jumpIfEqual @prRaise
        assign local[3], 0
prFill: compare local[3], 10
        jumpIfGreaterEqual @prDone
        add local[3], 65
        storeElement local[0], local[3], r0
        addAssign local[3], 1
        jump @prFill
prDone: assign r0, member[0, 0]
        returnFromMethod
prRaise: newObject class[28]
        assign local[3], r0
        enterObject local[3]
        push "read refused"
        callMethod @excNew, 1
        leaveObject
        throwValue local[3]
prWrite: growFrame 3
        assign member[0, 1], local[0]
        assign r0, member[0, 0]
        returnFromMethod
prSeek: growFrame 2
        add local[0], local[1]
        returnFromMethod
prPos:  growFrame 1
        assign r0, long[42]
        returnFromMethod
prLength: growFrame 1
        assign r0, long[4242]
        returnFromMethod
prAvail: growFrame 1
        assign member[0, 3], local[0]
        assign r0, 7
        returnFromMethod
prClose: growFrame 1
        returnFromMethod
prInit: assign member[0, 0], 10
        assign member[0, 1], null
        assign member[0, 2], 0
        assign member[0, 3], null
        endInitializer

.constants
        classcell probeCell
.end
.class Probe cell=@probeCell path="/t/Probe" init=@prInit super=class[33]
        method read "/int@/t/Probe/read(/byte[],/int,/int)" @prRead
        method write "/int@/t/Probe/write(/byte[],/int,/int)" @prWrite
        method seek "/long@/t/Probe/seek(/int,/long)" @prSeek
        method getPosition "/long@/t/Probe/getPosition()" @prPos
        method length "/long@/t/Probe/length()" @prLength
        method available "/long@/t/Probe/available(/bool)" @prAvail
        method close "/void@/t/Probe/close()" @prClose
        field answer "/int@/t/Probe/answer"
        field kept "/byte[]@/t/Probe/kept"
        field raising "/int@/t/Probe/raising"
        field availableArgument "/bool@/t/Probe/availableArgument"
.end

.link
note:   nativeStub native[900, 14, 6], "/void@/T/note()"
probe:  nativeStub native[901, 14, 0], "/String@/T/probe()"
excNew: nativeStub native[28, 14, 1], "/Exception@/Exception/Exception(/String)"
)tasm";

using ScriptStream = RuntimeHarness;

// One program runs all operations in sequence and notes each answer, so the trace is a single
// ordered record. The steps depend on each other through the script object's members: moving one
// can change the count that a later step, such as the read on another thread, reports.
TEST_F(ScriptStream, ForwardedOperationsAndTheirEdges) {
    // Static storage keeps the table valid for the rest of the process. Its position in the table
    // is the ordinal, so this one entry is the 0 in native[901, 14, 0].
    static const exec::NativeEntry entries[] = {{nativeProbe, false, false}};
    // Has to come before run, since the child can call only natives that are registered by the
    // time the program starts. Without the probe no later check means anything, hence an assertion
    // that stops the test.
    ASSERT_EQ(exec::registerNatives(PROBE_CLASS, entries, 1), 1);
    run(PROGRAM, 0);
    // The range error names the array's address, which differs from run to run.
    std::string seen = trace();
    // The searched text is 11 characters long and eight address digits follow it, so the rest
    // starts at address + 19. The result reads "object = 0x?". If the text is absent, seen stays
    // whole and the comparison below shows what came instead.
    size_t address = seen.find("object = 0x");
    if (address != std::string::npos) {
        seen = seen.substr(0, address + 11) + "?" + seen.substr(address + 19);
    }
    // In program order. The index error comes from the array the script kept from the first read:
    // its length is 0 once that read is over, so even element 0 is out of range. The lone "false"
    // is the argument that available received.
    EXPECT_EQ(seen,
              "read=10|ABCDEFGHIJ......;"
              "/IndexOutOfBoundsException|msg=object = 0x? , type = 1, length of array  = 0, "
              "access index = 0|code=null;"
              "read=-1|ABCDEFGHIJ......;read=-1|ABCDEFGHIJ......;read=16|ABCDEFGHIJ......;"
              "write=5;write=-1;seek=9;pos=42;len=4242;avail=7;close=false;open=true,true;"
              "thread read=6|ABCDEFGHIJ......;false;"
              "/IllegalArgumentException|msg=read refused|code=null;read=0|................;"
              "unbound;");
}

}  // namespace
}  // namespace runtimetest
