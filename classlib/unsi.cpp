// The natives of /Unsi: a script's handle on one completion-port engine. The
// object's member "object" holds its pair: the engine's settings, the input
// adapter that carries the engine's reports to the script's /AsyncInput, and a
// reference on the /Unsi object itself that is never released, so that the
// object, and with it the engine its reports run through, lasts to the end of
// the run. After a failed construction every native answers false, 0 or null.

#include "classlib/unsi.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "classlib/inetaddress.h"
#include "classlib/pattern_support.h"
#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "net/asyncadapters.h"
#include "net/asyncengine.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/value.h"

namespace classlib {

namespace {

// builtinClass uses this number as an index into the runtime's class table, and unsiPairOf relies
// on it to turn away objects of other classes, so it has to match the slot that holds /Unsi.
constexpr uint32_t UNSI_CLASS = 22;

// Builds a T in a block from qoAlloc, so the default member initialisers apply. When the
// allocation fails, no constructor runs and the caller gets null. The record must be given back by
// a destructor call and qoFree, as freeRecord does, not by delete.
template <typename T>
T* newRecord() {
    void* block = qostl::qoAlloc(sizeof(T));
    return block == nullptr ? nullptr : new (block) T();
}

// The record must not be null: the destructor is called without a test, which is why callers check
// first.
template <typename T>
void freeRecord(T* record) {
    record->~T();
    qostl::qoFree(record);
}

// The holder of a pair whose engine was made; null otherwise.
UnsiHolder* holderOf(vm::Value* self) {
    UnsiPair* pair = unsiPairOf(self);
    // The engine is tested too because unsiConstruct stores the pair before it creates the engine,
    // and leaves the pair in place when that creation yields null.
    if (pair == nullptr || pair->holder == nullptr || pair->holder->engine == nullptr) {
        return nullptr;
    }
    return pair->holder;
}

net::qoUnsi* engineOf(vm::Value* self) {
    UnsiHolder* holder = holderOf(self);
    return holder != nullptr ? holder->engine : nullptr;
}

}  // namespace

// peerOfClass tests the class before it reads field 0, so the peer of another class is never cast
// to UnsiPair.
UnsiPair* unsiPairOf(vm::Value* self) {
    return static_cast<UnsiPair*>(peerOfClass(self, UNSI_CLASS, 0));
}

void unsiConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    if (unsiPairOf(self) != nullptr) {
        // A second constructor call keeps the engine it would otherwise lose.
        result->assign(*self);
        return;
    }
    UnsiPair* pair = newRecord<UnsiPair>();
    UnsiHolder* holder = newRecord<UnsiHolder>();
    // Either allocation may have succeeded alone, so each is freed on its own test. Nothing has
    // been stored in the object yet, and a later constructor call can start afresh.
    if (pair == nullptr || holder == nullptr) {
        if (pair != nullptr) {
            freeRecord(pair);
        }
        if (holder != nullptr) {
            freeRecord(holder);
        }
        exec::throwOutOfMemory(ctx);
        return;
    }
    pair->holder = holder;
    pair->machine = ctx->machine;
    pair->input.setMachine(ctx->machine);
    pair->owner.assign(*self);
    setPeer(self, pair);
    // A null engine raises nothing here: the constructor still returns the object, and holderOf
    // makes the later natives give their failure answers.
    holder->engine = net::qoUnsi::create();
    result->assign(*self);
}

// Needs an earlier successful unsiCreate, which is what sets holder->input along with the type and
// port. An engine that is already started is refused rather than started twice.
void unsiStart(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    UnsiHolder* holder = holderOf(self);
    if (holder == nullptr || holder->input == nullptr || holder->started != 0) {
        result->setBool(false);
        return;
    }
    // The engine learns the idle timeout only here, so a value that unsiConfig stores after the
    // start does not reach the running engine.
    holder->engine->setIdleTimeout(holder->timeout);
    // A failed start leaves the flag at 0, so the script may call create or start again.
    holder->started = holder->engine->start(holder->input, holder->type, holder->port) ? 1 : 0;
    result->setBool(holder->started != 0);
}

void unsiDisconnect(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    UnsiPair* pair = unsiPairOf(self);
    UnsiHolder* holder = holderOf(self);
    int64_t context = longArg(systemArg(args, argc, 0));
    // Only a TCP connection the engine knows is closed; the engine checks the
    // context again when it closes.
    if (holder == nullptr || context == 0 || holder->type != net::QOUNSI_TCP ||
        holder->engine->getInstanceId(context) == -1) {
        result->setBool(false);
        return;
    }
    // The pair cannot be null at this point, because holderOf reached its non-null holder through
    // the same pair.
    holder->engine->deleteInstance(&pair->input, context);
    result->setBool(true);
}

// An argument of 0 for buffer size or timeout means "leave as it is". A worker count of 0 leaves
// ok false, so the later steps are skipped and the call answers false. The steps are not undone:
// if setBufferSize fails, the worker count already set remains.
void unsiConfig(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    UnsiHolder* holder = holderOf(self);
    int32_t workers = intArg(systemArg(args, argc, 0));
    int32_t bufferSize = intArg(systemArg(args, argc, 1));
    int32_t timeout = intArg(systemArg(args, argc, 2));
    bool ok = false;
    if (holder != nullptr && workers != 0) {
        ok = holder->engine->setWorkers(workers);
    }
    if (ok && bufferSize != 0) {
        ok = holder->engine->setBufferSize(bufferSize);
    }
    if (ok && timeout != 0) {
        // Only stored, for unsiStart to pass on. unsiCreate overwrites it, so a timeout given here
        // lasts only when create is called first.
        holder->timeout = timeout;
    }
    result->setBool(ok);
}

void unsiGetAsyncDirectOutput(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                              vm::Value* result) {
    net::qoUnsi* engine = engineOf(self);
    if (engine == nullptr) {
        result->clear();
        return;
    }
    vm::Value wrapper;
    // When no wrapper can be made, the result cell is not written here.
    if (net::wrapNativeAsyncOutput(ctx, engine, self, wrapper)) {
        result->moveFrom(wrapper);
    }
    // A Value's destructor releases nothing, so the local is cleared by hand on both paths.
    wrapper.clear();
}

// Arguments are checked before the engine is looked up, so a bad buffer, context or range raises
// an exception even on an object without an engine.
void unsiSend(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    ByteArrayArg buffer(systemArg(args, argc, 2));
    vm::Array* array = buffer.array();
    if (array == nullptr) {
        exec::throwIllegalArgument(ctx, "buffer is nilptr");
        return;
    }
    int64_t context = longArg(systemArg(args, argc, 0));
    if (context == 0) {
        exec::throwIllegalArgument(ctx, "context is 0");
        return;
    }
    int64_t offset = longArg(systemArg(args, argc, 3));
    int64_t length = intArg(systemArg(args, argc, 4));
    int64_t n = array->length();
    // An offset equal to the length is refused, so an empty array always raises here, even for a
    // length of 0.
    if (offset < 0 || offset >= n) {
        exec::throwIndexOutOfBounds(ctx, array, offset);
        return;
    }
    // The offset is already known to lie inside the array, so the subtraction cannot go negative,
    // and no sum of offset and length can overflow. With 10 bytes and offset 4, a length of 6
    // passes and 7 raises.
    if (length < 0 || length > n - offset) {
        exec::throwIndexOutOfBoundsRange(ctx, array, offset, length);
        return;
    }
    UnsiPair* pair = unsiPairOf(self);
    UnsiHolder* holder = holderOf(self);
    if (holder == nullptr) {
        result->setBool(false);
        return;
    }
    result->setBool(
        holder->engine->dataDeparture(&pair->input, context, longArg(systemArg(args, argc, 1)),
                                      buffer.bytes() + offset, static_cast<int32_t>(length)));
}

// Stores the settings for a later unsiStart; the engine itself is not touched. The type, port and
// input are checked before anything changes.
void unsiCreate(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                vm::Value* result) {
    vm::Value& input = systemArg(args, argc, 0);
    int32_t type = intArg(systemArg(args, argc, 1));
    int32_t port = intArg(systemArg(args, argc, 2));
    int32_t timeout = intArg(systemArg(args, argc, 3));
    if (type != net::QOUNSI_TCP && type != net::QOUNSI_UDP) {
        exec::throwIllegalArgument(ctx, "type not QOUNSI_TCP or QOUNSI_UDP");
        return;
    }
    // Ports 1 to 65534 pass, which also makes the narrowing to uint16_t below lossless.
    if (port <= 0 || port >= 65535) {
        exec::throwIllegalArgument(ctx, "port invalid");
        return;
    }
    if (input.typeCode() != vm::TYPE_OBJECT) {
        exec::throwIllegalArgument(ctx, "input is nilptr");
        return;
    }
    UnsiPair* pair = unsiPairOf(self);
    UnsiHolder* holder = holderOf(self);
    if (holder == nullptr) {
        result->setBool(false);
        return;
    }
    // The input is replaced even on a started engine: reports already running
    // keep the one they began with until they return.
    pair->input.setTarget(input);
    if (holder->started != 0) {
        result->setBool(false);
        return;
    }
    // A non-null input is the mark by which unsiStart knows that create has succeeded. It points
    // into the pair, so it stays valid as long as the holder is in use.
    holder->input = &pair->input;
    holder->type = type;
    holder->port = static_cast<uint16_t>(port);
    holder->timeout = timeout == 0 ? net::UNSI_DEFAULT_IDLE_MS : timeout;
    result->setBool(true);
}

void unsiGetRemoteInetAddress(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                              vm::Value* result) {
    net::qoUnsi* engine = engineOf(self);
    int64_t context = longArg(systemArg(args, argc, 0));
    uint8_t address[16] = {};
    uint32_t length = 0;
    // An object without an engine, a context of 0 and a context whose address the engine cannot
    // give all end in null, without an exception.
    if (engine == nullptr || context == 0 ||
        !engine->contextRemoteAddress(context, address, &length)) {
        result->clear();
        return;
    }
    platform::Inet4Address peer{};
    // The engine fills a plain byte buffer; the equal sizes let the copy fill the whole structure
    // without reading past the buffer.
    static_assert(sizeof peer == sizeof address);
    std::memcpy(&peer, address, sizeof peer);
    storeInetAddress(ctx, result, peer);
}

void unsiClone(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    net::qoUnsi* engine = engineOf(self);
    int64_t context = longArg(systemArg(args, argc, 0));
    // 0 doubles as the failure answer, matching the other natives here, which treat a context of 0
    // as none.
    result->setLong(engine != nullptr && context != 0 ? engine->cloneContext(context) : 0);
}

void unsiGetId(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    net::qoUnsi* engine = engineOf(self);
    int64_t context = longArg(systemArg(args, argc, 0));
    int64_t id = engine != nullptr && context != 0 ? engine->getInstanceId(context) : -1;
    // The engine's -1 for an unknown context becomes 0 for the script, so the script never sees
    // -1.
    result->setLong(id == -1 ? 0 : id);
}

void unsiEqualsHandle(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    net::qoUnsi* engine = engineOf(self);
    int64_t a = longArg(systemArg(args, argc, 0));
    int64_t b = longArg(systemArg(args, argc, 1));
    // Two zero contexts do not count as equal: the comparison reaches the engine only when both
    // are non-zero.
    result->setBool(engine != nullptr && a != 0 && b != 0 && engine->contextEquals(a, b));
}

void unsiFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    UnsiPair* pair = unsiPairOf(self);
    if (pair == nullptr) {
        return;
    }
    // The member is emptied before the teardown, so a native called on the object from here on
    // finds no pair instead of one being freed.
    setPeer(self, nullptr);
    UnsiHolder* holder = pair->holder;
    if (holder != nullptr) {
        if (holder->engine != nullptr) {
            if (holder->started != 0) {
                // The engine is stopped and destroyed before the pair is freed, because it was
                // started with a pointer to the input adapter inside that pair.
                holder->engine->stop();
                holder->started = 0;
            }
            net::qoUnsi::destroy(holder->engine);
            holder->engine = nullptr;
        }
        freeRecord(holder);
        pair->holder = nullptr;
    }
    // The owner reference is left as it is: the object is being finalised.
    pair->~UnsiPair();
    qostl::qoFree(pair);
}

}  // namespace classlib
