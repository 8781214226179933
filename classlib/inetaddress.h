#pragma once
// What the socket natives share with /InetAddress: new /InetAddress objects and
// arrays made without a script constructor, and the address block such an
// object keeps in member "object".

#include <cstdint>

#include "platform/socket.h"

namespace vm {
class Array;
class Context;
struct Value;
}  // namespace vm

namespace classlib {

// result := a new /InetAddress without a peer; false when the class is missing
// or no instance could be made.
bool newInetAddressObject(vm::Context* ctx, vm::Value& result);
// A new array of length null /InetAddress elements, with one reference for the
// caller; null when the class is missing or the array cannot be made.
vm::Array* newInetAddressArray(vm::Context* ctx, int64_t length);
// result := a new /InetAddress holding a copy of the address; raises
// /OutOfMemoryException when the block or the object cannot be made.
void storeInetAddress(vm::Context* ctx, vm::Value* result, const platform::Inet4Address& address);
// The address block of an /InetAddress in the cell; null for anything else or
// an object without a peer.
const platform::Inet4Address* inetAddressIn(vm::Value* cell);

}  // namespace classlib
