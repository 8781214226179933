// The natives of /NativeAsyncOutput and /NativeAsyncInput: script objects over
// a native asynchronous endpoint, whose holder sits in member "object". Each
// native forwards to the endpoint; the script object of the opposite interface
// that a method carries is wrapped for the call in an adapter on the native's
// stack. An object without a holder (one a script made itself) does nothing and
// answers false or 0.

#include <cstdint>
#include <string>

#include "classlib/pattern_support.h"
#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "net/asyncadapters.h"
#include "net/scriptstream.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/value.h"

namespace classlib {

namespace {

// Null when the receiver has no holder, which the callers take as the case of doing nothing. The
// cast of holder->native is unchecked, so a holder found under this class must carry an output
// endpoint; another type there would be called through the wrong interface.
qostl::qoIAsyncDirectOutput* outputOf(vm::Value* self) {
    auto* holder =
        static_cast<net::NativeHandleHolder*>(peerOfClass(self, net::NATIVE_ASYNC_OUTPUT_CLASS, 0));
    return holder != nullptr ? static_cast<qostl::qoIAsyncDirectOutput*>(holder->native) : nullptr;
}

// The counterpart of outputOf for the input class. The two must not be swapped, because each casts
// the same holder field to a different interface.
qostl::qoIAsyncDirectInput* inputOf(vm::Value* self) {
    auto* holder =
        static_cast<net::NativeHandleHolder*>(peerOfClass(self, net::NATIVE_ASYNC_INPUT_CLASS, 0));
    return holder != nullptr ? static_cast<qostl::qoIAsyncDirectInput*>(holder->native) : nullptr;
}

// The byte range of a forwarded call, checked as /Unsi/send checks its own:
// a null array, then the offset, then the length. Null after raising.
const uint8_t* rangeBytes(vm::Context* ctx, ByteArrayArg& buffer, int64_t offset, int64_t length) {
    vm::Array* array = buffer.array();
    if (array == nullptr) {
        exec::throwIllegalArgument(ctx, "buffer is nilptr");
        return nullptr;
    }
    int64_t n = array->length();
    // Because the offset must be below the length, an empty array is refused at every offset, even
    // for a call that carries no bytes.
    if (offset < 0 || offset >= n) {
        exec::throwIndexOutOfBounds(ctx, array, offset);
        return nullptr;
    }
    // Subtracting is free of overflow because offset already lies between 0 and n - 1. With n 10
    // and offset 4, a length of 6 passes and 7 is refused; a length of 0 passes.
    if (length < 0 || length > n - offset) {
        exec::throwIndexOutOfBoundsRange(ctx, array, offset, length);
        return nullptr;
    }
    // The pointer comes from buffer, so the callers keep their ByteArrayArg in scope until the
    // endpoint has returned.
    return buffer.bytes() + offset;
}

}  // namespace

// /NativeAsyncOutput -----------------------------------------------------------------------------

void nativeAsyncOutputDataDeparture(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                    int32_t argc, vm::Value* result) {
    // Arguments 3, 4 and 5 are the array, offset and length. They are checked before the endpoint
    // is looked up, so a bad range raises even on an object without a holder, where a good one
    // answers false.
    ByteArrayArg buffer(systemArg(args, argc, 3));
    const uint8_t* bytes =
        rangeBytes(ctx, buffer, intArg(systemArg(args, argc, 4)), intArg(systemArg(args, argc, 5)));
    // An exception has been raised, so result is left untouched.
    if (bytes == nullptr) {
        return;
    }
    qostl::qoIAsyncDirectOutput* output = outputOf(self);
    if (output == nullptr) {
        result->setBool(false);
        return;
    }
    // Argument 0 is the script's input object. The adapter ends with this function, so the pointer
    // handed to the endpoint is good only during the call.
    net::InternalAsyncInput input(ctx->machine, systemArg(args, argc, 0));
    // The offset is not passed on because bytes already includes it; only the length goes along.
    result->setBool(output->dataDeparture(&input, longArg(systemArg(args, argc, 1)),
                                          longArg(systemArg(args, argc, 2)), bytes,
                                          intArg(systemArg(args, argc, 5))));
}

// Has no result to store, so a call on an object without a holder cannot be told from one that
// reached the endpoint.
void nativeAsyncOutputDeleteInstance(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                     int32_t argc, vm::Value*) {
    qostl::qoIAsyncDirectOutput* output = outputOf(self);
    if (output == nullptr) {
        return;
    }
    net::InternalAsyncInput input(ctx->machine, systemArg(args, argc, 0));
    output->deleteInstance(&input, longArg(systemArg(args, argc, 1)));
}

void nativeAsyncOutputNewInstance(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                                  vm::Value* result) {
    qostl::qoIAsyncDirectOutput* output = outputOf(self);
    StringArg host(argumentAt(args, argc, 1));
    // Read as a full 32-bit number so that the range test below sees the real value: 65616 is
    // refused there, where cutting it to 16 bits would give 80. Ports 0 and 65535 both pass.
    int32_t port = intArg(systemArg(args, argc, 2));
    // A null host, or a port the engine's 16-bit conversion would turn into
    // another one, opens nothing.
    if (output == nullptr || !host.present() || port < 0 || port > 65535) {
        result->setLong(0);
        return;
    }
    // The copy gives c_str() a terminating zero whether or not the argument's own characters have
    // one. It must stay alive until newInstance returns.
    std::string text(host.data(), host.cLength());
    net::InternalAsyncInput input(ctx->machine, systemArg(args, argc, 0));
    result->setLong(
        output->newInstance(&input, text.c_str(), port, longArg(systemArg(args, argc, 3))));
}

// Needs only the number in argument 0, so no adapter is built. The 0 for a missing endpoint looks
// the same to the script as a 0 the endpoint itself returns.
void nativeAsyncOutputGetInstanceId(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                                    vm::Value* result) {
    qostl::qoIAsyncDirectOutput* output = outputOf(self);
    result->setLong(output != nullptr ? output->getInstanceId(longArg(systemArg(args, argc, 0)))
                                      : 0);
}

// Returns the endpoint's answer as a long; like nativeAsyncOutputGetInstanceId, it gives 0 without
// an endpoint.
void nativeAsyncOutputCloneContext(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                                   vm::Value* result) {
    qostl::qoIAsyncDirectOutput* output = outputOf(self);
    result->setLong(output != nullptr ? output->cloneContext(longArg(systemArg(args, argc, 0)))
                                      : 0);
}

void nativeAsyncOutputReleaseContext(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                                     vm::Value*) {
    qostl::qoIAsyncDirectOutput* output = outputOf(self);
    if (output != nullptr) {
        output->releaseContext(longArg(systemArg(args, argc, 0)));
    }
}

// Both classes' finaliser: the holder is freed and its owner released; the
// endpoint belongs to that owner and stays.
void nativeAsyncFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    // Looked up without a class path, unlike in outputOf and inputOf, because objects of both
    // classes end here and only the holder is needed, not its endpoint.
    auto* holder = static_cast<net::NativeHandleHolder*>(peerIn(self, 0));
    if (holder == nullptr) {
        return;
    }
    // Cleared before the holder is destroyed, so the object never points at freed memory and a
    // second run finds null and returns.
    setPeer(self, nullptr);
    net::NativeHandleHolder::destroy(holder);
}

// /NativeAsyncInput ------------------------------------------------------------------------------

void nativeAsyncInputNotify(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                            vm::Value*) {
    qostl::qoIAsyncDirectInput* endpoint = inputOf(self);
    if (endpoint == nullptr) {
        return;
    }
    // Stays false if getBool stores nothing, so the endpoint is not told of a success that the
    // argument did not state.
    bool success = false;
    systemArg(args, argc, 3).getBool(success);
    // The direction is reversed here: the receiver is an input endpoint, so the script object in
    // argument 0 is wrapped as an output.
    net::InternalAsyncOutput output(ctx->machine, systemArg(args, argc, 0));
    endpoint->notify(&output, intArg(systemArg(args, argc, 1)), longArg(systemArg(args, argc, 2)),
                     success, longArg(systemArg(args, argc, 4)), intArg(systemArg(args, argc, 5)));
}

// Unlike the output's method of the same name, this takes no host or port and answers with a bool,
// passing on an int and two longs unchanged.
void nativeAsyncInputNewInstance(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                                 vm::Value* result) {
    qostl::qoIAsyncDirectInput* endpoint = inputOf(self);
    if (endpoint == nullptr) {
        result->setBool(false);
        return;
    }
    net::InternalAsyncOutput output(ctx->machine, systemArg(args, argc, 0));
    result->setBool(endpoint->newInstance(&output, intArg(systemArg(args, argc, 1)),
                                          longArg(systemArg(args, argc, 2)),
                                          longArg(systemArg(args, argc, 3))));
}

void nativeAsyncInputDataArrives(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                                 vm::Value* result) {
    // The same order as in nativeAsyncOutputDataDeparture, with the array, offset and length at
    // arguments 2, 3 and 4: a bad range raises before the missing endpoint can answer false.
    ByteArrayArg buffer(systemArg(args, argc, 2));
    const uint8_t* bytes =
        rangeBytes(ctx, buffer, intArg(systemArg(args, argc, 3)), intArg(systemArg(args, argc, 4)));
    if (bytes == nullptr) {
        return;
    }
    qostl::qoIAsyncDirectInput* endpoint = inputOf(self);
    if (endpoint == nullptr) {
        result->setBool(false);
        return;
    }
    net::InternalAsyncOutput output(ctx->machine, systemArg(args, argc, 0));
    // rangeBytes returns a const pointer while dataArrives takes a writable one, hence the cast.
    // The start already includes the offset.
    result->setBool(endpoint->dataArrives(&output, longArg(systemArg(args, argc, 1)),
                                          const_cast<uint8_t*>(bytes),
                                          intArg(systemArg(args, argc, 4))));
}

// Reports the endpoint's bool, unlike the output's deletion. The endpoint is looked up first, so
// no adapter is built for an object without a holder.
void nativeAsyncInputDeleteInstance(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                    int32_t argc, vm::Value* result) {
    qostl::qoIAsyncDirectInput* endpoint = inputOf(self);
    if (endpoint == nullptr) {
        result->setBool(false);
        return;
    }
    net::InternalAsyncOutput output(ctx->machine, systemArg(args, argc, 0));
    result->setBool(endpoint->deleteInstance(&output, longArg(systemArg(args, argc, 1))));
}

// False can mean either the endpoint's own answer or that there is no endpoint.
void nativeAsyncInputInactiveTimeoutVerify(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                           int32_t argc, vm::Value* result) {
    qostl::qoIAsyncDirectInput* endpoint = inputOf(self);
    if (endpoint == nullptr) {
        result->setBool(false);
        return;
    }
    net::InternalAsyncOutput output(ctx->machine, systemArg(args, argc, 0));
    result->setBool(endpoint->inactiveTimeoutVerify(&output, longArg(systemArg(args, argc, 1))));
}

}  // namespace classlib
