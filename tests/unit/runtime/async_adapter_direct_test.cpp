// The adapters over a script wrapper of a native endpoint: a target of exactly
// /NativeAsyncInput or /NativeAsyncOutput is reached without the script (the
// endpoint passed in arrives unchanged, not as an adapter over a wrapper made
// for the call), a subclass still goes through its script method, and once the
// end-of-program wait has closed the listing a foreign thread gets 0 and false
// from the endpoint's adapter as it would from a script one. Driven by a test
// native (class 904) on the main script thread.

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

constexpr uint32_t PROBE_CLASS = 904;

QuietEndpoint quiet;
uint8_t bytes[4] = {'a', 'b', 'c', 'd'};

// The endpoint inside the wrappers: notes each call with its arguments and
// whether the endpoint passed in is the caller's own ("same") or something
// else ("other"), and answers true or 7.
class RecordingEndpoint final : public qostl::qoIAsyncDirectOutput,
                                public qostl::qoIAsyncDirectInput {
public:
    std::string log;

    bool dataDeparture(qostl::qoIAsyncDirectInput* input, int64_t context, int64_t tag,
                       const uint8_t* data, int32_t length) override {
        std::string detail = std::to_string(tag);
        detail.append(":").append(reinterpret_cast<const char*>(data), length);
        note("send", input, context, detail);
        return true;
    }
    void deleteInstance(qostl::qoIAsyncDirectInput* input, int64_t context) override {
        note("out.delete", input, context, "");
    }
    int64_t newInstance(qostl::qoIAsyncDirectInput* input, const char* host, int32_t port,
                        int64_t tag) override {
        std::string detail(host);
        detail.append(":").append(std::to_string(port));
        note("open", input, tag, detail);
        return 7;
    }
    int64_t getInstanceId(int64_t context) override {
        plain("id:" + std::to_string(context));
        return 7;
    }
    int64_t cloneContext(int64_t context) override {
        plain("clone:" + std::to_string(context));
        return 7;
    }
    void releaseContext(int64_t context) override { plain("release:" + std::to_string(context)); }
    void notify(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t, bool success,
                int64_t context, int32_t count) override {
        std::string detail = std::to_string(type);
        detail.append(success ? ":ok:" : ":failed:").append(std::to_string(count));
        note("notify", output, context, detail);
    }
    bool newInstance(qostl::qoIAsyncDirectOutput* output, int32_t, int64_t,
                     int64_t context) override {
        note("new", output, context, "");
        return true;
    }
    bool dataArrives(qostl::qoIAsyncDirectOutput* output, int64_t context, uint8_t* data,
                     int32_t length) override {
        note("data", output, context, std::string(reinterpret_cast<char*>(data), length));
        return true;
    }
    bool deleteInstance(qostl::qoIAsyncDirectOutput* output, int64_t context) override {
        note("in.delete", output, context, "");
        return true;
    }
    bool inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput* output, int64_t context) override {
        note("idle", output, context, "");
        return true;
    }
    void release() override {}

private:
    void plain(const std::string& text) {
        if (!log.empty()) {
            log.append(" ");
        }
        log.append(text);
    }
    // "what(same|other,context)", then ":detail" when there is one.
    void note(const char* what, const qostl::qoIAsyncDirectInput* passed, int64_t context,
              const std::string& detail) {
        note(what, passed == &quiet, context, detail);
    }
    void note(const char* what, const qostl::qoIAsyncDirectOutput* passed, int64_t context,
              const std::string& detail) {
        note(what, passed == &quiet, context, detail);
    }
    void note(const char* what, bool same, int64_t context, const std::string& detail) {
        if (!log.empty()) {
            log.append(" ");
        }
        log.append(what).append(same ? "(same," : "(other,");
        log.append(std::to_string(context)).append(")");
        if (!detail.empty()) {
            log.append(":").append(detail);
        }
    }
};

// Every operation of both adapters, as "name=answer" separated by spaces.
std::string everyOperation(vm::VirtualMachine* machine, vm::Value& in, vm::Value& out) {
    net::InternalAsyncInput input(machine, in);
    net::InternalAsyncOutput output(machine, out);
    auto yes = [](bool b) { return b ? std::string("true") : std::string("false"); };
    std::string answer;
    input.notify(&quiet, 4, 1, true, 2, 3);
    answer += "new=" + yes(input.newInstance(&quiet, 3, 77, 9));
    answer += " data=" + yes(input.dataArrives(&quiet, 8, bytes, 4));
    answer += " empty=" + yes(input.dataArrives(&quiet, 8, bytes, 0));
    answer += " delete=" + yes(input.deleteInstance(&quiet, 8));
    answer += " idle=" + yes(input.inactiveTimeoutVerify(&quiet, 8));
    answer += " send=" + yes(output.dataDeparture(&quiet, 8, 1, bytes, 2));
    output.deleteInstance(&quiet, 8);
    answer += " open=" + std::to_string(output.newInstance(&quiet, nullptr, 80, 5));
    answer += " badport=" + std::to_string(output.newInstance(&quiet, "h", 70000, 5));
    answer += " id=" + std::to_string(output.getInstanceId(8));
    answer += " clone=" + std::to_string(output.cloneContext(8));
    output.releaseContext(8);
    return answer;
}

// probe(sub): wrappers over a recording endpoint get every operation on this
// script thread; the /t/SubIn object gets a dataArrives; then this thread
// leaves RunningThreads, the end-of-program wait closes the listing, a foreign
// thread and then this one (the stop sequence's) run every operation on the
// wrappers; the listing is opened again and this thread listed as before. The
// result says what was answered and what reached the endpoint, by phase.
void nativeProbe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    if (argc < 1) {
        return;
    }
    vm::VirtualMachine* machine = ctx->machine;
    RecordingEndpoint endpoint;
    vm::Value in;
    vm::Value out;
    if (!net::wrapNativeAsyncInput(ctx, &endpoint, nullptr, in) ||
        !net::wrapNativeAsyncOutput(ctx, &endpoint, nullptr, out)) {
        return;
    }
    std::string answer = "script: " + everyOperation(machine, in, out) + " | " + endpoint.log;
    endpoint.log.clear();
    {
        net::InternalAsyncInput sub(machine, args[0]);
        answer +=
            std::string("|sub: data=") + (sub.dataArrives(&quiet, 8, bytes, 4) ? "true" : "false");
    }
    exec::unregisterRunningThread(ctx);
    exec::waitAllThreadsForExit();
    std::string foreign;
    std::thread worker([&] { foreign = everyOperation(machine, in, out); });
    worker.join();
    answer += "|foreign: " + foreign + " | " + endpoint.log;
    endpoint.log.clear();
    answer += "|stop: " + everyOperation(machine, in, out) + " | " + endpoint.log;
    exec::reopenThreadListing();
    if (!exec::registerRunningThread(ctx)) {
        answer += "|unlisted";
    }
    in.clear();
    out.clear();
    result->setString(ctx, answer.data(), answer.size());
}

// /t/SubIn overrides the methods of /NativeAsyncInput: each notes it ran and
// answers true.
constexpr const char PROGRAM[] = R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 2
        newObject @subCell
        assign local[1], r0
        push local[1]
        callMethod @probe, 1
        push r0
        callMethod @note, 1
        assign r0, 0
        returnFromMethod

subNotify: growFrame 6
        push "sub.notify"
        callMethod @note, 1
        returnFromMethod
subNew: growFrame 4
        push "sub.new"
        callMethod @note, 1
        assign r0, true
        returnFromMethod
subData: growFrame 5
        push "sub.data"
        callMethod @note, 1
        assign r0, true
        returnFromMethod
subDelete: growFrame 2
        push "sub.delete"
        callMethod @note, 1
        assign r0, true
        returnFromMethod
subIdle: growFrame 2
        push "sub.idle"
        callMethod @note, 1
        assign r0, true
        returnFromMethod

.constants
        classcell subCell
.end
.class SubIn cell=@subCell path="/t/SubIn" super=class[54]
        method notify "/void@/t/SubIn/notify(/AsyncOutput,/int,/long,/bool,/long,/int)" @subNotify
        method newInstance "/bool@/t/SubIn/newInstance(/AsyncOutput,/int,/long,/long)" @subNew
        method dataArrives "/bool@/t/SubIn/dataArrives(/AsyncOutput,/long,/byte[],/int,/int)" @subData
        method deleteInstance "/bool@/t/SubIn/deleteInstance(/AsyncOutput,/long)" @subDelete
        method inactiveTimeoutVerify "/bool@/t/SubIn/inactiveTimeoutVerify(/AsyncOutput,/long)" @subIdle
.end

.link
note:   nativeStub native[900, 14, 6], "/void@/T/note()"
probe:  nativeStub native[904, 14, 0], "/String@/T/probe()"
)tasm";

using AsyncAdapterDirect = RuntimeHarness;

TEST_F(AsyncAdapterDirect, AWrapperTargetReachesItsEndpointWithoutTheScript) {
    static const exec::NativeEntry entries[] = {{nativeProbe, false, false}};
    ASSERT_EQ(exec::registerNatives(PROBE_CLASS, entries, 1), 1);
    run(PROGRAM, 0);
    const std::string reached =
        "notify(same,2):4:ok:3 new(same,9) data(same,8):abcd in.delete(same,8) idle(same,8) "
        "send(same,8):1:ab out.delete(same,8) open(same,5)::80 id:8 clone:8 release:8";
    const std::string answered =
        "new=true data=true empty=false delete=true idle=true send=true open=7 badport=0 id=7 "
        "clone=7";
    EXPECT_EQ(trace(),
              // the subclass's own method ran, on the script thread
              "sub.data;"
              // the endpoint got the caller's own endpoint each time, and the
              // answers and refusals of the wrappers' natives
              "script: " +
                  answered + " | " + reached +
                  "|sub: data=true"
                  // after the wait a foreign thread reaches nothing
                  "|foreign: new=false data=false empty=false delete=false idle=false "
                  "send=false open=0 badport=0 id=0 clone=0 | "
                  // the stop sequence's thread still does
                  "|stop: " +
                  answered + " | " + reached + ";");
}

}  // namespace
}  // namespace runtimetest
