/*
 * Implements the script natives for MD5, SHA-1 and RSA on top of 64-bit handles. An init native
 * allocates a state, puts it in a slot of one global table and returns a handle made of the slot
 * number and the slot's generation. Later natives lock the slot through HandleHold, which checks
 * generation and kind, work on the state, and let the slot go before they raise an exception or
 * build a result array. A digest goes through init, updates, final, get and close; an RSA handle
 * needs a load or create before its key can be used. Closing changes the generation, so that an
 * old handle value no longer matches.
 */
#include "classlib/crypto.h"

#include <atomic>
#include <cstring>
#include <new>

#include "classlib/system_support.h"
#include "exec/exceptions.h"
#include "foundation/digest.h"
#include "foundation/locks.h"
#include "foundation/memory.h"
#include "foundation/rsa.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

using qostl::RsaKey;

// ---- The states behind the handles ----

struct Md5State {
    qostl::Md5Context context;
    // Filled by the final native and read by the get native, which refuses until finished is set.
    uint8_t digest[16];
    // Set once by digestFinal and not cleared again: updates and a second final raise from then
    // on, while get may be repeated.
    bool finished;
};

// Has the same field names as Md5State, because the digest templates below use context, digest and
// finished of either type.
struct Sha1State {
    qostl::Sha1Context context;
    uint8_t digest[20];
    bool finished;
};

struct RsaState {
    // Owned by this state. Null after init and again after a failed load or create, since
    // replaceKey stores what it was given.
    RsaKey* key;
};

// The largest key RSACreate makes.
constexpr int32_t MAX_GENERATED_BITS = 4096;

// The object is constructed in memory from qoAlloc, so it has to go back through freeState and not
// through delete. Null when the memory could not be had.
template <typename T>
T* newState() {
    void* block = qostl::qoAlloc(sizeof(T));
    return block == nullptr ? nullptr : new (block) T();
}

// The casts are unchecked: kind must be the one the state was made for.
void freeState(CryptoKind kind, void* state) {
    switch (kind) {
        case CryptoKind::MD5:
            static_cast<Md5State*>(state)->~Md5State();
            break;
        case CryptoKind::SHA1:
            static_cast<Sha1State*>(state)->~Sha1State();
            break;
        case CryptoKind::RSA:
            // The destructor of RsaState would not free the key, which is a plain pointer, so it
            // goes first.
            qostl::rsaFreeKey(static_cast<RsaState*>(state)->key);
            static_cast<RsaState*>(state)->~RsaState();
            break;
        case CryptoKind::NONE:
            return;
    }
    qostl::qoFree(state);
}

// ---- The table of live handles ----

// Slots live in chunks that are never freed, so a slot found by its number
// stays valid memory whatever happens to the handle.
constexpr uint32_t CHUNK_SLOTS = 256;
// 4096 chunks of 256 slots allow 1,048,576 handles at a time.
constexpr uint32_t MAX_CHUNKS = 4096;

struct Slot {
    // Held by every operation on the slot's handle and by its close.
    qostl::qoSrwLock lock;
    // Guarded by the slot's lock. It starts at 1 and skips 0 when it wraps, so the upper half of a
    // handle is not 0.
    uint32_t generation;
    CryptoKind kind;
    // Null while the slot is not in use; lockHandle relies on that to refuse slots that are free
    // or were taken a moment ago.
    void* state;
    // The next free slot's number plus one; 0 ends the list.
    uint32_t nextFree;
};

struct HandleTable {
    // Guards freeHead, slotsMade, the nextFree links and the making of chunks. Looking up a slot
    // does not take it.
    qostl::qoSpinLock lock;
    // An entry goes from null to its chunk once and then stays, which is what lets slotAt read it
    // without the lock.
    std::atomic<Slot*> chunks[MAX_CHUNKS];
    // Slots below this number have been handed out at least once; the next new slot takes this
    // number.
    uint32_t slotsMade;
    // The first free slot's number plus one, so the zeroed table starts with an empty list.
    uint32_t freeHead;
    // Handles opened less handles closed. It orders no other memory, so relaxed access is enough.
    std::atomic<uint64_t> live;
};

HandleTable table;

uint32_t kindBit(CryptoKind kind) {
    return 1u << static_cast<uint32_t>(kind);
}

// These masks agree with kindBit only as long as CryptoKind numbers MD5, SHA1 and RSA as 1, 2 and
// 3.
constexpr uint32_t MD5_ONLY = 1u << 1;
constexpr uint32_t SHA1_ONLY = 1u << 2;
constexpr uint32_t RSA_ONLY = 1u << 3;
constexpr uint32_t DIGESTS = MD5_ONLY | SHA1_ONLY;

// Slot 300 is entry 44 of chunk 1. The number may come from a script's handle, so one past the
// last chunk, or in a chunk not made yet, gives null. A slot not handed out yet can be returned;
// its null state makes lockHandle refuse it.
Slot* slotAt(uint32_t number) {
    uint32_t chunk = number / CHUNK_SLOTS;
    if (chunk >= MAX_CHUNKS) {
        return nullptr;
    }
    // Pairs with the release store in takeSlot, so a reader that sees the chunk also sees its
    // slots initialised.
    Slot* slots = table.chunks[chunk].load(std::memory_order_acquire);
    return slots == nullptr ? nullptr : &slots[number % CHUNK_SLOTS];
}

// A free slot's number, taken off the free list or made; false when the table
// is full or no chunk could be had.
bool takeSlot(uint32_t& number) {
    qostl::qoSpinHold hold(table.lock);
    // Freed slots are used again before new ones are made, the last freed first.
    if (table.freeHead != 0) {
        number = table.freeHead - 1;
        table.freeHead = slotAt(number)->nextFree;
        return true;
    }
    uint32_t fresh = table.slotsMade;
    uint32_t chunk = fresh / CHUNK_SLOTS;
    if (chunk >= MAX_CHUNKS) {
        return false;
    }
    // Chunks are stored under the table lock held here, so a relaxed load sees them.
    if (table.chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
        void* block = qostl::qoAlloc(sizeof(Slot) * CHUNK_SLOTS);
        if (block == nullptr) {
            return false;
        }
        // No constructor runs for the slots: the code relies on zero bytes being an unlocked lock
        // and a null state.
        std::memset(block, 0, sizeof(Slot) * CHUNK_SLOTS);
        auto* slots = static_cast<Slot*>(block);
        for (uint32_t i = 0; i < CHUNK_SLOTS; ++i) {
            slots[i].generation = 1;
        }
        // Published after the generations are set, because a thread with an invented handle may
        // look into the chunk at once.
        table.chunks[chunk].store(slots, std::memory_order_release);
    }
    // Moved on after the chunk exists, so a failed allocation uses up no slot number.
    table.slotsMade = fresh + 1;
    number = fresh;
    return true;
}

// The slot must already be cleared and unlocked, since another thread may take it as soon as the
// table lock is free.
void giveSlot(uint32_t number) {
    qostl::qoSpinHold hold(table.lock);
    slotAt(number)->nextFree = table.freeHead;
    table.freeHead = number + 1;
}

// A new handle over the state; 0 when the table can take no more.
int64_t openHandle(CryptoKind kind, void* state) {
    uint32_t number = 0;
    // On failure the state still belongs to the caller, who has to free it.
    if (!takeSlot(number)) {
        return 0;
    }
    Slot* slot = slotAt(number);
    // The slot is not shared yet, but an old handle or a made-up one may be testing it. Under the
    // lock such a test sees kind and state change together.
    slot->lock.acquire();
    slot->kind = kind;
    slot->state = state;
    uint32_t generation = slot->generation;
    slot->lock.release();
    table.live.fetch_add(1, std::memory_order_relaxed);
    // The number is stored plus one, so 0 can mean "no handle". Slot 4 in generation 2 gives 2 <<
    // 32 | 5, which is 8589934597.
    return static_cast<int64_t>(uint64_t{generation} << 32 | (uint64_t{number} + 1));
}

// The slot of a live handle of one of the kinds, locked; null for anything else.
Slot* lockHandle(int64_t handle, uint32_t kinds) {
    // Unsigned, because a generation with its top bit set makes the handle a negative long.
    uint64_t bits = static_cast<uint64_t>(handle);
    uint32_t low = static_cast<uint32_t>(bits);
    // Low half 0 stands for no slot, and subtracting one from it would wrap.
    if (low == 0) {
        return nullptr;
    }
    Slot* slot = slotAt(low - 1);
    if (slot == nullptr) {
        return nullptr;
    }
    slot->lock.acquire();
    // Tested after the lock is taken: the handle may have been closed, and the slot reused, while
    // this thread waited.
    if (slot->state == nullptr || slot->generation != static_cast<uint32_t>(bits >> 32) ||
        (kindBit(slot->kind) & kinds) == 0) {
        slot->lock.release();
        return nullptr;
    }
    // Returned locked; the caller has to release it.
    return slot;
}

// Holds a live handle's slot for one operation.
class HandleHold {
public:
    // Two natives on the same handle run one after the other, while those on different handles do
    // not wait for each other here.
    HandleHold(int64_t handle, uint32_t kinds) : slot_(lockHandle(handle, kinds)) {}
    ~HandleHold() { release(); }
    HandleHold(const HandleHold&) = delete;
    HandleHold& operator=(const HandleHold&) = delete;

    bool held() const { return slot_ != nullptr; }
    CryptoKind kind() const { return slot_->kind; }
    // An unchecked cast: T must fit the kinds given to the constructor, and held() must have been
    // true.
    template <typename T>
    T* state() const {
        return static_cast<T*>(slot_->state);
    }
    // May be called early; clearing the pointer keeps the destructor from unlocking twice. A state
    // pointer taken from the hold must not be used afterwards, since another thread may then close
    // the handle and free the state.
    void release() {
        if (slot_ != nullptr) {
            slot_->lock.release();
            slot_ = nullptr;
        }
    }

private:
    Slot* slot_;
};

// Ends a live handle of one of the kinds: once the slot is free, every later use
// of the value is refused. False when the handle was not such a live handle.
bool closeHandle(int64_t handle, uint32_t kinds) {
    // Waits here until a running operation on the handle has finished.
    Slot* slot = lockHandle(handle, kinds);
    if (slot == nullptr) {
        return false;
    }
    // Read before the slot is cleared; freeState needs both at the end.
    CryptoKind kind = slot->kind;
    void* state = slot->state;
    slot->kind = CryptoKind::NONE;
    slot->state = nullptr;
    // Invalidates the handle values already given out. After 0xFFFFFFFF comes 1, not 0.
    slot->generation = slot->generation + 1 == 0 ? 1 : slot->generation + 1;
    slot->lock.release();
    // Undoes the plus one of openHandle. It comes after clearing, or a new owner's state could be
    // overwritten.
    giveSlot(static_cast<uint32_t>(static_cast<uint64_t>(handle)) - 1);
    table.live.fetch_sub(1, std::memory_order_relaxed);
    // Done outside both locks: with the slot cleared, no other thread can reach the state any
    // more.
    freeState(kind, state);
    return true;
}

// ---- Arguments and results ----

int64_t handleArg(vm::Value* args, int32_t argc) {
    // Every native that works on an existing handle takes it as argument 0.
    return longArg(systemArg(args, argc, 0));
}

// A new byte[] of the bytes in the result; raises when it cannot be made.
void byteArrayResult(vm::Context* ctx, const uint8_t* bytes, uint64_t count, vm::Value* result) {
    vm::Array* array = ctx->machine != nullptr ? ctx->machine->newArray() : nullptr;
    if (array == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    // The result is set only when the array was filled; otherwise it is left as it was.
    if (array->initFromBytes(ctx, vm::TYPE_BYTE, bytes, count)) {
        result->setObject(array);
    }
    // Gives up the reference from newArray, whether or not the fill succeeded.
    vm::releaseRef(array);
}

// A bytes argument with its range, checked in the order the natives use: a null
// array raises /NullPointerException, a range outside it the range error.
struct ByteRange {
    ByteArrayArg array;
    int64_t offset;
    int64_t length;

    // Only stores the values. bytes() may be used once check has answered true.
    ByteRange(vm::Value& cell, int64_t offset, int64_t length)
        : array(cell), offset(offset), length(length) {}

    // The handle is let go before anything is raised: making the exception can
    // run finalisers, which may use the same handle.
    bool check(vm::Context* ctx, HandleHold& hold) {
        vm::Array* bytes = array.array();
        // The length is compared with what is left behind the offset, so no sum can overflow. For
        // 10 bytes, offset 8 and length 3 fail because 3 > 2; offset 10 with length 0 passes as an
        // empty range.
        if (bytes != nullptr && offset >= 0 && length >= 0 && offset <= bytes->length() &&
            length <= bytes->length() - offset) {
            return true;
        }
        hold.release();
        // A null array is reported as such even when offset or length are wrong too.
        if (bytes == nullptr) {
            exec::throwNullPointer(ctx);
        } else {
            checkRange(ctx, bytes, offset, length);
        }
        return false;
    }
    const uint8_t* bytes() const { return array.bytes() + offset; }
};

// A new handle over a new state in the result; raises when none could be made.
template <typename T>
void initHandle(vm::Context* ctx, CryptoKind kind, vm::Value* result, bool (*prepare)(T*)) {
    T* state = newState<T>();
    // A prepare step that answers false is reported as lack of memory, like a failed allocation.
    if (state == nullptr || !prepare(state)) {
        if (state != nullptr) {
            freeState(kind, state);
        }
        exec::throwOutOfMemory(ctx);
        return;
    }
    int64_t handle = openHandle(kind, state);
    // The table did not take the state, so it is still owned here and has to be freed.
    if (handle == 0) {
        freeState(kind, state);
        exec::throwOutOfMemory(ctx);
        return;
    }
    result->setLong(handle);
}

constexpr char FINISHED_TEXT[] = "digest is already finished";
constexpr char UNFINISHED_TEXT[] = "digest is not finished";
constexpr char ARGS_ERROR[] = "args error";

// What a digest native found; raised once the handle is let go.
enum class Outcome { DONE, BAD_HANDLE, FINISHED, UNFINISHED };

// Call it after the HandleHold has ended. DONE raises nothing, so digestFinal can pass on its
// outcome without a test.
void raiseOutcome(vm::Context* ctx, Outcome outcome) {
    switch (outcome) {
        case Outcome::BAD_HANDLE:
            exec::throwNullPointer(ctx);
            break;
        case Outcome::FINISHED:
            exec::throwIllegalArgument(ctx, FINISHED_TEXT);
            break;
        case Outcome::UNFINISHED:
            exec::throwIllegalArgument(ctx, UNFINISHED_TEXT);
            break;
        case Outcome::DONE:
            break;
    }
}

// Update of either digest: the handle, then the range, then the bytes.
template <typename State>
void digestUpdate(vm::Context* ctx, uint32_t kinds, int64_t handle, ByteRange& range) {
    // The order of the checks decides what the script sees: a finished digest with a bad range
    // raises the range error, not the one for a finished digest.
    HandleHold hold(handle, kinds);
    if (!hold.held()) {
        hold.release();
        exec::throwNullPointer(ctx);
        return;
    }
    auto* state = hold.state<State>();
    if (!range.check(ctx, hold)) {
        return;
    }
    if (state->finished) {
        hold.release();
        exec::throwIllegalArgument(ctx, FINISHED_TEXT);
        return;
    }
    // The SHA-1 native has already cut its length to 32 bits, so this cast does not change it.
    state->context.update(range.bytes(), static_cast<int32_t>(range.length));
}

// Finishes the digest of an unfinished holder by finish(state); a finished or
// wrong holder raises.
template <typename State, typename Finish>
void digestFinal(vm::Context* ctx, uint32_t kinds, int64_t handle, Finish finish) {
    Outcome outcome = Outcome::DONE;
    {
        // The inner block ends the hold before raiseOutcome can make an exception.
        HandleHold hold(handle, kinds);
        if (!hold.held()) {
            outcome = Outcome::BAD_HANDLE;
        } else if (hold.state<State>()->finished) {
            outcome = Outcome::FINISHED;
        } else {
            auto* state = hold.state<State>();
            finish(state);
            // Set under the same hold as the test, so of two threads finishing one digest the
            // second gets FINISHED.
            state->finished = true;
        }
    }
    raiseOutcome(ctx, outcome);
}

template <typename State, size_t N>
void digestGet(vm::Context* ctx, uint32_t kinds, int64_t handle, vm::Value* result) {
    // The digest is copied out first, so the slot is not locked while the array is made. N must be
    // the size of the state's digest area: 16 for MD5, 20 for SHA-1.
    uint8_t digest[N];
    Outcome outcome = Outcome::DONE;
    {
        HandleHold hold(handle, kinds);
        if (!hold.held()) {
            outcome = Outcome::BAD_HANDLE;
        } else if (!hold.state<State>()->finished) {
            outcome = Outcome::UNFINISHED;
        } else {
            std::memcpy(digest, hold.state<State>()->digest, N);
        }
    }
    if (outcome != Outcome::DONE) {
        raiseOutcome(ctx, outcome);
        return;
    }
    byteArrayResult(ctx, digest, N, result);
}

// ---- RSA ----

enum class RsaOp { PUBLIC_ENCRYPT, PRIVATE_DECRYPT, PRIVATE_ENCRYPT, PUBLIC_DECRYPT };

// Replaces the holder's key by what make gives (null included); the result is
// whether a key was made.
template <typename Make>
bool replaceKey(RsaState* state, Make make) {
    // The caller must hold the slot. The new key is made before the old one is freed, but a
    // failure still replaces the old key by null: after a failed load the handle has no key.
    RsaKey* key = make();
    qostl::rsaFreeKey(state->key);
    state->key = key;
    return key != nullptr;
}

void rsaLoad(vm::Context* ctx, vm::Value* args, int32_t argc, vm::Value* result, bool isPrivate) {
    HandleHold hold(handleArg(args, argc), RSA_ONLY);
    if (!hold.held()) {
        hold.release();
        exec::throwNullPointer(ctx);
        return;
    }
    ByteRange range(systemArg(args, argc, 1), intArg(systemArg(args, argc, 2)),
                    intArg(systemArg(args, argc, 3)));
    if (!range.check(ctx, hold)) {
        return;
    }
    // Points into the script's array, so it is used up while range is still alive.
    const uint8_t* der = range.bytes();
    auto length = static_cast<int32_t>(range.length);
    bool loaded = replaceKey(hold.state<RsaState>(), [&] {
        return isPrivate ? qostl::rsaPrivateKeyFromDer(der, length)
                         : qostl::rsaPublicKeyFromDer(der, length);
    });
    hold.release();
    // Data that gives no key is answered with false, not with an exception.
    result->setBool(loaded);
}

void rsaOperation(vm::Context* ctx, vm::Value* args, int32_t argc, vm::Value* result, RsaOp op) {
    HandleHold hold(handleArg(args, argc), RSA_ONLY);
    if (!hold.held()) {
        hold.release();
        exec::throwNullPointer(ctx);
        return;
    }
    ByteRange range(systemArg(args, argc, 1), intArg(systemArg(args, argc, 2)),
                    intArg(systemArg(args, argc, 3)));
    if (!range.check(ctx, hold)) {
        return;
    }
    int32_t padding = intArg(systemArg(args, argc, 4));
    RsaKey* key = hold.state<RsaState>()->key;
    int32_t size = qostl::rsaKeyBytes(key);
    // The output is as long as the key, whatever its size.
    auto* output = size > 0 ? static_cast<uint8_t*>(qostl::qoAlloc(uint64_t(size))) : nullptr;
    if (size > 0 && output == nullptr) {
        hold.release();
        exec::throwOutOfMemory(ctx);
        return;
    }
    // Stays -1 when there was no output buffer, so every operation then ends in "args error".
    int32_t produced = -1;
    if (output != nullptr) {
        const uint8_t* input = range.bytes();
        auto length = static_cast<int32_t>(range.length);
        switch (op) {
            case RsaOp::PUBLIC_ENCRYPT:
                produced = qostl::rsaPublicEncrypt(key, input, length, output, size, padding);
                break;
            case RsaOp::PRIVATE_DECRYPT:
                produced = qostl::rsaPrivateDecrypt(key, input, length, output, size, padding);
                break;
            case RsaOp::PRIVATE_ENCRYPT:
                produced = qostl::rsaPrivateEncrypt(key, input, length, output, size, padding);
                break;
            case RsaOp::PUBLIC_DECRYPT:
                produced = qostl::rsaPublicDecrypt(key, input, length, output, size, padding);
                break;
        }
    }
    // The key is not needed from here on, and both the exception and the result array must be made
    // without the slot.
    hold.release();
    // Only the public decryption may give an empty result.
    bool failed = op == RsaOp::PUBLIC_DECRYPT ? produced < 0 : produced <= 0;
    // A result of 0 bytes becomes an empty byte[] for PUBLIC_DECRYPT and "args error" for the
    // other three.
    if (failed) {
        qostl::qoFree(output);
        exec::throwIllegalArgument(ctx, ARGS_ERROR);
        return;
    }
    // Takes the bytes produced, which can be fewer than the buffer holds. The buffer is freed
    // after that.
    byteArrayResult(ctx, output, uint64_t(produced), result);
    qostl::qoFree(output);
}

void rsaExport(vm::Context* ctx, vm::Value* args, int32_t argc, vm::Value* result, bool isPrivate) {
    HandleHold hold(handleArg(args, argc), RSA_ONLY);
    if (!hold.held()) {
        hold.release();
        exec::throwNullPointer(ctx);
        return;
    }
    RsaKey* key = hold.state<RsaState>()->key;
    auto encode = isPrivate ? &qostl::rsaPrivateKeyToDer : &qostl::rsaPublicKeyToDer;
    // The buffer is measured for the key, so no key is too large to export.
    int32_t length = encode(key, nullptr, 0);
    uint8_t* der = length > 0 ? static_cast<uint8_t*>(qostl::qoAlloc(uint64_t(length))) : nullptr;
    // Both calls happen under one hold, so the key cannot be replaced between measuring and
    // writing.
    int32_t written = der != nullptr ? encode(key, der, length) : 0;
    hold.release();
    // Separates lack of memory from a key that could not be measured, which falls through to "args
    // error" with written 0.
    if (length > 0 && der == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    if (written <= 0) {
        qostl::qoFree(der);
        exec::throwIllegalArgument(ctx, ARGS_ERROR);
        return;
    }
    byteArrayResult(ctx, der, uint64_t(written), result);
    qostl::qoFree(der);
}

// Answers the key's size in bytes minus less. A key of 256 bytes gives 256 for less 0 and 245 for
// less 11.
void rsaSize(vm::Context* ctx, vm::Value* args, int32_t argc, vm::Value* result, int32_t less) {
    int32_t size = 0;
    bool held = false;
    {
        HandleHold hold(handleArg(args, argc), RSA_ONLY);
        held = hold.held();
        if (held) {
            size = qostl::rsaKeyBytes(hold.state<RsaState>()->key);
        }
    }
    if (!held) {
        exec::throwNullPointer(ctx);
        return;
    }
    // Without a usable size there is nothing to subtract from, so this raises instead of returning
    // a negative number.
    if (size <= 0) {
        exec::throwIllegalArgument(ctx, ARGS_ERROR);
        return;
    }
    result->setInt(size - less);
}

}  // namespace

// A momentary count: other threads may open or close handles while it is read.
uint64_t cryptoLiveHandles() {
    return table.live.load(std::memory_order_relaxed);
}

// ---- Digests ----

void cryptoMd5Init(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    initHandle<Md5State>(ctx, CryptoKind::MD5, result, [](Md5State* state) {
        state->context.init();
        state->finished = false;
        return true;
    });
}

void cryptoMd5Update(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    // The range is built before the handle is locked and checked after it, inside digestUpdate.
    ByteRange range(systemArg(args, argc, 1), intArg(systemArg(args, argc, 2)),
                    intArg(systemArg(args, argc, 3)));
    digestUpdate<Md5State>(ctx, MD5_ONLY, handleArg(args, argc), range);
}

void cryptoMd5Final(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    digestFinal<Md5State>(ctx, MD5_ONLY, handleArg(args, argc),
                          [](Md5State* state) { state->context.final(state->digest); });
}

void cryptoMd5Get(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    digestGet<Md5State, 16>(ctx, MD5_ONLY, handleArg(args, argc), result);
}

void cryptoDigestClose(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    // Serves both digest kinds, finished or not. An RSA handle is refused and stays open.
    if (!closeHandle(handleArg(args, argc), DIGESTS)) {
        exec::throwNullPointer(ctx);
    }
}

void cryptoSha1Init(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    initHandle<Sha1State>(ctx, CryptoKind::SHA1, result, [](Sha1State* state) {
        state->context.init();
        state->finished = false;
        // Without its block buffer the context would ignore every byte.
        return state->context.block != nullptr;
    });
}

void cryptoSha1Update(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    // Offset and length are longs of which the low 32 bits count.
    auto low = [](int64_t v) { return int64_t(int32_t(uint32_t(uint64_t(v)))); };
    // 4294967301 counts as 5, and 4294967295 becomes -1, which the range check refuses.
    ByteRange range(systemArg(args, argc, 1), low(longArg(systemArg(args, argc, 2))),
                    low(longArg(systemArg(args, argc, 3))));
    digestUpdate<Sha1State>(ctx, SHA1_ONLY, handleArg(args, argc), range);
}

void cryptoSha1Final(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    digestFinal<Sha1State>(ctx, SHA1_ONLY, handleArg(args, argc), [](Sha1State* state) {
        // A corrupted context (past 2^64 bits) leaves the digest area zero.
        std::memset(state->digest, 0, sizeof state->digest);
        state->context.final(state->digest);
    });
}

void cryptoSha1Get(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    digestGet<Sha1State, 20>(ctx, SHA1_ONLY, handleArg(args, argc), result);
}

// ---- RSA natives ----

void cryptoRsaInit(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    initHandle<RsaState>(ctx, CryptoKind::RSA, result, [](RsaState* state) {
        // The handle starts without a key; a load or create has to supply one.
        state->key = nullptr;
        return true;
    });
}

void cryptoRsaLoadFromPublicKey(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                                vm::Value* result) {
    rsaLoad(ctx, args, argc, result, false);
}

void cryptoRsaLoadFromPrivateKey(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                                 vm::Value* result) {
    rsaLoad(ctx, args, argc, result, true);
}

void cryptoRsaCreate(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                     vm::Value* result) {
    HandleHold hold(handleArg(args, argc), RSA_ONLY);
    if (!hold.held()) {
        hold.release();
        exec::throwNullPointer(ctx);
        return;
    }
    int32_t bits = intArg(systemArg(args, argc, 1));
    // Tested before the key is replaced, so a size that is too large leaves the present key in
    // place.
    if (bits > MAX_GENERATED_BITS) {
        hold.release();
        exec::throwIllegalArgument(ctx, "size too long");
        return;
    }
    // Runs with the slot locked: other natives on this handle wait until the key is made. If none
    // could be made, the result is false and the earlier key is gone.
    bool made = replaceKey(hold.state<RsaState>(), [bits] { return qostl::rsaGenerateKey(bits); });
    hold.release();
    result->setBool(made);
}

void cryptoRsaPublicEncrypt(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                            vm::Value* result) {
    rsaOperation(ctx, args, argc, result, RsaOp::PUBLIC_ENCRYPT);
}

void cryptoRsaPrivateDecrypt(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    rsaOperation(ctx, args, argc, result, RsaOp::PRIVATE_DECRYPT);
}

void cryptoRsaPrivateEncrypt(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    rsaOperation(ctx, args, argc, result, RsaOp::PRIVATE_ENCRYPT);
}

void cryptoRsaPublicDecrypt(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                            vm::Value* result) {
    rsaOperation(ctx, args, argc, result, RsaOp::PUBLIC_DECRYPT);
}

void cryptoRsaGetPrivateKey(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                            vm::Value* result) {
    rsaExport(ctx, args, argc, result, true);
}

void cryptoRsaGetPublicKey(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                           vm::Value* result) {
    rsaExport(ctx, args, argc, result, false);
}

void cryptoRsaDecryptMaxSize(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    rsaSize(ctx, args, argc, result, 0);
}

void cryptoRsaEncryptMaxSize(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    rsaSize(ctx, args, argc, result, 11);
}

void cryptoRsaClose(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    // Frees the key along with the state. A second close with the same value raises, because the
    // first one changed the generation.
    if (!closeHandle(handleArg(args, argc), RSA_ONLY)) {
        exec::throwNullPointer(ctx);
    }
}

}  // namespace classlib
