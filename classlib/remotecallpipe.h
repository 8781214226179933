#pragma once
// /RemoteCallPipe: one end of a remote-call link between two script programs.
//
// Method table A of the class begins with 256 client stubs; stub i calls client
// function i of the pipe it runs on, over the connection its first argument
// names. fillRcpStubTable readies the table during class registration, before
// the class is registered; until then the stub entries stay unbound.

#include <cstdint>

#include "vm/globals.h"

namespace classlib {

constexpr uint32_t REMOTE_CALL_PIPE_CLASS = 51;
constexpr uint32_t RCP_STUB_COUNT = 256;

// Registration step: the stub table is filled. Always true.
bool fillRcpStubTable();
// Stub i once the table is filled; null before, and for i past the table.
vm::NativeFunction rcpStubAt(uint32_t i);

}  // namespace classlib
