#pragma once
// The bridge from native byte-stream users to script /Stream objects, and the
// holder that script wrapper objects keep around a native endpoint.
//
// InternalStream is a qoistream whose operations call the seven methods of a
// script /Stream object by index, in a nested interpreter run on the calling
// thread (attached to the machine for the call):
//   0 read(byte[], int, int)   1 write(byte[], int, int)   2 seek(int, long)
//   3 getPosition()            4 length()                  5 available(bool)
//   6 close()
// A byte range crosses as a byte array over the caller's memory, without a copy;
// the array is detached (length 0, no storage) when the call returns, so a script
// that kept it gets index errors instead of memory the caller reuses.

#include <cstdint>

#include "foundation/stream.h"
#include "vm/value.h"

namespace vm {
class Context;
class VirtualMachine;
}  // namespace vm

namespace net {

// The method indices of the script interface /Stream.
constexpr int64_t STREAM_READ = 0;
constexpr int64_t STREAM_WRITE = 1;
constexpr int64_t STREAM_SEEK = 2;
constexpr int64_t STREAM_POSITION = 3;
constexpr int64_t STREAM_LENGTH = 4;
constexpr int64_t STREAM_AVAILABLE = 5;
constexpr int64_t STREAM_CLOSE = 6;

class InternalStream : public qostl::qoistream {
public:
    InternalStream() = default;
    // Drops the reference on the script object.
    ~InternalStream() override;

    // Takes a counted reference on the script Stream in the cell and the
    // Context's machine. False, with nothing bound, when the cell holds no object
    // or the Context has no machine. Binding again replaces the old target.
    bool bind(vm::Value& stream, vm::Context* ctx);
    bool isBound() const { return machine_ != nullptr; }
    // Drops the target; the adapter then answers as an unbound one.
    void unbind();

    // Always true, whatever the script object is.
    bool open() override { return true; }
    bool isOpen() override { return true; }
    // The count the script method returned; 0 when it raised, returned no
    // number or could not be called; -1 for a negative count or one above count.
    int32_t read(void* destination, uint32_t count) override;
    int32_t write(const void* source, uint32_t count) override;
    // The long results of the script methods; 0 when a method raised or could
    // not be called. available passes false for the method's bool parameter.
    int64_t seek(int32_t origin, int64_t offset) override;
    int64_t position() override;
    int64_t length() override;
    int64_t available() override;
    // The bool result of the script close; false for any other result.
    bool close() override;
    void dispose() override {}

private:
    // Runs method index with argc arguments already in args; the result cell
    // receives what the method returned. False when nothing ran to completion.
    bool call(int64_t index, vm::Value* args, int32_t argc, vm::Value& result);
    // read and write share everything but the method.
    int32_t transfer(int64_t index, void* buffer, uint32_t count);
    // The long result of method index; 0 for any other result or a call that
    // did not complete.
    int64_t callLong(int64_t index, vm::Value* args, int32_t argc);

    vm::Value target_;
    vm::VirtualMachine* machine_ = nullptr;
};

// A native endpoint held by a script wrapper object (its address is the long in
// the wrapper's member "object"), and a counted reference on the script object
// that owns the endpoint, so that the owner lives as long as the wrapper. Made
// with create and freed with destroy, both on qoAlloc memory.
struct NativeHandleHolder {
    void* native = nullptr;
    vm::Value owner;

    // A holder over the endpoint, with a reference on the owner cell's object
    // (none for a null cell); null when no memory could be had.
    static NativeHandleHolder* create(void* native, vm::Value* ownerCell);
    // Clears the owner (releasing its object) and frees the holder; null is ignored.
    static void destroy(NativeHandleHolder* holder);
};

}  // namespace net
