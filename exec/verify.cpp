// The verifier of an image's code and the run-time check of computed targets.
//
// First the string pool is read (every record start noted, every cache slot
// cleared), the cells the loader placed are noted and the bodies outside the
// code (stubs, method entries, class bodies, function records) are set in the
// CodeMap. Then one walk tiles the code, sets each start and checks each
// instruction: cell and string operands against the noted cells and records,
// targets against the CodeMap, those ahead of the walk once it is done. Last
// the bodies themselves are checked, and what follows the code's end.

#include "exec/verify.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "exec/image_format.h"
#include "exec/instruction.h"
#include "exec/loader_internal.h"
#include "exec/nativeregistry.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "vm/context.h"
#include "vm/globals.h"

namespace exec {

namespace {

using ull = unsigned long long;

// A bitmap over the bytes of the image.
struct ByteMap {
    uint64_t* words = nullptr;
    uint64_t size = 0;

    bool init(uint64_t bytes) {
        size = bytes;
        uint64_t count = bytes / 64 + 1;
        words = static_cast<uint64_t*>(qostl::qoAlloc(count * sizeof(uint64_t)));
        if (words == nullptr) {
            return false;
        }
        std::memset(words, 0, count * sizeof(uint64_t));
        return true;
    }
    void set(uint64_t at) { words[at >> 6] |= uint64_t{1} << (at & 63); }
    bool test(uint64_t at) const { return at < size && (words[at >> 6] >> (at & 63) & 1) != 0; }
    void destroy() {
        qostl::qoFree(words);
        words = nullptr;
    }
};

// Codes after which the run never goes on at the next instruction.
bool neverContinues(uint32_t opcode) {
    switch (opcode) {
        case OP_returnFromMethod:
        case OP_returnFromClosure:
        case OP_endInitializer:
        case OP_endOfCode:
        case OP_switchTable:
        case OP_jump:
        case OP_jumpIndirect:
        case OP_abstractMethod:
        case OP_blockContinue:
        case OP_blockBreak:
        case OP_blockLoopEnd:
        case OP_blockReturn:
        case OP_blockRethrow:
            return true;
        default:
            return !isAssignedOpcode(opcode);
    }
}

const char* nameOf(uint32_t opcode) {
    const char* name = opcode < OPCODE_LIMIT ? OPCODE_NAMES[opcode] : nullptr;
    return name != nullptr ? name : "unassigned";
}

class Verifier {
public:
    Verifier(Linker& linker, const VerifyPlan& plan, CodeMap& map)
        : linker_(linker), plan_(plan), map_(map), base_(linker.base), m_(linker.module) {}

    bool run() {
        if (!starts_.init(m_.size) || !data_.init(m_.size)) {
            starts_.destroy();
            data_.destroy();
            linker_.fail("out of memory for the verification of the code");
            return false;
        }
        bool ok = readStringPool() && noteCells() && markBodies() && checkCode() &&
                  checkForwardTargets() && checkBodies() && checkFallThrough();
        data_.destroy();
        forward_.destroy();
        if (!ok) {
            starts_.destroy();
            return false;
        }
        map_.base = base_;
        map_.size = m_.size;
        map_.starts = starts_.words;
        return snapshotStubItems();
    }

private:
    uint64_t offsetOf(const uint8_t* p) const {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) -
                                     reinterpret_cast<uintptr_t>(base_));
    }
    bool fail(const char* format, ...) {
        if (linker_.error != nullptr && linker_.error->length == 0) {
            va_list args;
            va_start(args, format);
            qostl::formatIntoV(*linker_.error, format, args);
            va_end(args);
        }
        return false;
    }

    // Every record of the pool from its first byte to the section list; each
    // record's start is noted and its cache slot cleared, since a value the image
    // carries there would be taken for the byte array made on first use.
    bool readStringPool() {
        uint64_t at = m_.stringPool;
        uint64_t end = m_.sections;
        while (at < end) {
            uint8_t* record = base_ + at;
            if (end - at < STRING_RECORD_BYTES || loadU32(record) != STRING_RECORD_TAG) {
                return fail("string pool: no string record at offset %llu", ull{at});
            }
            uint64_t length = loadU64(record + STRING_RECORD_LENGTH);
            uint64_t room = end - at - STRING_RECORD_BYTES;
            uint64_t nul = record[STRING_RECORD_MODE] == STRING_MODE_TEXT ? 1 : 0;
            if (length > room || room - length < nul) {
                return fail(
                    "string pool: the record of %llu bytes runs past the pool at offset %llu",
                    ull{length}, ull{at});
            }
            storeU64(record + STRING_RECORD_CACHE, 0);
            data_.set(at);
            at += STRING_RECORD_BYTES + length + nul;
        }
        return true;
    }

    // A cell that an operand may name: aligned, inside the image, and idle (its
    // lock words zero), since every access takes its lock.
    bool noteCells() {
        for (const uint8_t* cell : plan_.cells) {
            if (linker_.span.holdsCell(cell) && loadU64(cell + CELL_LOCK) == 0) {
                data_.set(offsetOf(cell));
            }
        }
        return true;
    }

    // The length of the instruction at p, its case table included; 0 when the
    // case count cannot be had.
    static uint64_t lengthAt(const uint8_t* p, uint64_t left) {
        uint32_t opcode = loadU32(p) & OPCODE_MASK;
        if (!isAssignedOpcode(opcode)) {
            return OPCODE_WORD_SIZE;
        }
        uint64_t length = instructionLength(opcode);
        if (opcode == OP_switchTable && left >= length) {
            length += uint64_t{loadU32(p + operandValueOffset(1))} * SWITCH_CASE_SIZE;
        }
        return length;
    }

    // The start-up block and the method code: one run of instructions from the
    // code base to the link area, with no native call among them. One walk sets
    // the starts and checks the operands; a target ahead of the walk in the code
    // is checked once the walk is done.
    bool checkCode() {
        uint64_t at = IMAGE_CODE_BASE;
        uint64_t end = m_.linkArea;
        codeEnd_ = end;
        while (at < end) {
            const uint8_t* p = base_ + at;
            uint64_t left = end - at;
            if (left < OPCODE_WORD_SIZE) {
                return fail("code: %llu bytes after the last instruction at offset %llu", ull{left},
                            ull{at});
            }
            uint32_t opcode = loadU32(p) & OPCODE_MASK;
            uint64_t length = lengthAt(p, left);
            if (length > left) {
                if (opcode == OP_switchTable && instructionLength(opcode) <= left) {
                    return fail(
                        "code: switchTable with %u cases runs past the end of the code at "
                        "offset %llu",
                        loadU32(p + operandValueOffset(1)), ull{at});
                }
                return fail("code: opcode %u (%s) runs past the end of the code at offset %llu",
                            opcode, nameOf(opcode), ull{at});
            }
            if (opcode == OP_nativeStub || opcode == OP_callForeign) {
                return fail(
                    "code: opcode %u (%s) stands where nothing binds it (it belongs to the link "
                    "area, a class body or a native-function record) at offset %llu",
                    opcode, nameOf(opcode), ull{at});
            }
            starts_.set(at);
            lastCode_ = at;
            walked_ = at + length;
            if (!checkInstruction(p)) {
                return false;
            }
            at += length;
        }
        walked_ = end;
        return true;
    }

    bool checkForwardTargets() {
        for (const Forward& f : forward_) {
            if (!starts_.test(f.target)) {
                return failTarget(f.instruction, f.operand);
            }
        }
        return true;
    }

    bool markBodies() {
        for (const uint8_t* stub : plan_.linkStubs) {
            starts_.set(offsetOf(stub));
        }
        for (const VerifyPlan::Body& b : plan_.methodEntries) {
            starts_.set(offsetOf(b.at));
        }
        for (const VerifyPlan::Body& b : plan_.classBodies) {
            starts_.set(offsetOf(b.at));
        }
        for (const VerifyPlan::Body& b : plan_.functionRecords) {
            starts_.set(offsetOf(b.at + FUNCTION_CALL));
        }
        return true;
    }

    bool isStart(const uint8_t* p) const { return starts_.test(offsetOf(p)); }
    bool isCodeStart(const uint8_t* p) const {
        uint64_t at = offsetOf(p);
        return at >= IMAGE_CODE_BASE && at < m_.linkArea && starts_.test(at);
    }
    bool isCell(const uint8_t* p) const {
        uint64_t at = offsetOf(p);
        return at >= m_.linkArea && at < m_.stringPool && data_.test(at);
    }
    bool isStringRecord(const uint8_t* p) const {
        uint64_t at = offsetOf(p);
        return at >= m_.stringPool && at < m_.sections && data_.test(at);
    }

    // A target in the code that the walk has not reached yet is noted and checked
    // when the walk is done; every other one is checked at once.
    bool checkTarget(const uint8_t* target, const uint8_t* p, uint32_t operand) {
        uint64_t at = offsetOf(target);
        // The next instruction starts where this one ends, or the walk fails.
        if (at == walked_ && at < codeEnd_) {
            return true;
        }
        if (at > walked_ && at < codeEnd_) {
            if (forward_.pushBack({at, offsetOf(p), operand}) == 0) {
                return fail("out of memory for the verification of the code");
            }
            return true;
        }
        if (starts_.test(at)) {
            return true;
        }
        return failTarget(offsetOf(p), operand);
    }
    bool failTarget(uint64_t instruction, uint32_t operand) {
        const char* name = nameOf(loadU32(base_ + instruction) & OPCODE_MASK);
        if (operand > CASE_OPERAND) {
            return fail("%s: case %u names a target that is no instruction start at offset %llu",
                        name, operand - CASE_OPERAND, ull{instruction});
        }
        return fail("%s: operand %u names a target that is no instruction start at offset %llu",
                    name, operand, ull{instruction});
    }
    struct Forward {
        uint64_t target;
        uint64_t instruction;
        uint32_t operand;  // 1-based; a switch case is CASE_OPERAND + its number
    };
    static constexpr uint32_t CASE_OPERAND = 1u << 31;

    // The operands of the instruction at p, which the tiling accepted, once every
    // instruction start is known.
    bool checkInstruction(const uint8_t* p) {
        uint32_t opcode = loadU32(p) & OPCODE_MASK;
        if (!isAssignedOpcode(opcode)) {
            return true;
        }
        const uint8_t* end = p + instructionLength(opcode);
        const char* letters = OPERAND_CLASSES[opcode];
        for (uint32_t i = 0; letters[i] != 0; ++i) {
            uint8_t kind = p[operandKindOffset(i)];
            uint64_t value = loadU64(p + operandValueOffset(i));
            const uint8_t* displaced = ImageSpan::displaced(end, static_cast<int64_t>(value));
            switch (letters[i]) {
                case 't':
                    if (!checkTarget(displaced, p, i + 1)) {
                        return false;
                    }
                    break;
                case 'h': {
                    // The handler's displacement is the low 32 bits, signed.
                    int64_t d = static_cast<int32_t>(static_cast<uint32_t>(value));
                    if (!checkTarget(ImageSpan::displaced(end, d), p, i + 1)) {
                        return false;
                    }
                    break;
                }
                case 'c':
                    // A method of this, or a register (checked when called); any other
                    // kind but 17 calls the next instruction.
                    if (kind == OPERAND_METHOD ||
                        (kind == OPERAND_REGISTER && opcode == OP_callMethod)) {
                        break;
                    }
                    if (!checkTarget(kind == OPERAND_DISPLACEMENT ? displaced : end, p, i + 1)) {
                        return false;
                    }
                    break;
                case 'b':
                    if (!isStringRecord(displaced)) {
                        return failOperand(p, i, "names no string-pool record");
                    }
                    break;
                case 'v':
                case 'd':
                case 'a':
                case 'n':
                case 's':
                    if (kind == OPERAND_DISPLACEMENT && letters[i] != 's' && !isCell(displaced)) {
                        return failOperand(p, i, "names no cell the loader placed");
                    }
                    if (kind == OPERAND_STRING && !isStringRecord(displaced)) {
                        return failOperand(p, i, "names no string-pool record");
                    }
                    break;
                default:
                    break;
            }
        }
        if (opcode == OP_switchTable) {
            uint64_t cases = loadU32(p + operandValueOffset(1));
            for (uint64_t j = 0; j < cases; ++j) {
                const uint8_t* entryEnd = end + (j + 1) * SWITCH_CASE_SIZE;
                int64_t d = loadI64(entryEnd - SWITCH_CASE_SIZE + SWITCH_CASE_TARGET);
                if (!checkTarget(ImageSpan::displaced(entryEnd, d), p,
                                 CASE_OPERAND + static_cast<uint32_t>(j + 1))) {
                    return false;
                }
            }
        }
        return true;
    }

    bool failOperand(const uint8_t* p, uint32_t i, const char* what) {
        return fail("%s: operand %u %s at offset %llu", nameOf(loadU32(p) & OPCODE_MASK), i + 1,
                    what, ull{offsetOf(p)});
    }

    bool checkBodies() {
        for (const uint8_t* stub : plan_.linkStubs) {
            if (!checkInstruction(stub)) {
                return false;
            }
        }
        // A class body is the method's entry: a jump to its code, a native stub the
        // loader bound, or the abstract marker.
        for (const VerifyPlan::Body& b : plan_.classBodies) {
            uint32_t opcode = loadU32(b.at) & OPCODE_MASK;
            if (opcode == OP_jump) {
                const uint8_t* target =
                    ImageSpan::displaced(b.at + instructionLength(OP_jump), loadI64(b.at + 8));
                if (!isCodeStart(target)) {
                    return fail(
                        "class record: a method body jumps to no instruction start of the "
                        "method code at offset %llu",
                        ull{offsetOf(b.at)});
                }
            } else if (opcode != OP_nativeStub && opcode != OP_abstractMethod) {
                return fail(
                    "class record: a method body holds opcode %u (%s), not a jump, a "
                    "native stub or the abstract marker, at offset %llu",
                    opcode, nameOf(opcode), ull{offsetOf(b.at)});
            }
        }
        for (const VerifyPlan::CodeItem& c : plan_.classCode) {
            if (!isStart(c.target)) {
                return fail("class record: its %s is no instruction start at offset %llu", c.what,
                            ull{c.offsetOfRecord});
            }
        }
        // A method entry of a ConstantTable: a jump, or a foreign call that the
        // class library binds later and that is unbound in the image.
        for (const VerifyPlan::Body& b : plan_.methodEntries) {
            uint32_t opcode = loadU32(b.at) & OPCODE_MASK;
            if (opcode == OP_jump) {
                if (!checkInstruction(b.at)) {
                    return false;
                }
            } else if (opcode == OP_callForeign && loadU8(b.at) == OP_callForeign) {
                if (loadI64(b.at + operandValueOffset(0)) != 0) {
                    return fail(
                        "constant table: the foreign call of a method entry is bound in "
                        "the image at offset %llu",
                        ull{offsetOf(b.at)});
                }
            } else if (isAssignedOpcode(opcode) && opcode != OP_abstractMethod) {
                return fail(
                    "constant table: a method entry holds opcode %u (%s), not a jump or a "
                    "foreign call, at offset %llu",
                    opcode, nameOf(opcode), ull{offsetOf(b.at)});
            }
        }
        for (uint64_t i = 0; i < plan_.functionRecords.size; ++i) {
            const uint8_t* call = plan_.functionRecords.at(i)->at + FUNCTION_CALL;
            uint32_t opcode = loadU32(call) & OPCODE_MASK;
            if (opcode != OP_callForeign) {
                return fail(
                    "native imports: a function record holds opcode %u (%s), not a "
                    "foreign call, at offset %llu",
                    opcode, nameOf(opcode), ull{offsetOf(call)});
            }
            if (*plan_.functionLazy.at(i) != 0 && loadI64(call + operandValueOffset(0)) != 0) {
                return fail(
                    "native imports: the foreign call of a library loaded on request is "
                    "bound in the image at offset %llu",
                    ull{offsetOf(call)});
            }
        }
        return true;
    }

    // The code's last instruction may go on at the first byte behind the code,
    // and so may an empty code: what lies there must end the run before the end
    // of the image. Every link-area record ends it or is a verified stub, except
    // fillers, which run as 16-byte instructions; they must hold their zeros.
    bool checkFallThrough() {
        bool continues =
            lastCode_ == 0 || !neverContinues(loadU32(base_ + lastCode_) & OPCODE_MASK);
        if (!continues) {
            return true;
        }
        uint64_t at = m_.linkArea;
        for (const uint8_t* filler : plan_.fillers) {
            if (offsetOf(filler) != at) {
                break;
            }
            for (uint32_t i = 4; i < FILLER_SIZE; ++i) {
                if (filler[i] != 0) {
                    return fail(
                        "link area: the filler after the code holds non-zero bytes at "
                        "offset %llu",
                        ull{at});
                }
            }
            at += FILLER_SIZE;
        }
        if (at >= m_.size) {
            return fail(
                "code: the last instruction goes on past the end of the image at offset "
                "%llu",
                ull{lastCode_ == 0 ? IMAGE_CODE_BASE : lastCode_});
        }
        return true;
    }

    bool snapshotStubItems() {
        auto& items = vm::runtimeGlobals().nativeStubItems;
        for (NativeStubItem* item : items) {
            if (map_.stubItems.pushBack(reinterpret_cast<uintptr_t>(item)) == 0) {
                map_.destroy();
                return fail("out of memory for the verification of the code");
            }
        }
        std::sort(map_.stubItems.begin(), map_.stubItems.end());
        return true;
    }

    Linker& linker_;
    const VerifyPlan& plan_;
    CodeMap& map_;
    uint8_t* base_;
    ModuleImage& m_;
    ByteMap starts_;
    ByteMap data_;
    uint64_t lastCode_ = 0;
    // How far the walk of the code has come, and where the code ends; bodies are
    // checked after the walk, when every target is final.
    uint64_t walked_ = 0;
    uint64_t codeEnd_ = 0;
    qostl::qoVector<Forward> forward_;
};

constexpr uint32_t MAX_CODE_MAPS = 8;
std::atomic<const CodeMap*> codeMaps[MAX_CODE_MAPS];

}  // namespace

bool CodeMap::isRunnable(const uint8_t* p) const {
    if (isInstructionStart(p)) {
        return true;
    }
    auto address = reinterpret_cast<uintptr_t>(p);
    if (std::binary_search(stubItems.begin(), stubItems.end(), address)) {
        return true;
    }
    // Items made after the image was verified are looked up one by one.
    auto& items = vm::runtimeGlobals().nativeStubItems;
    if (items.size == stubItems.size) {
        return false;
    }
    for (NativeStubItem* item : items) {
        if (reinterpret_cast<uintptr_t>(item) == address) {
            return true;
        }
    }
    return false;
}

void CodeMap::destroy() {
    unregisterCodeMap(this);
    qostl::qoFree(starts);
    starts = nullptr;
    base = nullptr;
    size = 0;
    stubItems.destroy();
}

void VerifyPlan::destroy() {
    linkStubs.destroy();
    fillers.destroy();
    methodEntries.destroy();
    classBodies.destroy();
    classCode.destroy();
    functionRecords.destroy();
    functionLazy.destroy();
    cells.destroy();
}

bool verifyImage(Linker& linker, const VerifyPlan& plan, CodeMap& map) {
    Verifier verifier(linker, plan, map);
    return verifier.run();
}

bool registerCodeMap(const CodeMap* map) {
    for (std::atomic<const CodeMap*>& slot : codeMaps) {
        const CodeMap* empty = nullptr;
        if (slot.compare_exchange_strong(empty, map, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

void unregisterCodeMap(const CodeMap* map) {
    for (std::atomic<const CodeMap*>& slot : codeMaps) {
        const CodeMap* expected = map;
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

bool isRunnableTarget(const vm::Context* ctx, const uint8_t* target) {
    // The image is found by the instruction that computed the target: a thread
    // attached from native code runs with no code base and absolute positions.
    const uint8_t* current =
        reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(ctx->codeBase) + ctx->pc);
    for (std::atomic<const CodeMap*>& slot : codeMaps) {
        const CodeMap* map = slot.load(std::memory_order_acquire);
        if (map != nullptr && map->covers(current)) {
            return map->isRunnable(target);
        }
    }
    return true;
}

bool isRunnableCode(const uint8_t* target) {
    for (std::atomic<const CodeMap*>& slot : codeMaps) {
        const CodeMap* map = slot.load(std::memory_order_acquire);
        if (map != nullptr && map->covers(target)) {
            return map->isInstructionStart(target);
        }
    }
    auto address = reinterpret_cast<uintptr_t>(target);
    for (NativeStubItem* item : vm::runtimeGlobals().nativeStubItems) {
        if (reinterpret_cast<uintptr_t>(item) == address) {
            return true;
        }
    }
    return false;
}

}  // namespace exec
