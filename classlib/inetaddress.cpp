// The natives of /InetAddress: an IPv4 address with a port in a 16-byte block,
// its texts and numbers, and the host-name lookup that scripts have.

#include "classlib/inetaddress.h"

#include <cstring>
#include <new>
#include <vector>

#include "classlib/pattern_support.h"
#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "net/inetaddress.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/object.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

// Lets scripts build, read and look up IPv4 addresses whose data sits in a separately allocated
// block attached to the script object as its peer. The constructors go through installBlock, which
// swaps a fresh block in, while storeInetAddress makes object and block together for native
// callers. The getters fetch the block through selfAddress and fall back to null or 0 when there
// is none. The host lookup collects addresses first, then wraps them one by one in an object
// array. The class number below is what peerOfClass is given to recognise these objects.
constexpr uint32_t INET_ADDRESS_CLASS = 41;
constexpr char INET_ADDRESS_PATH[] = "/InetAddress";

// Null for a missing context or machine as well as for an unknown class, so a caller that has
// checked the class may go on to use ctx->machine.
vm::Class* inetAddressClass(vm::Context* ctx) {
    if (ctx == nullptr || ctx->machine == nullptr) {
        return nullptr;
    }
    return ctx->machine->findClassByName(INET_ADDRESS_PATH, std::strlen(INET_ADDRESS_PATH));
}

platform::Inet4Address* newBlock(const platform::Inet4Address& address) {
    void* block = qostl::qoAlloc(sizeof(platform::Inet4Address));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &address, sizeof address);
    return static_cast<platform::Inet4Address*>(block);
}

// Member "object" := the block, freeing one a second constructor call replaces.
void installBlock(vm::Context* ctx, vm::Value* self, const platform::Inet4Address& address) {
    // The new block is made before the object is touched, so running out of memory leaves the
    // former address in place.
    platform::Inet4Address* block = newBlock(address);
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    // The old pointer must be read before setPeer overwrites it, and is freed once the object
    // already refers to the new block.
    void* old = peerOfClass(self, INET_ADDRESS_CLASS, 0);
    setPeer(self, block);
    qostl::qoFree(old);
}

const platform::Inet4Address* selfAddress(vm::Value* self) {
    return static_cast<const platform::Inet4Address*>(peerOfClass(self, INET_ADDRESS_CLASS, 0));
}

}  // namespace

// Builds into a local value and moves it over at the end, so a failure leaves result as it was.
bool newInetAddressObject(vm::Context* ctx, vm::Value& result) {
    vm::Value instance;
    if (!newInstanceOf(ctx, inetAddressClass(ctx), instance)) {
        instance.clear();
        return false;
    }
    result.moveFrom(instance);
    return true;
}

// Raises nothing itself on these null returns. A length of 0 passes the check here; a negative one
// does not.
vm::Array* newInetAddressArray(vm::Context* ctx, int64_t length) {
    vm::Class* cls = inetAddressClass(ctx);
    if (cls == nullptr || length < 0) {
        return nullptr;
    }
    vm::Array* array = ctx->machine->newArray();
    if (array == nullptr) {
        return nullptr;
    }
    // The cell carries the element class into initZeroed. It is cleared before the outcome is
    // looked at, so both paths drop it.
    vm::Value classCell;
    classCell.setObject(cls);
    bool made = array->initZeroed(ctx, vm::TYPE_OBJECT, length, &classCell);
    classCell.clear();
    if (!made) {
        vm::releaseRef(array);
        return nullptr;
    }
    return array;
}

// Returns no status: on failure result is left untouched and an exception is raised, so a caller
// in native code has to inspect the cell.
void storeInetAddress(vm::Context* ctx, vm::Value* result, const platform::Inet4Address& address) {
    vm::Value instance;
    if (!newInetAddressObject(ctx, instance)) {
        instance.clear();
        exec::throwOutOfMemory(ctx);
        return;
    }
    platform::Inet4Address* block = newBlock(address);
    if (block == nullptr) {
        instance.clear();
        exec::throwOutOfMemory(ctx);
        return;
    }
    // The peer is set before the object moves into result, so result does not receive an address
    // object without its block.
    setPeer(&instance, block);
    result->moveFrom(instance);
}

// The pointer is borrowed from the object. A later constructor call on the same object frees the
// block, so don't keep it across script code.
const platform::Inet4Address* inetAddressIn(vm::Value* cell) {
    return static_cast<const platform::Inet4Address*>(peerOfClass(cell, INET_ADDRESS_CLASS, 0));
}

void inetAddressConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    installBlock(ctx, self, platform::Inet4Address{});
}

void inetAddressConstructHost(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                              vm::Value*) {
    StringArg host(argumentAt(args, argc, 0));
    int32_t port = intArg(systemArg(args, argc, 1));
    // An absent host is passed on as a null pointer, which keeps it distinct from text that is not
    // an address.
    const char* text = host.present() ? host.data() : nullptr;
    if (text != nullptr && host.cLength() != host.length()) {
        // Text with a zero byte inside is no dotted address.
        text = "-";
    }
    // The cast keeps the low 16 bits of the port: 65616 becomes 80 and -1 becomes 65535.
    installBlock(ctx, self, net::inetAddressOf(text, static_cast<uint16_t>(port)));
}

void inetAddressGetAddressString(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                 vm::Value* result) {
    const platform::Inet4Address* address = selfAddress(self);
    if (address == nullptr) {
        result->clear();
        return;
    }
    char text[platform::INET4_TEXT_SIZE];
    platform::formatInet4(address->address, text);
    storeBytes(ctx, result, text, std::strlen(text));
}

// A port of 0 is also the answer for an object without a block, so 0 alone does not tell the two
// apart.
void inetAddressGetPort(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    const platform::Inet4Address* address = selfAddress(self);
    result->setInt(address != nullptr ? net::portOf(*address) : 0);
}

void inetAddressGetAddress(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    const platform::Inet4Address* address = selfAddress(self);
    result->setInt(address != nullptr ? net::addressBits(*address) : 0);
}

void inetAddressGetHostInetAddress(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                                   vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    if (!name.present()) {
        exec::throwNullPointer(ctx);
        return;
    }
    std::vector<platform::Inet4Address> found;
    // A name with a zero byte inside names no host.
    if (name.cLength() != name.length() || !net::lookupHostAddresses(name.data(), found)) {
        result->clear();
        return;
    }
    vm::Array* array = newInetAddressArray(ctx, static_cast<int64_t>(found.size()));
    if (array == nullptr) {
        result->clear();
        return;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        vm::Value element;
        storeInetAddress(ctx, &element, found[i]);
        // storeInetAddress reports failure by leaving element without an object. The exception is
        // then already raised, so the half-filled array is dropped and result stays unwritten.
        if (element.typeCode() != vm::TYPE_OBJECT) {
            element.clear();
            vm::releaseRef(array);
            return;
        }
        array->setElement(ctx, static_cast<int64_t>(i), element);
        element.clear();
    }
    result->setObject(array);
    // Gives up the reference newInetAddressArray handed over; from here the array lives through
    // result.
    vm::releaseRef(array);
}

}  // namespace classlib
