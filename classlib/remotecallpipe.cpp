// The natives of /RemoteCallPipe and its 256 client stubs. The object's member
// "object" holds its RcpObject: the two function tables, the engine while the
// pipe is open, the server object and event handler that incoming calls and
// connection events run on, the output adapters the engines send through, and
// the input gate handed to the transport.
//
// A server end's engine is passive: its incoming calls run on the transport's
// threads, and the calls it makes are sent without waiting. A client end's
// engine waits for replies, and its incoming calls run on the engine's
// dispatcher. Incoming calls and events run attached to the machine.

#include "classlib/remotecallpipe.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "exec/scriptcalls.h"
#include "exec/threads.h"
#include "foundation/locks.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "net/asyncadapters.h"
#include "net/rcpmessage.h"
#include "net/rcppipe.h"
#include "net/scriptstream.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

constexpr uint8_t RETURNS_NOTHING = 15;

// The methods of /IRCPEventHandler, by index.
constexpr int64_t HANDLER_NEW_INSTANCE = 0;
constexpr int64_t HANDLER_DELETE_INSTANCE = 1;
constexpr int64_t HANDLER_ACCESS_FAILED = 2;
constexpr int64_t HANDLER_TIMEOUT = 3;

const char NOT_ESTABLISHED[] = "RCP NOT ESTABLISHED";
const char PROTOCOL_NOT_MATCH[] = "RCP Protocol Not Match";

// A function table as the image passes it: a u32 count, then per function a u32
// id (not used), a name length n, the return code and n name bytes.
struct FunctionTable {
    uint8_t codes[RCP_STUB_COUNT] = {};
    uint32_t count = 0;
};

uint32_t readU32(const uint8_t* bytes) {
    uint32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// False for a table that is no byte array, holds more than 256 functions, or
// whose records run past the array.
bool readFunctionTable(vm::Value& cell, FunctionTable& table) {
    ByteArrayArg arg(cell);
    vm::Array* array = arg.array();
    if (array == nullptr || array->typeCode() != vm::TYPE_BYTE || array->length() < 4) {
        return false;
    }
    auto size = static_cast<uint64_t>(array->length());
    const uint8_t* bytes = arg.bytes();
    uint32_t count = readU32(bytes);
    if (count > RCP_STUB_COUNT) {
        return false;
    }
    uint64_t position = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - position < 6) {
            return false;
        }
        uint8_t nameLength = bytes[position + 4];
        table.codes[i] = bytes[position + 5];
        position += 6;
        if (size - position < nameLength) {
            return false;
        }
        position += nameLength;
    }
    table.count = count;
    return true;
}

// An output adapter of one open; kept until the pipe is finalised, since the
// engine it was given to may still send through it after a close. Over an
// /Unsi's wrapper the adapter sends through the native endpoint itself, which
// its counted hold on the wrapper keeps alive, instead of through a script call
// per send.
struct OutputLink {
    OutputLink(vm::VirtualMachine* machine, vm::Value& target, OutputLink* next)
        : adapter(machine, target), older(next) {}
    qostl::qoIAsyncDirectOutput* output() { return &adapter; }
    net::InternalAsyncOutput adapter;
    OutputLink* older;
};

class RcpObject;

// A counted use of a pipe's engine; empty when the pipe is not open.
class EngineUse {
public:
    explicit EngineUse(RcpObject* pipe);
    ~EngineUse() {
        if (engine_ != nullptr) {
            engine_->unretain();
        }
    }
    EngineUse(const EngineUse&) = delete;
    EngineUse& operator=(const EngineUse&) = delete;

    net::qoiRCPPipe* get() const { return engine_; }

private:
    net::qoiRCPPipe* engine_ = nullptr;
};

class RcpObject final : public net::qoiRCPCallback {
public:
    explicit RcpObject(vm::VirtualMachine* vm) : machine(vm) {}
    ~RcpObject() {
        server.clear();
        handler.clear();
        OutputLink* next = outputs.load(std::memory_order_acquire);
        while (next != nullptr) {
            OutputLink* link = next;
            next = link->older;
            link->~OutputLink();
            qostl::qoFree(link);
        }
    }

    int32_t dispatchCall(uint32_t methodId, net::qoRCPMessage* message, int64_t context) override;
    bool onNewInstance(int64_t context, int32_t type, int64_t id) override;
    void onDeleteInstance(int64_t context) override { event(HANDLER_DELETE_INSTANCE, context); }
    int32_t transformOutgoing(const uint8_t*, int32_t, qostl::qoVector<uint8_t>&) override {
        return -1;
    }
    int32_t transformIncoming(const uint8_t*, int32_t, qostl::qoVector<uint8_t>&) override {
        return -1;
    }
    void onAccessFailed(int64_t context) override { event(HANDLER_ACCESS_FAILED, context); }
    // All available bytes form one frame: messages carry their own lengths.
    int32_t frameLength(const uint8_t*, int32_t available) override { return available; }
    void onTimeout(int64_t context) override { event(HANDLER_TIMEOUT, context); }
    // A callback already under way may still run after its engine's release;
    // the pipe is freed only once the script object and every engine it made
    // are gone.
    void onEngineDestroyed() override { drop(); }

    void hold() { holds.fetch_add(1, std::memory_order_relaxed); }
    void drop();

    // The engine with a hold taken, or null when the pipe is not open.
    net::qoiRCPPipe* useEngine() {
        qostl::qoSpinHold hold(engineLock);
        if (engine == nullptr || !engine->retain()) {
            return nullptr;
        }
        return engine;
    }
    // The engine's output: the newest adapter.
    qostl::qoIAsyncDirectOutput* output() {
        OutputLink* newest = outputs.load(std::memory_order_acquire);
        return newest != nullptr ? newest->output() : nullptr;
    }
    // Closes the connection the context names, through the engine's output.
    void closeConnection(net::qoiRCPPipe* using_, int64_t context) {
        qostl::qoIAsyncDirectOutput* out = using_ != nullptr ? using_->getOutput() : nullptr;
        if (out != nullptr) {
            out->deleteInstance(&gate, context);
        }
    }
    // Detaches the engine from the pipe and the gate; the caller releases it.
    net::qoiRCPPipe* takeEngine() {
        net::qoiRCPPipe* taken;
        {
            qostl::qoSpinHold hold(engineLock);
            taken = engine;
            engine = nullptr;
        }
        gate.detach();
        return taken;
    }

    vm::VirtualMachine* machine;
    bool isServer = false;
    FunctionTable serverFunctions;
    FunctionTable clientFunctions;
    net::ScriptTarget server;
    net::ScriptTarget handler;
    // Newest first.
    std::atomic<OutputLink*> outputs{nullptr};
    net::RcpInputGate gate;
    // Serialises open, close and finalize.
    qostl::qoSrwLock stateLock{};
    qostl::qoSpinLock engineLock;
    net::qoiRCPPipe* engine = nullptr;
    // One for the script object and one for each engine not yet destroyed.
    std::atomic<uint32_t> holds{1};

private:
    // Runs a handler method with the context as its one argument.
    void event(int64_t index, int64_t context);
};

void RcpObject::drop() {
    if (holds.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // The last engine may end on a transport thread: the script objects the
    // pipe still holds are let go attached to the machine.
    exec::ThreadAttachScope scope(machine);
    this->~RcpObject();
    qostl::qoFree(this);
}

EngineUse::EngineUse(RcpObject* pipe) : engine_(pipe != nullptr ? pipe->useEngine() : nullptr) {}

RcpObject* pipeOf(vm::Value* self) {
    return static_cast<RcpObject*>(peerOfClass(self, REMOTE_CALL_PIPE_CLASS, 0));
}

// ---- Marshalling ----

// The item kind of an array's element type; 0 for element types no item carries.
uint8_t elementKindOf(uint8_t typeCode) {
    switch (typeCode) {
        case vm::TYPE_BYTE:
            return net::RCP_KIND_BYTE;
        case vm::TYPE_CHAR:
            return net::RCP_KIND_CHAR;
        case vm::TYPE_SHORT:
            return net::RCP_KIND_SHORT;
        case vm::TYPE_INT:
            return net::RCP_KIND_INT;
        case vm::TYPE_LONG:
            return net::RCP_KIND_LONG;
        case vm::TYPE_DOUBLE:
            return net::RCP_KIND_DOUBLE;
        case vm::TYPE_BOOL:
            return net::RCP_KIND_BOOL;
        case vm::TYPE_STRING:
            return net::RCP_KIND_STRING;
        default:
            return 0;
    }
}

// The element type of an array item's element kind; 0 for kinds not listed.
uint8_t typeOfElementKind(uint8_t kind) {
    switch (kind) {
        case 0:
        case net::RCP_KIND_BYTES:
        case net::RCP_KIND_BYTE:
            return vm::TYPE_BYTE;
        case net::RCP_KIND_CHAR:
            return vm::TYPE_CHAR;
        case net::RCP_KIND_SHORT:
            return vm::TYPE_SHORT;
        case net::RCP_KIND_INT:
            return vm::TYPE_INT;
        case net::RCP_KIND_LONG:
            return vm::TYPE_LONG;
        case net::RCP_KIND_BOOL:
            return vm::TYPE_BOOL;
        case net::RCP_KIND_DOUBLE:
            return vm::TYPE_DOUBLE;
        case net::RCP_KIND_STRING:
            return vm::TYPE_STRING;
        default:
            return 0;
    }
}

// out := the item bits read as a scalar of the type code; null for any other
// code.
void setScalar(vm::Value& out, uint8_t typeCode, uint64_t bits) {
    switch (typeCode) {
        case vm::TYPE_BYTE:
            out.setByte(static_cast<uint8_t>(bits));
            break;
        case vm::TYPE_CHAR:
            out.setChar(static_cast<uint16_t>(bits));
            break;
        case vm::TYPE_SHORT:
            out.setShort(static_cast<int16_t>(bits));
            break;
        case vm::TYPE_INT:
            out.setInt(static_cast<int32_t>(bits));
            break;
        case vm::TYPE_LONG:
            out.setLong(static_cast<int64_t>(bits));
            break;
        case vm::TYPE_DOUBLE:
            out.setDouble(std::bit_cast<double>(bits));
            break;
        case vm::TYPE_BOOL:
            out.setBool(bits != 0);
            break;
        default:
            out.clear();
            break;
    }
}

void appendU32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, sizeof v);
}

// A String array as an item: the count, then per element its length and bytes.
// False when it would not fit a message.
bool putStringArray(vm::Context* ctx, net::qoRCPMessage* message, vm::Array* array) {
    int64_t n = array->length();
    uint64_t total = 4;
    for (int64_t i = 0; i < n && total <= net::RCP_MAX_BYTES; ++i) {
        vm::Value element;
        if (!array->getElement(ctx, i, element)) {
            element.clear();
            return false;
        }
        StringArg text(&element);
        total += 4 + text.length();
        element.clear();
    }
    if (total > net::RCP_MAX_BYTES) {
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(qostl::qoAlloc(total));
    if (buffer == nullptr) {
        return false;
    }
    appendU32(buffer, static_cast<uint32_t>(n));
    uint64_t position = 4;
    bool fits = true;
    for (int64_t i = 0; i < n && fits; ++i) {
        vm::Value element;
        fits = array->getElement(ctx, i, element);
        if (fits) {
            StringArg text(&element);
            // Another thread may have lengthened an element since the count.
            fits = total - position >= 4 + text.length();
            if (fits) {
                appendU32(buffer + position, static_cast<uint32_t>(text.length()));
                std::memcpy(buffer + position + 4, text.data(), text.length());
                position += 4 + text.length();
            }
        }
        element.clear();
    }
    fits = fits && message->putArray(net::RCP_KIND_STRING, buffer, static_cast<uint32_t>(position));
    qostl::qoFree(buffer);
    return fits;
}

// Appends the item for a script Value: scalars and Strings by their type, arrays
// of the listed element types as array items; null, other objects and other
// types add nothing. False when the message cannot take the item.
bool putValue(vm::Context* ctx, net::qoRCPMessage* message, vm::Value& value) {
    switch (value.typeCode()) {
        case vm::TYPE_BYTE:
            return message->putByte(static_cast<int8_t>(value.payload));
        case vm::TYPE_CHAR:
            return message->putChar(static_cast<uint16_t>(value.payload));
        case vm::TYPE_SHORT:
            return message->putShort(static_cast<int16_t>(value.payload));
        case vm::TYPE_INT:
            return message->putInt(static_cast<int32_t>(value.payload));
        case vm::TYPE_LONG:
            return message->putLong(static_cast<int64_t>(value.payload));
        case vm::TYPE_DOUBLE:
            return message->putDouble(std::bit_cast<double>(value.payload));
        case vm::TYPE_BOOL:
            return message->putBool((value.payload & 0xff) != 0);
        case vm::TYPE_STRING: {
            StringArg text(&value);
            if (text.length() > net::RCP_MAX_BYTES) {
                return false;
            }
            return message->putString(text.data(), static_cast<uint32_t>(text.length()));
        }
        case vm::TYPE_OBJECT:
            break;
        default:
            return true;
    }
    vm::HeldObject held(value);
    vm::Object* object = held.get();
    if (object == nullptr || !object->isArray()) {
        return true;
    }
    auto* array = static_cast<vm::Array*>(object);
    uint8_t type = static_cast<uint8_t>(array->typeCode());
    uint8_t kind = elementKindOf(type);
    if (kind == 0) {
        return true;
    }
    if (kind == net::RCP_KIND_STRING) {
        return putStringArray(ctx, message, array);
    }
    uint64_t bytes = static_cast<uint64_t>(array->length()) * vm::elementSize(type);
    if (bytes > net::RCP_MAX_BYTES) {
        return false;
    }
    const void* data = array->dataPointer();
    return message->putArray(kind, data != nullptr ? data : "", static_cast<uint32_t>(bytes));
}

// out := a String array of the payload's elements, each as its own bytes or as
// uppercase hexadecimal text. False for a payload whose layout is broken (the
// count and lengths are checked before anything is made) or when memory runs
// out.
bool stringArrayOf(vm::Context* ctx, const uint8_t* payload, uint32_t size, bool hex,
                   vm::Value& out) {
    net::RcpItem item;
    item.kind = net::RCP_KIND_BYTES;
    item.elementKind = net::RCP_KIND_STRING;
    item.size = size;
    item.payload = payload;
    qostl::qoVector<net::RcpSpan> spans;
    if (!net::rcpStringArrayElements(item, spans)) {
        spans.destroy();
        return false;
    }
    uint64_t textBytes = 0;
    for (uint64_t i = 0; i < spans.size; ++i) {
        textBytes += hex ? 2ull * spans.at(i)->length : spans.at(i)->length;
    }
    uint64_t count = spans.size;
    auto* texts = static_cast<vm::ArrayText*>(qostl::qoAlloc(sizeof(vm::ArrayText) * (count + 1)));
    auto* chars = static_cast<char*>(qostl::qoAlloc(textBytes + 1));
    bool made = texts != nullptr && chars != nullptr;
    if (made) {
        uint64_t at = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const net::RcpSpan& span = *spans.at(i);
            texts[i].bytes = chars + at;
            texts[i].length = hex ? 2ull * span.length : span.length;
            for (uint32_t k = 0; k < span.length; ++k) {
                if (hex) {
                    chars[at++] = qostl::upperHexDigit(span.bytes[k] >> 4);
                    chars[at++] = qostl::upperHexDigit(span.bytes[k]);
                } else {
                    chars[at++] = static_cast<char>(span.bytes[k]);
                }
            }
        }
        vm::Array* array = ctx->machine->newArray();
        made = array != nullptr && array->initStrings(ctx, texts, static_cast<int64_t>(count));
        if (made) {
            out.setObject(array);
        }
        if (array != nullptr) {
            vm::releaseRef(array);
        }
    }
    qostl::qoFree(texts);
    qostl::qoFree(chars);
    spans.destroy();
    return made;
}

// out := an array of the element type over the payload's bytes, as many
// elements as it holds whole.
bool primitiveArrayOf(vm::Context* ctx, uint8_t type, const uint8_t* payload, uint32_t size,
                      vm::Value& out) {
    vm::Array* array = ctx->machine->newArray();
    if (array == nullptr) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    uint32_t width = vm::elementSize(type);
    uint64_t bytes = size - size % width;
    bool made = array->initFromBytes(
        ctx, type, payload != nullptr ? payload : reinterpret_cast<const uint8_t*>(""), bytes);
    if (made && type == vm::TYPE_BOOL) {
        auto* flags = static_cast<uint8_t*>(array->dataPointer());
        for (uint64_t i = 0; flags != nullptr && i < bytes; ++i) {
            flags[i] = flags[i] != 0 ? 1 : 0;
        }
    }
    if (made) {
        out.setObject(array);
    }
    vm::releaseRef(array);
    return made;
}

// out := the Value of an incoming item. False for an item that cannot be taken:
// a String array whose layout is broken, or memory run out.
bool itemValue(vm::Context* ctx, const net::RcpItem& item, vm::Value& out) {
    switch (item.kind) {
        case net::RCP_KIND_BYTES: {
            uint8_t type = typeOfElementKind(item.elementKind);
            if (type == 0) {
                out.clear();
                return true;
            }
            if (type == vm::TYPE_STRING) {
                return stringArrayOf(ctx, item.payload, item.size, true, out);
            }
            return primitiveArrayOf(ctx, type, item.payload, item.size, out);
        }
        case net::RCP_KIND_STRING:
            return out.setString(ctx, reinterpret_cast<const char*>(item.payload), item.size);
        default:
            // A scalar as its own kind; an invalid kind never passes the parser.
            setScalar(out, typeOfElementKind(item.kind), item.value);
            return true;
    }
}

bool isScalarKind(uint8_t kind) {
    return kind >= net::RCP_KIND_BYTE && kind <= net::RCP_KIND_CHAR;
}

// result := the reply's item 0 as the declared return code, or raises
// "RCP Protocol Not Match" when the item does not fit it.
void replyValue(vm::Context* ctx, uint8_t code, net::qoRCPMessage* reply, vm::Value* result) {
    const net::RcpItem* item = reply->getItem(0);
    if ((code & 0xf0) != 0) {
        uint8_t type = code & 0x0f;
        if (item == nullptr) {
            result->clear();
            return;
        }
        if (item->kind != net::RCP_KIND_BYTES) {
            exec::throwIllegalArgument(ctx, PROTOCOL_NOT_MATCH);
            return;
        }
        vm::Value made;
        if (type == vm::TYPE_STRING) {
            if (!stringArrayOf(ctx, item->payload, item->size, false, made)) {
                made.clear();
                if (ctx->exceptionPending == 0) {
                    exec::throwIllegalArgument(ctx, PROTOCOL_NOT_MATCH);
                }
                return;
            }
        } else if (type >= vm::TYPE_BYTE && type <= vm::TYPE_BOOL) {
            if (!primitiveArrayOf(ctx, type, item->payload, item->size, made)) {
                made.clear();
                return;
            }
        }
        result->moveFrom(made);
        made.clear();
        return;
    }
    if (code == vm::TYPE_STRING) {
        if (item == nullptr) {
            result->clear();
        } else if (item->kind != net::RCP_KIND_STRING) {
            exec::throwIllegalArgument(ctx, PROTOCOL_NOT_MATCH);
        } else {
            result->setString(ctx, reinterpret_cast<const char*>(item->payload), item->size);
        }
        return;
    }
    if (item == nullptr || !isScalarKind(item->kind)) {
        exec::throwIllegalArgument(ctx, PROTOCOL_NOT_MATCH);
        return;
    }
    setScalar(*result, code, item->value);
}

void raiseFatal(vm::Context* ctx, int32_t error) {
    char text[32];
    std::snprintf(text, sizeof text, "RCP FATAL:0x%08X", static_cast<uint32_t>(error));
    exec::throwIllegalArgument(ctx, text);
}

// ---- Calls into the script ----

// One call of a script method on an attached thread: the arguments it pushed
// are given back if the call cannot be made.
class ScriptCall {
public:
    explicit ScriptCall(vm::VirtualMachine* machine) : scope_(machine) {}
    ~ScriptCall() { result.clear(); }
    ScriptCall(const ScriptCall&) = delete;
    ScriptCall& operator=(const ScriptCall&) = delete;

    // A thread that could not be attached, or one with an exception pending,
    // runs nothing.
    vm::Context* context() const {
        vm::Context* ctx = scope_.context();
        return ctx != nullptr && ctx->exceptionPending == 0 ? ctx : nullptr;
    }

    bool push(vm::Value& cell) {
        if (!scope_.context()->pushLocal(cell)) {
            return false;
        }
        ++pushed_;
        return true;
    }
    void dropPushed() {
        vm::Context* ctx = scope_.context();
        if (pushed_ != 0 && ctx->localsStack != nullptr) {
            ctx->localsStack->popSlots(pushed_);
        }
        pushed_ = 0;
    }

    // Runs method index of the object with the pushed arguments; false when it
    // did not return normally.
    bool run(vm::Value& object, int64_t index) {
        vm::Context* ctx = scope_.context();
        if (object.methodCell(0, index) == nullptr) {
            dropPushed();
            return false;
        }
        auto argc = static_cast<int32_t>(pushed_);
        pushed_ = 0;
        int32_t outcome = exec::callScriptMethodByIndex(ctx, object, index, argc, &result);
        return outcome == exec::CALL_RETURNED && ctx->exceptionPending == 0;
    }

    vm::Value result;

private:
    exec::ThreadAttachScope scope_;
    uint64_t pushed_ = 0;
};

void RcpObject::event(int64_t index, int64_t context) {
    vm::Value target;
    if (!handler.take(target)) {
        return;
    }
    {
        ScriptCall call(machine);
        if (call.context() != nullptr) {
            vm::Value argument;
            argument.setLong(context);
            if (call.push(argument)) {
                call.run(target, index);
            }
            argument.clear();
        }
    }
    target.clear();
}

bool RcpObject::onNewInstance(int64_t context, int32_t type, int64_t) {
    vm::Value target;
    if (!handler.take(target)) {
        return true;
    }
    bool accepted = false;
    {
        ScriptCall call(machine);
        if (call.context() != nullptr) {
            vm::Value first;
            vm::Value second;
            first.setLong(context);
            second.setInt(type);
            if (call.push(first) && call.push(second)) {
                if (call.run(target, HANDLER_NEW_INSTANCE)) {
                    call.result.getBool(accepted);
                }
            } else {
                call.dropPushed();
            }
            first.clear();
            second.clear();
        }
    }
    target.clear();
    return accepted;
}

int32_t RcpObject::dispatchCall(uint32_t methodId, net::qoRCPMessage* message, int64_t context) {
    EngineUse use(this);
    uint32_t incoming = isServer ? net::RCP_TO_SERVER : net::RCP_TO_CLIENT;
    uint32_t number = methodId & ~incoming;
    vm::Value target;
    // Only this end's server functions are run; anything else, and every call
    // when there is no server object, closes the connection.
    if (use.get() == nullptr || (methodId & incoming) != incoming ||
        number >= serverFunctions.count || !server.take(target)) {
        closeConnection(use.get(), context);
        return 1;
    }
    uint8_t code = serverFunctions.codes[number];
    bool served = false;
    {
        ScriptCall call(machine);
        vm::Context* ctx = call.context();
        if (ctx != nullptr) {
            vm::Value cell;
            cell.setLong(context);
            bool ready = call.push(cell);
            for (uint32_t i = 0; ready && i < message->count(); ++i) {
                const net::RcpItem* item = message->getItem(i);
                cell.clear();
                ready = item != nullptr && itemValue(ctx, *item, cell) && call.push(cell);
            }
            cell.clear();
            if (!ready) {
                call.dropPushed();
            } else if (call.run(target, number)) {
                served = true;
                if (code != RETURNS_NOTHING) {
                    net::qoRCPMessage* reply = message->createReply();
                    served = reply != nullptr && putValue(ctx, reply, call.result) &&
                             use.get()->sendReply(reply, context);
                    if (reply != nullptr) {
                        reply->release();
                    }
                }
            } else if (code == RETURNS_NOTHING) {
                // A void function that raised: its caller waits for nothing.
                served = true;
            }
        }
    }
    target.clear();
    // A call that could not be served or answered ends its connection, so that
    // a caller waiting for the reply is woken.
    if (!served) {
        closeConnection(use.get(), context);
    }
    return 1;
}

// ---- Client stubs ----

void rcpClientCall(uint32_t number, vm::Context* ctx, vm::Value* self, vm::Value* args,
                   int32_t argc, vm::Value* result) {
    RcpObject* pipe = pipeOf(self);
    EngineUse use(pipe);
    net::qoiRCPPipe* engine = use.get();
    if (engine == nullptr) {
        exec::throwIllegalArgument(ctx, NOT_ESTABLISHED);
        return;
    }
    uint8_t code = number < RCP_STUB_COUNT ? pipe->clientFunctions.codes[number] : 0;
    net::qoRCPMessage* request = net::qoRCPMessage::newMessage();
    if (request == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    bool built = true;
    for (int32_t i = 1; built && i < argc; ++i) {
        built = putValue(ctx, request, args[i]);
    }
    if (ctx->exceptionPending != 0) {
        request->release();
        return;
    }
    uint32_t methodId = number | (pipe->isServer ? net::RCP_TO_CLIENT : net::RCP_TO_SERVER);
    int64_t context = longArg(systemArg(args, argc, 0));
    if (code == RETURNS_NOTHING) {
        // A message the builder refused is never sent.
        if (built) {
            net::qoRCPMessage* sent = engine->call(methodId, request, context, net::RCP_SEND_ONLY);
            if (sent != nullptr) {
                sent->release();
            }
        }
        request->release();
        result->clear();
        return;
    }
    if (!built) {
        request->release();
        raiseFatal(ctx, net::RCP_ERROR_INVALID);
        return;
    }
    net::qoRCPMessage* reply = engine->call(methodId, request, context, net::RCP_WAIT);
    if (reply == nullptr) {
        raiseFatal(ctx, net::RCP_ERROR_FAILED);
    } else if (reply->error() == 0) {
        replyValue(ctx, code, reply, result);
    } else {
        raiseFatal(ctx, reply->error());
    }
    if (reply != nullptr) {
        reply->release();
    }
    request->release();
}

template <uint32_t I>
void rcpClientStub(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                   vm::Value* result) {
    rcpClientCall(I, ctx, self, args, argc, result);
}

template <uint32_t... I>
constexpr std::array<vm::NativeFunction, sizeof...(I)> makeStubs(
    std::integer_sequence<uint32_t, I...>) {
    return {&rcpClientStub<I>...};
}

constexpr std::array<vm::NativeFunction, RCP_STUB_COUNT> RCP_STUBS =
    makeStubs(std::make_integer_sequence<uint32_t, RCP_STUB_COUNT>());

std::atomic<bool> stubsFilled{false};

}  // namespace

bool fillRcpStubTable() {
    stubsFilled.store(true, std::memory_order_release);
    return true;
}

vm::NativeFunction rcpStubAt(uint32_t i) {
    if (i >= RCP_STUB_COUNT || !stubsFilled.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return RCP_STUBS[i];
}

// ---- Natives ----

void remoteCallPipeConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                             vm::Value* result) {
    // The image pushes the two tables below the frame, the client functions'
    // on top. They are taken off as the /Map constructor takes its hidden
    // arguments; the frame's own base stays, since returning drops the frame.
    vm::Value clientCell;
    vm::Value serverCell;
    int64_t taken = 0;
    taken += ctx->popArgument(clientCell) ? 1 : 0;
    taken += taken == 1 && ctx->popArgument(serverCell) ? 1 : 0;
    bool popped = taken == 2;
    FunctionTable client;
    FunctionTable served;
    bool valid =
        popped && readFunctionTable(serverCell, served) && readFunctionTable(clientCell, client);
    clientCell.clear();
    serverCell.clear();
    if (!valid) {
        exec::throwIllegalArgument(ctx, "invalid function table");
        return;
    }
    if (pipeOf(self) != nullptr) {
        // A second constructor call keeps the pipe it would otherwise lose.
        result->assign(*self);
        return;
    }
    void* block = qostl::qoAlloc(sizeof(RcpObject));
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    auto* pipe = new (block) RcpObject(ctx->machine);
    pipe->serverFunctions = served;
    pipe->clientFunctions = client;
    setPeerIn(self, 0, pipe);
    result->assign(*self);
}

void remoteCallPipeOpen(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    RcpObject* pipe = pipeOf(self);
    bool isServer = false;
    systemArg(args, argc, 3).getBool(isServer);
    if (pipe == nullptr) {
        result->setBool(false);
        return;
    }
    pipe->stateLock.acquire();
    bool open;
    {
        qostl::qoSpinHold hold(pipe->engineLock);
        open = pipe->engine != nullptr;
    }
    if (open) {
        // An open pipe stays as it is.
        pipe->stateLock.release();
        result->setBool(false);
        return;
    }
    if (isServer) {
        // Checked before anything is made, so a refused open leaves nothing behind.
        for (uint32_t i = 0; i < pipe->clientFunctions.count; ++i) {
            if (pipe->clientFunctions.codes[i] != RETURNS_NOTHING) {
                pipe->stateLock.release();
                exec::throwIllegalArgument(ctx, "client function return type must be void");
                return;
            }
        }
    }
    void* block = qostl::qoAlloc(sizeof(OutputLink));
    net::qoiRCPPipe* engine = block != nullptr ? net::createRcpPipe(pipe, !isServer) : nullptr;
    if (engine == nullptr) {
        qostl::qoFree(block);
        pipe->stateLock.release();
        result->setBool(false);
        return;
    }
    pipe->hold();
    pipe->outputs.store(new (block) OutputLink(ctx->machine, systemArg(args, argc, 0),
                                               pipe->outputs.load(std::memory_order_relaxed)),
                        std::memory_order_release);
    const FunctionTable& outgoing = pipe->clientFunctions;
    const FunctionTable& incoming = pipe->serverFunctions;
    uint32_t outBits = isServer ? net::RCP_TO_CLIENT : net::RCP_TO_SERVER;
    uint32_t inBits = isServer ? net::RCP_TO_SERVER : net::RCP_TO_CLIENT;
    for (uint32_t i = 0; i < outgoing.count; ++i) {
        engine->registerMethod(i | outBits, outgoing.codes[i] != RETURNS_NOTHING);
    }
    for (uint32_t i = 0; i < incoming.count; ++i) {
        engine->registerMethod(i | inBits, incoming.codes[i] != RETURNS_NOTHING);
    }
    engine->setIncoming(inBits, incoming.count);
    pipe->handler.set(systemArg(args, argc, 1));
    pipe->server.set(systemArg(args, argc, 2));
    pipe->isServer = isServer;
    pipe->gate.attach(engine);
    {
        qostl::qoSpinHold hold(pipe->engineLock);
        pipe->engine = engine;
    }
    pipe->stateLock.release();
    result->setBool(true);
}

namespace {

// The engine of an open pipe, or null with "RCP NOT ESTABLISHED" raised.
net::qoiRCPPipe* establishedEngine(vm::Context* ctx, EngineUse& use) {
    if (use.get() == nullptr) {
        exec::throwIllegalArgument(ctx, NOT_ESTABLISHED);
    }
    return use.get();
}

}  // namespace

void remoteCallPipeConnect(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                           vm::Value* result) {
    RcpObject* pipe = pipeOf(self);
    EngineUse use(pipe);
    if (net::qoiRCPPipe* engine = establishedEngine(ctx, use)) {
        result->setInt(engine->connect(pipe->output(), 0, 0));
    }
}

void remoteCallPipeConnectContext(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                                  vm::Value* result) {
    RcpObject* pipe = pipeOf(self);
    EngineUse use(pipe);
    if (net::qoiRCPPipe* engine = establishedEngine(ctx, use)) {
        result->setInt(engine->connect(pipe->output(), longArg(systemArg(args, argc, 0)),
                                       intArg(systemArg(args, argc, 1))));
    }
}

void remoteCallPipeGetRoundTrip(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                vm::Value* result) {
    EngineUse use(pipeOf(self));
    if (net::qoiRCPPipe* engine = establishedEngine(ctx, use)) {
        result->setInt(static_cast<int32_t>(engine->getRoundTrip(nullptr, nullptr)));
    }
}

void remoteCallPipeGetPeerTime(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                               vm::Value* result) {
    EngineUse use(pipeOf(self));
    if (net::qoiRCPPipe* engine = establishedEngine(ctx, use)) {
        result->setLong(engine->getPeerTime());
    }
}

void remoteCallPipeGetInput(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                            vm::Value* result) {
    RcpObject* pipe = pipeOf(self);
    EngineUse use(pipe);
    if (establishedEngine(ctx, use) == nullptr) {
        return;
    }
    // The wrapper's holder keeps this pipe, and with it the gate, alive.
    vm::Value wrapper;
    if (net::wrapNativeAsyncInput(ctx, &pipe->gate, self, wrapper)) {
        result->moveFrom(wrapper);
    }
    wrapper.clear();
}

void remoteCallPipeClose(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    RcpObject* pipe = pipeOf(self);
    if (pipe == nullptr) {
        return;
    }
    pipe->stateLock.acquire();
    pipe->server.clear();
    pipe->handler.clear();
    net::qoiRCPPipe* engine = pipe->takeEngine();
    pipe->stateLock.release();
    if (engine != nullptr) {
        engine->release();
    }
}

void remoteCallPipeFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    RcpObject* pipe = pipeOf(self);
    if (pipe == nullptr) {
        return;
    }
    setPeerIn(self, 0, nullptr);
    pipe->stateLock.acquire();
    pipe->server.clear();
    pipe->handler.clear();
    net::qoiRCPPipe* engine = pipe->takeEngine();
    pipe->stateLock.release();
    if (engine != nullptr) {
        engine->release();
    }
    pipe->drop();
}

}  // namespace classlib
