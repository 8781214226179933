// The natives of /DgramSocket: a blocking UDP socket over a qoDgramSocket peer
// in member "object". System failures are results (false, -1, 0, null); missing
// buffers, hosts and addresses and bad ranges raise.

#include "net/datagramsocket.h"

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

using net::qoDgramSocket;

// The class number under which peerOfClass looks up the peer of a /DgramSocket object; setPeer
// stores what socketOf later finds.
constexpr uint32_t DGRAM_SOCKET_CLASS = 40;

// Null when the object has no peer, for instance after dgramSocketFinalize has cleared it. The
// natives below test for this and answer with a failure value instead of calling through the
// pointer.
qoDgramSocket* socketOf(vm::Value* self) {
    return static_cast<qoDgramSocket*>(peerOfClass(self, DGRAM_SOCKET_CLASS, 0));
}

// The offset and length in argument slots slot and slot + 1, checked against
// the buffer; the bad length is named as the index. False after raising.
bool datagramRange(vm::Context* ctx, vm::Value* args, int32_t argc, int32_t slot, vm::Array* buffer,
                   int64_t& offset, int64_t& length) {
    // The values are widened to 64 bits, so the sum of offset and length below is formed without
    // 32-bit overflow.
    offset = intArg(systemArg(args, argc, slot));
    length = intArg(systemArg(args, argc, slot + 1));
    int64_t n = buffer->length();
    // The offset must name an existing byte, so an empty buffer is refused even with offset 0 and
    // length 0.
    if (offset < 0 || offset >= n) {
        exec::throwIndexOutOfBounds(ctx, buffer, offset);
        return false;
    }
    // A range may end exactly at the buffer's end, and length 0 is accepted. With 10 bytes and
    // offset 8, length 2 passes because 8 + 2 is not above 10, while length 3 raises and names 3.
    if (length < 0 || offset + length > n) {
        exec::throwIndexOutOfBounds(ctx, buffer, length);
        return false;
    }
    return true;
}

// The buffer of read, write and send: present, and its range in the two slots
// after it (see datagramRange). False after raising.
bool datagramBuffer(vm::Context* ctx, vm::Value* args, int32_t argc, int32_t slot,
                    const ByteArrayArg& buffer, int64_t& offset, int64_t& length) {
    // This test comes first because datagramRange reads the buffer's length through the pointer.
    if (buffer.array() == nullptr) {
        exec::throwIllegalArgument(ctx, "buffer is nilptr");
        return false;
    }
    return datagramRange(ctx, args, argc, slot + 1, buffer.array(), offset, length);
}

// The host text of a String argument: null for null, and text with a zero byte
// inside, which is no dotted address, reads as such.
const char* hostText(const StringArg& host) {
    if (!host.present()) {
        return nullptr;
    }
    return host.cLength() == host.length() ? host.data() : "-";
}

}  // namespace

// May run more than once on the same object: a second call replaces the socket and deletes the
// earlier one.
void dgramSocketConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    auto* socket = new qoDgramSocket();
    if (socket == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    qoDgramSocket* old = socketOf(self);
    // The new socket is stored before the old one is deleted, so the member never names a deleted
    // socket. The old pointer has to be fetched before setPeer overwrites it.
    setPeer(self, socket);
    delete old;
}

// A null host is allowed here and reaches bind as a null pointer, whereas dgramSocketConnect
// raises for it. A missing socket and a failed bind both give false.
void dgramSocketBind(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                     vm::Value* result) {
    qoDgramSocket* socket = socketOf(self);
    StringArg host(argumentAt(args, argc, 0));
    int32_t port = intArg(systemArg(args, argc, 1));
    result->setBool(socket != nullptr && socket->bind(hostText(host), port));
}

// The buffer is checked before the socket, so a bad buffer or range raises even when the object
// has no peer. Only after that does a missing socket give -1.
void dgramSocketRead(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                     vm::Value* result) {
    ByteArrayArg buffer(systemArg(args, argc, 0));
    int64_t offset = 0;
    int64_t length = 0;
    if (!datagramBuffer(ctx, args, argc, 0, buffer, offset, length)) {
        return;
    }
    qoDgramSocket* socket = socketOf(self);
    // The received bytes land from offset on. The length was checked to lie between 0 and the room
    // left after offset, so the cast to unsigned keeps its value.
    result->setInt(socket != nullptr
                       ? socket->recv(buffer.bytes() + offset, static_cast<uint32_t>(length))
                       : -1);
}

// Works in the opposite order to dgramSocketRead: the socket is tested first, and its absence
// raises instead of giving -1.
void dgramSocketWrite(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    qoDgramSocket* socket = socketOf(self);
    ByteArrayArg buffer(systemArg(args, argc, 0));
    if (socket == nullptr) {
        // Without a socket the call fails as if the buffer were missing.
        exec::throwIllegalArgument(ctx, "buffer is nilptr");
        return;
    }
    int64_t offset = 0;
    int64_t length = 0;
    if (!datagramBuffer(ctx, args, argc, 0, buffer, offset, length)) {
        return;
    }
    result->setInt(socket->send(buffer.bytes() + offset, static_cast<uint32_t>(length)));
}

// The peer stays in the member after closing, so later calls still reach the same qoDgramSocket
// object. It is deleted only by the finaliser or by a repeated construction.
void dgramSocketClose(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    qoDgramSocket* socket = socketOf(self);
    if (socket != nullptr) {
        socket->close();
    }
}

void dgramSocketAvailable(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    qoDgramSocket* socket = socketOf(self);
    result->setLong(socket != nullptr ? socket->available() : 0);
}

// Takes the timeout in slot 0 as a long and the flags in slot 1 as an int, and hands both to the
// socket. Without a socket the result is -1.
void dgramSocketAvailableWait(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                              vm::Value* result) {
    qoDgramSocket* socket = socketOf(self);
    auto timeout = static_cast<int32_t>(longArg(systemArg(args, argc, 0)));
    int32_t flags = intArg(systemArg(args, argc, 1));
    result->setInt(socket != nullptr ? socket->wait(timeout, flags) : -1);
}

void dgramSocketGetHandle(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    qoDgramSocket* socket = socketOf(self);
    result->setInt(socket != nullptr ? static_cast<int32_t>(socket->nativeHandle()) : 0);
}

void dgramSocketConnect(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    StringArg host(argumentAt(args, argc, 0));
    // A missing host raises before the socket is looked at; a missing socket or a failed connect
    // gives false.
    if (!host.present()) {
        exec::throwIllegalArgument(ctx, "host is nilptr");
        return;
    }
    qoDgramSocket* socket = socketOf(self);
    int32_t port = intArg(systemArg(args, argc, 1));
    result->setBool(socket != nullptr && socket->connect(hostText(host), port));
}

void dgramSocketGetRemoteInetAddress(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                     vm::Value* result) {
    // The last argument picks the end of the connection: true for the remote address, false for
    // the local one.
    storeSocketAddressObject(ctx, socketOf(self), result, true);
}

void dgramSocketGetLocalInetAddress(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                    vm::Value* result) {
    storeSocketAddressObject(ctx, socketOf(self), result, false);
}

void dgramSocketGetRemoteAddress(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                                 vm::Value* result) {
    // The first flag picks remote (true) or local (false), the second the port (true) or the
    // address (false). The three natives after this one differ only in these two flags.
    storeSocketAddressNumber(socketOf(self), result, true, false);
}

void dgramSocketGetRemotePort(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                              vm::Value* result) {
    storeSocketAddressNumber(socketOf(self), result, true, true);
}

void dgramSocketGetLocalAddress(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                                vm::Value* result) {
    storeSocketAddressNumber(socketOf(self), result, false, false);
}

void dgramSocketGetLocalPort(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                             vm::Value* result) {
    storeSocketAddressNumber(socketOf(self), result, false, true);
}

void dgramSocketSendToHost(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                           vm::Value* result) {
    StringArg host(argumentAt(args, argc, 0));
    int32_t port = intArg(systemArg(args, argc, 1));
    ByteArrayArg buffer(systemArg(args, argc, 2));
    // The buffer is tested here and not through datagramBuffer, which would raise with another
    // message; it also has to be known before datagramRange uses it. The order of the tests
    // decides which error a script sees when several arguments are bad: buffer, host, then range.
    if (buffer.array() == nullptr) {
        exec::throwIllegalArgument(ctx, "buffer is null");
        return;
    }
    if (!host.present()) {
        exec::throwIllegalArgument(ctx, "host is nilptr");
        return;
    }
    int64_t offset = 0;
    int64_t length = 0;
    // The buffer sits in slot 2, so its offset and length are in slots 3 and 4.
    if (!datagramRange(ctx, args, argc, 3, buffer.array(), offset, length)) {
        return;
    }
    qoDgramSocket* socket = socketOf(self);
    // The port is checked as a full 32-bit number before the cast to uint16_t below, which would
    // turn 65537 into 1.
    if (socket == nullptr || !net::validPort(port)) {
        result->setInt(-1);
        return;
    }
    platform::Inet4Address to = net::inetAddressOf(hostText(host), static_cast<uint16_t>(port));
    result->setInt(socket->sendTo(buffer.bytes() + offset, static_cast<uint32_t>(length), to));
}

void dgramSocketSendToAddress(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                              vm::Value* result) {
    vm::Value& addressCell = systemArg(args, argc, 0);
    // Only the cell's type is tested here. An object in which inetAddressIn finds no address
    // passes this point and leads to -1 further down, not to an exception.
    if (addressCell.typeCode() != vm::TYPE_OBJECT) {
        exec::throwIllegalArgument(ctx, "address is nilptr");
        return;
    }
    ByteArrayArg buffer(systemArg(args, argc, 1));
    int64_t offset = 0;
    int64_t length = 0;
    // The address takes slot 0, so the buffer is in slot 1 and its range in slots 2 and 3.
    if (!datagramBuffer(ctx, args, argc, 1, buffer, offset, length)) {
        return;
    }
    qoDgramSocket* socket = socketOf(self);
    const platform::Inet4Address* to = inetAddressIn(&addressCell);
    if (socket == nullptr || to == nullptr) {
        result->setInt(-1);
        return;
    }
    result->setInt(socket->sendTo(buffer.bytes() + offset, static_cast<uint32_t>(length), *to));
}

void dgramSocketSetTimeout(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                           vm::Value* result) {
    qoDgramSocket* socket = socketOf(self);
    result->setBool(socket != nullptr && socket->setTimeouts(intArg(systemArg(args, argc, 0))));
}

void dgramSocketFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    qoDgramSocket* socket = socketOf(self);
    if (socket != nullptr) {
        // The member is cleared before the delete, so a second finalisation finds no peer and does
        // nothing.
        setPeer(self, nullptr);
        delete socket;
    }
}

}  // namespace classlib
