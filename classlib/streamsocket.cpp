// The natives of /StreamSocket: a blocking TCP client or server socket over a
// qoStreamSocket peer in member "object". System failures are results (false,
// -1, 0, null); only missing buffers, bad ranges and a failed constructor or
// accept raise.

#include "net/streamsocket.h"

#include <cstdint>

#include "classlib/inetaddress.h"
#include "classlib/pattern_support.h"
#include "classlib/socket_support.h"
#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "net/inetaddress.h"
#include "vm/array.h"
#include "vm/value.h"

namespace classlib {

namespace {

using net::qoStreamSocket;

// socketOf looks peers up under this class number, while accept creates its new object by the path
// below, so both constants must name the same script class.
constexpr uint32_t STREAM_SOCKET_CLASS = 39;
constexpr char STREAM_SOCKET_PATH[] = "/StreamSocket";

// Yields null when self carries no peer, and every caller tests for that before using the result.
// The cast is unchecked: it relies on the constructor and accept storing nothing but a
// qoStreamSocket through setPeer.
qoStreamSocket* socketOf(vm::Value* self) {
    return static_cast<qoStreamSocket*>(peerOfClass(self, STREAM_SOCKET_CLASS, 0));
}

// Closes and frees a peer.
void destroySocket(qoStreamSocket* socket) {
    // The socket is closed while the peer still exists, then the memory goes. Callers must already
    // have detached the peer from its script object, or never have attached it, because the
    // pointer is dead afterwards.
    socket->close();
    delete socket;
}

// read and write: the peer and buffer, then the range; slot 3 or 4 on it.
void transfer(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result,
              bool reading) {
    // Both directions share the same checks, and the peer is not touched until peer, buffer and
    // range have all passed, so a raised exception means that no bytes were moved. The argument
    // order is buffer, offset, length.
    qoStreamSocket* socket = socketOf(self);
    ByteArrayArg buffer(systemArg(args, argc, 0));
    if (socket == nullptr || buffer.array() == nullptr) {
        exec::throwIllegalArgument(ctx, reading ? "buffer is nilptr" : "canot create stream");
        return;
    }
    int64_t offset = intArg(systemArg(args, argc, 1));
    int64_t length = intArg(systemArg(args, argc, 2));
    int64_t n = buffer.array()->length();
    // The offset must name an existing element, so offset == n is refused even with length 0. An
    // empty buffer therefore raises for any offset.
    if (offset < 0 || offset >= n) {
        exec::throwIndexOutOfBounds(ctx, buffer.array(), offset);
        return;
    }
    // The range may end exactly at the end of the buffer: with n = 10 and offset 4, length 6
    // passes and length 7 raises. The 64-bit sum matters, since offset 1 plus length 2147483647
    // would not fit in 32 bits and could slip past the test.
    if (length < 0 || offset + length > n) {
        exec::throwIndexOutOfBoundsRange(ctx, buffer.array(), offset, length);
        return;
    }
    // Points into the script array itself, so nothing is copied here and buffer has to outlive the
    // call below.
    uint8_t* bytes = buffer.bytes() + offset;
    auto count = static_cast<uint32_t>(length);
    result->setInt(reading ? socket->read(bytes, count) : socket->write(bytes, count));
}

}  // namespace

void streamSocketConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    auto* socket = new qoStreamSocket();
    if (socket == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    // The new peer is opened before the object is changed, so a failure here leaves a peer from an
    // earlier construction in place.
    if (!socket->open()) {
        delete socket;
        exec::throwIllegalArgument(ctx, "canot create stream");
        return;
    }
    qoStreamSocket* old = socketOf(self);
    // The member is switched to the new peer before the old one is destroyed, so the object never
    // refers to freed memory. On a first construction old is null and there is nothing to release.
    setPeer(self, socket);
    if (old != nullptr) {
        destroySocket(old);
    }
}

void streamSocketRead(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    transfer(ctx, self, args, argc, result, true);
}

void streamSocketWrite(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                       vm::Value* result) {
    transfer(ctx, self, args, argc, result, false);
}

// The position is 0 whatever the state of the socket; the peer is not even looked up.
void streamSocketNoPosition(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    result->setLong(0);
}

void streamSocketAvailable(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    result->setLong(socket != nullptr ? socket->available() : 0);
}

// The peer stays attached after the close, so later natives still find it and call into it. Its
// memory is released by finalize or a repeated construction, and both call close on it once more.
void streamSocketClose(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    qoStreamSocket* socket = socketOf(self);
    if (socket != nullptr) {
        socket->close();
    }
}

// Without a peer the result is -1. The time-out keeps only its low 32 bits, so 4294967297 reaches
// wait as 1.
void streamSocketAvailableWait(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                               vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    // The time-out is taken as a 32-bit value.
    auto timeout = static_cast<int32_t>(longArg(systemArg(args, argc, 0)));
    int32_t flags = intArg(systemArg(args, argc, 1));
    result->setInt(socket != nullptr ? socket->wait(timeout, flags) : -1);
}

void streamSocketGetHandle(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    result->setInt(socket != nullptr ? static_cast<int32_t>(socket->nativeHandle()) : 0);
}

void streamSocketConnect(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    StringArg host(argumentAt(args, argc, 0));
    int32_t port = intArg(systemArg(args, argc, 1));
    // The tests run left to right, so connect is reached only with a peer and a usable host.
    // Requiring both lengths to agree turns away a host text that would read shorter as a C
    // string.
    bool connected = socket != nullptr && host.present() && host.cLength() == host.length() &&
                     socket->connect(host.data(), port);
    result->setBool(connected);
}

void streamSocketListen(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    int32_t port = intArg(systemArg(args, argc, 0));
    int32_t backlog = intArg(systemArg(args, argc, 1));
    // The script passes no local address; the socket listens on all local IPv4 interfaces.
    result->setBool(socket != nullptr && socket->listen(port, backlog, platform::INET4_ANY));
}

void streamSocketGetRemoteInetAddress(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                      vm::Value* result) {
    storeSocketAddressObject(ctx, socketOf(self), result, true);
}

void streamSocketGetLocalInetAddress(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                     vm::Value* result) {
    storeSocketAddressObject(ctx, socketOf(self), result, false);
}

void streamSocketGetRemoteAddress(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                                  vm::Value* result) {
    // The last two flags are remote, then port. A result of 0 also stands for a missing peer or a
    // failed address lookup.
    storeSocketAddressNumber(socketOf(self), result, true, false);
}

void streamSocketGetRemotePort(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                               vm::Value* result) {
    storeSocketAddressNumber(socketOf(self), result, true, true);
}

void streamSocketGetLocalAddress(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                                 vm::Value* result) {
    storeSocketAddressNumber(socketOf(self), result, false, false);
}

void streamSocketGetLocalPort(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                              vm::Value* result) {
    storeSocketAddressNumber(socketOf(self), result, false, true);
}

void streamSocketAccept(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    qoStreamSocket* listener = socketOf(self);
    if (listener == nullptr) {
        result->clear();
        return;
    }
    // From here this function owns the accepted peer, until setPeer hands it to the new object;
    // each exit in between has to destroy it.
    qoStreamSocket* accepted = listener->accept();
    if (accepted == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    vm::Value instance;
    if (!newInstanceByPath(ctx, STREAM_SOCKET_PATH, instance)) {
        instance.clear();
        // The connection goes with the object that could not be made.
        destroySocket(accepted);
        exec::throwIllegalArgument(ctx, "can not accept");
        return;
    }
    // Ownership passes to the instance, whose finalize will destroy the peer. The instance is then
    // moved into result.
    setPeer(&instance, accepted);
    result->moveFrom(instance);
}

void streamSocketIsConnected(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                             vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    // The answer comes from the peer's error state, not from a remembered result of connect or
    // accept.
    result->setBool(socket != nullptr && socket->hasNoError());
}

void streamSocketSetTimeout(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                            vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    result->setBool(socket != nullptr && socket->setTimeouts(intArg(systemArg(args, argc, 0))));
}

void streamSocketEnableNagle(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    bool enable = boolArg(argumentAt(args, argc, 0));
    // Nagle's algorithm is active exactly when TCP no-delay is off, so enable is passed on without
    // negation: true turns no-delay off and Nagle on.
    result->setBool(socket != nullptr && socket->setNoDelayOff(enable));
}

void streamSocketEnableKeepAlive(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                                 vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    bool on = boolArg(argumentAt(args, argc, 0));
    result->setBool(socket != nullptr && socket->setKeepAlive(on));
}

void streamSocketIsNagleEnabled(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                                vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    result->setBool(socket != nullptr && socket->getNagle());
}

void streamSocketIsKeepAliveEnabled(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                                    vm::Value* result) {
    qoStreamSocket* socket = socketOf(self);
    result->setBool(socket != nullptr && socket->getKeepAlive());
}

void streamSocketFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    qoStreamSocket* socket = socketOf(self);
    if (socket != nullptr) {
        // Detaching first means that a second finalize finds no peer and does nothing, instead of
        // freeing it twice.
        setPeer(self, nullptr);
        destroySocket(socket);
    }
}

}  // namespace classlib
