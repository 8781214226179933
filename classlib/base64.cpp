#include "classlib/base64.h"

#include <cstring>

#include "exec/exceptions.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/context.h"
#include "vm/object.h"
#include "vm/stringbuffer.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Full groups per line: 19 groups of four characters make a line of 76.
constexpr uint64_t GROUPS_PER_LINE = 19;

// The decoder's value of every byte: the alphabet's positions, 0 for all others.
struct DecodeTable {
    uint8_t value[256] = {};
    constexpr DecodeTable() {
        for (int i = 0; i < 64; ++i) {
            value[static_cast<uint8_t>(ALPHABET[i])] = static_cast<uint8_t>(i);
        }
    }
};
constexpr DecodeTable DECODE;

// Collects output in a local block and hands it on in pieces, so that the
// destination grows in few steps. Once the sink refuses a piece, the rest is
// dropped and finish() answers false.
template <typename Sink>
class ChunkWriter {
public:
    explicit ChunkWriter(Sink sink) : sink_(sink) {}
    void put(char c) {
        if (used_ == sizeof chunk_) {
            flush();
        }
        chunk_[used_++] = c;
    }
    bool finish() {
        flush();
        return ok_;
    }

private:
    void flush() {
        ok_ = ok_ && (used_ == 0 || sink_(chunk_, used_));
        used_ = 0;
    }

    Sink sink_;
    char chunk_[4096];
    uint64_t used_ = 0;
    bool ok_ = true;
};

// The byte array a cell holds as bytes: the first length bytes of its storage.
// An array of wider elements is read as its first length bytes too; one whose
// elements are cells has no bytes to give and counts as none.
struct ByteArrayArg {
    vm::HeldObject held;
    vm::Array* array = nullptr;

    explicit ByteArrayArg(vm::Value& cell) : held(cell) {
        vm::Object* object = held.get();
        if (object == nullptr || !object->isArray()) {
            return;
        }
        auto* candidate = static_cast<vm::Array*>(object);
        if (candidate->hasPrimitiveStorage() || candidate->length() == 0) {
            array = candidate;
        }
    }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(array->dataPointer()); }
};

// A String argument's bytes and stored length; a shared cell is first copied
// into a local hold that keeps its buffer for the call.
class TextArg {
public:
    explicit TextArg(vm::Value& cell) {
        vm::Value* source = &cell;
        if (cell.isShared()) {
            hold_.assign(cell);
            source = &hold_;
        }
        if (source->typeCode() == vm::TYPE_STRING && source->textPayload() != nullptr) {
            data_ = source->textPayload();
            length_ = source->length;
        }
    }
    ~TextArg() { hold_.clear(); }
    TextArg(const TextArg&) = delete;
    TextArg& operator=(const TextArg&) = delete;

    bool present() const { return data_ != nullptr; }
    const char* data() const { return data_; }
    uint64_t length() const { return length_; }

private:
    vm::Value hold_;
    const char* data_ = nullptr;
    uint64_t length_ = 0;
};

vm::Value NO_ARGUMENT;

vm::Value& argAt(vm::Value* args, int32_t argc, int32_t i) {
    return args != nullptr && i < argc ? args[i] : NO_ARGUMENT;
}

// R0 := the text of count bytes. A text longer than a String can be raises
// /OutOfMemoryException, as a failed allocation does; R0 changes only when the
// whole text could be made.
void storeEncoded(vm::Context* ctx, vm::Value* result, const uint8_t* bytes, uint64_t count,
                  bool lineBreaks) {
    uint64_t length = base64EncodedLength(count, lineBreaks);
    if (length > vm::StringBuffer::MAX_LENGTH) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    qostl::qoString text;
    if (!text.initEmpty() || !text.bytes().reserveMore(length) ||
        !base64Encode(bytes, count, lineBreaks, text)) {
        text.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    vm::Value made;
    bool stored = made.setQoString(ctx, text);
    text.destroy();
    if (stored) {
        result->moveFrom(made);
    }
}

}  // namespace

uint64_t base64EncodedLength(uint64_t count, bool lineBreaks) {
    uint64_t groups = count / 3;
    uint64_t length = groups * 4 + (count % 3 != 0 ? 4 : 0);
    if (lineBreaks) {
        length += groups / GROUPS_PER_LINE * 2;
    }
    return length;
}

bool base64Encode(const uint8_t* bytes, uint64_t count, bool lineBreaks, qostl::qoString& text) {
    if (text.data == nullptr && !text.initEmpty()) {
        return false;
    }
    auto append = [&text](const char* piece, uint64_t n) {
        return text.appendBytes(piece, n) != 0;
    };
    ChunkWriter<decltype(append)> out(append);
    uint64_t groups = count / 3;
    uint32_t line = 0;
    const uint8_t* b = bytes;
    for (uint64_t g = 0; g < groups; ++g, b += 3) {
        out.put(ALPHABET[b[0] >> 2]);
        out.put(ALPHABET[(b[0] & 3) << 4 | b[1] >> 4]);
        out.put(ALPHABET[(b[1] & 15) << 2 | b[2] >> 6]);
        out.put(ALPHABET[b[2] & 63]);
        if (lineBreaks && (line += 4) == 76) {
            out.put('\r');
            out.put('\n');
            line = 0;
        }
    }
    switch (count % 3) {
        case 1:
            out.put(ALPHABET[b[0] >> 2]);
            out.put(ALPHABET[(b[0] & 3) << 4]);
            out.put('=');
            out.put('=');
            break;
        case 2:
            out.put(ALPHABET[b[0] >> 2]);
            out.put(ALPHABET[(b[0] & 3) << 4 | b[1] >> 4]);
            out.put(ALPHABET[(b[1] & 15) << 2]);
            out.put('=');
            break;
        default:
            break;
    }
    return out.finish();
}

// Positions past the text read as if the text went on with its NUL and then
// with "=" for ever: a final group of one to three characters ends there without
// a read beyond the String's own bytes.
bool base64Decode(const char* text, uint64_t length, qostl::qoVector<char>& bytes) {
    auto at = [text, length](uint64_t p) -> uint8_t {
        return p < length ? static_cast<uint8_t>(text[p]) : p == length ? 0 : '=';
    };
    auto append = [&bytes](const char* piece, uint64_t n) { return bytes.append(piece, n) != 0; };
    ChunkWriter<decltype(append)> out(append);
    uint64_t consumed = 0;
    uint64_t p = 0;
    while (consumed < length) {
        uint8_t c0 = at(p);
        if (c0 == '\r' || c0 == '\n') {
            ++p;
            ++consumed;
            continue;
        }
        uint8_t c1 = at(p + 1);
        uint8_t c2 = at(p + 2);
        uint8_t c3 = at(p + 3);
        uint32_t v = uint32_t{DECODE.value[c0]} << 18 | uint32_t{DECODE.value[c1]} << 12;
        out.put(static_cast<char>(v >> 16 & 255));
        if (c2 != '=') {
            v |= uint32_t{DECODE.value[c2]} << 6;
            out.put(static_cast<char>(v >> 8 & 255));
            if (c3 != '=') {
                v |= DECODE.value[c3];
                out.put(static_cast<char>(v & 255));
                p += 4;
            } else {
                p += 3;
            }
        } else {
            p += 2;
        }
        consumed += 4;
    }
    return out.finish();
}

void base64EncodeToString(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    ByteArrayArg data(argAt(args, argc, 0));
    if (data.array == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    bool lineBreaks = argAt(args, argc, 1).payload != 0;
    storeEncoded(ctx, result, data.bytes(), static_cast<uint64_t>(data.array->length()),
                 lineBreaks);
}

// The range must lie inside the array, its offset below the length even for an
// empty range; the sum is taken in 64 bits, so no range wraps around.
void base64EncodeToStringRange(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                               vm::Value* result) {
    ByteArrayArg data(argAt(args, argc, 0));
    if (data.array == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    int64_t n = data.array->length();
    int64_t offset = argAt(args, argc, 1).rawInt();
    int64_t length = argAt(args, argc, 2).rawInt();
    bool lineBreaks = argAt(args, argc, 3).payload != 0;
    if (offset < 0 || offset >= n) {
        exec::throwIndexOutOfBounds(ctx, data.array, offset);
        return;
    }
    if (length < 0 || offset + length > n) {
        exec::throwIndexOutOfBounds(ctx, data.array, length);
        return;
    }
    storeEncoded(ctx, result, data.bytes() + offset, static_cast<uint64_t>(length), lineBreaks);
}

// R0 := a new byte array of the decoded bytes; the empty text gives an empty
// array. The block is reserved for the most bytes the text can give (three for
// every four characters) and one spare byte, which the array keeps.
void base64DecodeString(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    TextArg text(argAt(args, argc, 0));
    if (!text.present()) {
        exec::throwNullPointer(ctx);
        return;
    }
    qostl::qoVector<char> bytes;
    bytes.init();
    uint64_t most = (text.length() + 3) / 4 * 3;
    if (!bytes.reserveMore(most + 1) || !base64Decode(text.data(), text.length(), bytes)) {
        bytes.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    vm::Array* array = ctx->machine != nullptr ? ctx->machine->newArray() : nullptr;
    if (array == nullptr) {
        bytes.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    uint64_t count = bytes.size;
    char* block = bytes.data;
    block[count] = 0;
    bytes.resetFields();
    if (array->adoptBuffer(ctx, vm::TYPE_BYTE, block, count)) {
        result->setObject(array);
    }
    vm::releaseRef(array);
}

}  // namespace classlib
