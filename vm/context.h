#pragma once
// Context and Closesure.
//
// A Context is the execution state of one script thread: registers, frames of
// locals, call stack, try blocks, this-stack, held locks, pending exception, the
// position in the code and the fields through which the debugger holds and steps
// the thread. Its Value fields are owned by the Context, so objects held there
// are edges from it, except this, which holds its object by a direct reference
// (the object is a root while it is this); its two Closesures (the locals stack and the register-save
// stack) and the saved locals stacks are held by edges too. A Context is a
// collector root while its thread holds its direct reference.
//
// A Closesure is a growable stack of Values divided into frames: the current
// frame is the cells from base to the top, and the bases of the enclosing frames
// are saved below it. Its cells are owned by the Closesure. The cells lie in
// segments that never move once made: a push that finds the top segment full
// starts a new one, so a native that holds the address of its arguments keeps
// valid cells while the script it calls back pushes and pops above them. Only
// the frame being opened (the arguments just pushed for a call) is moved, into
// one segment, when it would straddle two.

#include <cstdint>
#include <new>

#include "foundation/locks.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"
#include "vm/gcobject.h"
#include "vm/memorybound.h"
#include "vm/value.h"

namespace vm {

class Collector;
class Object;
class VirtualMachine;
struct TryFrame;

// A lock this thread holds: a monitor (kind 27), a reader lock (28) or a writer
// lock (29) of an object, which the record holds a direct reference to.
struct HeldLock {
    Object* object;
    int32_t kind;

    // Gives the lock of its kind back and drops the reference (exec/monitor.cpp).
    void release() const;
};

// One segment of a Closesure's cells: logical cells [start, start + capacity)
// may live here; the segments in use follow one another without gaps.
struct CellSegment {
    Value* cells;
    uint64_t start;
    uint64_t capacity;
};

class Closesure : public gcObject {
public:
    Closesure();
    ~Closesure();

    // An unpooled Closesure for a collector without a machine (tests of the
    // object model); with a machine the machine's pool is used.
    static Closesure* create(VirtualMachine* machine, Collector* collector);

    void freeToPool(VirtualMachine* machine) override;
    // Clears every cell from the top down and frees the cells; the saved bases
    // stay.
    void clear() override;

    // Makes sure the first segment has room for n cells.
    bool reserve(uint64_t n);
    // Appends a cell owned by this Closesure holding a copy of the value; false
    // when no memory could be had. An unshared number or null pushed where the
    // top segment has room is written in place; the rest goes out of line.
    [[gnu::always_inline]] bool pushValue(Value& value) {
        uint8_t st = value.typeByte();
        uint8_t code = st & TYPE_MASK;
        if (segments_.size != 0 && (st & FLAG_SHARED) == 0 && code < TYPE_STRING) {
            CellSegment& top = *segments_.at(topSegment_);
            uint64_t offset = count_ - top.start;
            if (offset < top.capacity) {
                Value* cell = ::new (static_cast<void*>(top.cells + offset)) Value();
                cell->payload = value.payload & payloadWidthMask(code);
                cell->setOwner(this);
                cell->storeTypeByte(
                    static_cast<uint8_t>((sharedFlag_ != 0 ? FLAG_SHARED : 0) | code |
                                         (code == TYPE_LONG ? (st & FLAG_ADDRESS) : 0)));
                ++count_;
                return true;
            }
        }
        return pushValueSlow(value);
    }
    // Opens a frame whose first argc cells are the last argc cells pushed. The
    // common case, arguments already in the top segment and room for the saved
    // base, is done in place.
    [[gnu::always_inline]] bool pushFrame(uint64_t argc) {
        if (argc <= count_ && segments_.size != 0 && savedBases_.size < savedBases_.capacity) {
            uint64_t newBase = count_ - argc;
            const CellSegment& top = *segments_.at(topSegment_);
            if (argc == 0 || newBase >= top.start) {
                savedBases_.data[savedBases_.size++] = base_;
                base_ = newBase;
                frameCells_ = top.cells + (newBase - top.start);
                return true;
            }
        }
        return pushFrameSlow(argc);
    }
    // Makes the current frame at least n cells long (new cells are null). False,
    // with nothing made, when the stack would need more than the machine's memory
    // or no memory could be had. A frame that grows inside the top segment is
    // grown in place: its cells are memory the stack holds already, so only a
    // growth past the segment is checked against the machine.
    [[gnu::always_inline]] bool growFrame(uint64_t n) {
        uint64_t end = saturatingSum(base_, n);
        if (end <= count_) {
            return true;
        }
        if (segments_.size != 0) {
            CellSegment& top = *segments_.at(topSegment_);
            if (base_ >= top.start && end - top.start <= top.capacity) {
                Value* cell = top.cells + (count_ - top.start);
                Value* last = top.cells + (end - top.start);
                uint8_t shared = sharedFlag_ != 0 ? FLAG_SHARED : 0;
                for (; cell != last; ++cell) {
                    Value* made = ::new (static_cast<void*>(cell)) Value();
                    made->setOwner(this);
                    if (shared != 0) {
                        made->setShared(true);
                    }
                }
                count_ = end;
                return true;
            }
        }
        return growFrameSlow(n);
    }
    // The current frame's first cell, with at least n cells readable from it: the
    // cells past the frame's end are null and not counted, so the next push
    // simply takes their place. Null when no memory could be had.
    Value* frameWithSlack(uint64_t n);
    // Cell base + i; the cell must exist.
    Value* localAt(uint64_t i) {
        if (frameCells_ != nullptr) {
            return frameCells_ + i;
        }
        uint64_t index = base_ + i;
        CellSegment& top = *segments_.at(topSegment_);
        return index >= top.start ? top.cells + (index - top.start) : cellAtSlow(index);
    }
    uint64_t frameSize() const { return count_ - base_; }
    uint64_t size() const { return count_; }
    uint64_t base() const { return base_; }
    // Cell i from the bottom; null past the top.
    Value* cellAt(uint64_t i) {
        if (i >= count_) {
            return nullptr;
        }
        CellSegment& top = *segments_.at(topSegment_);
        return i >= top.start ? top.cells + (i - top.start) : cellAtSlow(i);
    }
    // Cell depth from the top (0 the top); null when the stack is not that deep.
    Value* fromTop(uint64_t depth) { return depth < count_ ? cellAt(count_ - 1 - depth) : nullptr; }

    // Assigns the top cell to dst, clears and removes it; false when empty.
    bool popValue(Value& dst);
    // Clears the top n cells from the top down and removes them.
    void popSlots(uint64_t n);
    // Removes the current frame; the enclosing frame becomes current. A frame
    // that lies inside the top segment, above its first cell, and holds only
    // unshared numbers and nulls goes in place; any other cell and everything
    // below it go out of line, one at a time, since a release may run code.
    [[gnu::always_inline]] void popFrame() {
        if (segments_.size != 0 && savedBases_.size != 0) {
            CellSegment& top = *segments_.at(topSegment_);
            if (base_ > top.start) {
                Value* cells = top.cells + (base_ - top.start);
                uint64_t n = count_ - base_;
                while (n > 0) {
                    Value* cell = cells + (n - 1);
                    uint8_t t = cell->typeByte();
                    if ((t & FLAG_SHARED) != 0 || (t & TYPE_MASK) >= TYPE_STRING) {
                        break;
                    }
                    cell->storeTypeByte(0);
                    --n;
                }
                count_ = base_ + n;
                if (n == 0) {
                    base_ = savedBases_.data[--savedBases_.size];
                    if (base_ > count_) {
                        base_ = count_;
                    }
                    frameCells_ = base_ >= top.start ? top.cells + (base_ - top.start) : nullptr;
                    return;
                }
            }
        }
        popFrameSlow();
    }
    // Pushes a copy of each cell of the source's current frame, bottom first,
    // then pops that frame from the source.
    bool captureFrame(Closesure& source);

    const qostl::qoVector<uint64_t>& savedBases() const { return savedBases_; }
    // Moves the base by n cells, kept between 0 and the top.
    void shiftBase(int64_t n);
    // Segments in use, for tests of the growth rule.
    uint32_t segmentsInUse() const { return segments_.size == 0 ? 0 : topSegment_ + 1; }

private:
    Value* cellAtSlow(uint64_t index);
    // The general forms of the inline operations above.
    bool pushValueSlow(Value& value);
    bool pushFrameSlow(uint64_t argc);
    bool growFrameSlow(uint64_t n);
    void popFrameSlow();
    // A new null cell at the top, owned by this Closesure; null without memory.
    Value* appendCell();
    // Starts segment topSegment_ + 1 at the top with room for at least n cells.
    bool openSegment(uint64_t n);
    // Moves the cells from `from` to the top into one segment with room for at
    // least n cells from `from` on.
    bool makeContiguous(uint64_t from, uint64_t n);
    void removeTopCell();
    void freeSegments();
    // Points frameCells_ at the current frame again after the base or the
    // segments changed.
    void refreshFrameCells();

    uint8_t sharedFlag_;
    uint32_t topSegment_;
    qostl::qoVector<uint64_t> savedBases_;
    qostl::qoVector<CellSegment> segments_;
    uint64_t count_;
    uint64_t base_;
    // The cell at base_ when the whole frame lies in the top segment (as it does
    // but for a frame that a push past the segment's end left behind), else
    // null: the locals of the common frame are found with one load.
    Value* frameCells_;
};

static_assert(sizeof(Closesure) <= 176, "a Closesure fits its pool block");

class Context : public gcObject {
public:
    static constexpr uint32_t REGISTERS = 5;
    static constexpr uint64_t MAX_CALL_DEPTH = 100000;

    Context();
    ~Context();

    // A registered Context bound to the calling thread, holding one direct
    // reference for the caller; null when no memory could be had. With a machine
    // (or a collector that has one) the machine's pools are used.
    static Context* create(Collector* collector, VirtualMachine* machine);

    // Prepares the Context for the calling thread: counters 0, cells owned by the
    // Context, a fresh try frame being built, the thread id, kind 1, the machine,
    // and the two Closesures. False when one of them could not be made.
    bool init(VirtualMachine* owner);

    void freeToPool(VirtualMachine* machine) override;
    void clear() override;

    // Pushes this on the this-stack (the cell as it is, its owner along) and
    // assigns the value into this; the value keeps its own hold. False when the
    // stack could not grow (nothing changed). pushThis is the same work under the
    // name the object-creation instruction and the plug-in interface use.
    bool enterObject(Value& value);
    bool pushThis(Value& value) { return enterObject(value); }
    // This := the this-stack's top, moved with its owner; the old this is
    // released afterwards. False when the stack is empty (nothing changed).
    bool popThis();

    // Frames and the operand stack (the locals stack).
    [[gnu::always_inline]] bool pushLocal(Value& value) { return localsStack->pushValue(value); }
    [[gnu::always_inline]] bool pushCallFrame(uint64_t argc) {
        return localsStack->pushFrame(argc);
    }
    uint64_t stackSize() const { return localsStack == nullptr ? 0 : localsStack->size(); }
    // The operand-stack cell at depth (0 the top); null when the stack is shallower.
    Value* stackValue(uint64_t depth) {
        return localsStack == nullptr ? nullptr : localsStack->fromTop(depth);
    }
    // Cell i of the frame n levels out (0 the current frame); null when none.
    Value* frameLocal(uint64_t i, uint64_t n);
    void shiftFrameBase(int64_t n) { localsStack->shiftBase(n); }
    // Moves the top cell of the locals stack into out and removes it (a hidden
    // argument that an image pushes below a native's frame); false when the stack
    // is empty. The base never stays above the top, so the frame's base moves
    // back over the cells taken.
    bool popArgument(Value& out) { return localsStack != nullptr && localsStack->popValue(out); }
    // Opens a closure frame: the locals stack is saved, and a new Closesure held
    // by an edge from the Context takes over the current frame, grown to size
    // cells. False when no Closesure could be had (nothing changed) or when the
    // frame could not be moved or grown whole (the closure frame is open).
    bool openClosureFrame(uint64_t size);
    // Leaves a closure frame: the last saved locals stack becomes current again
    // and the Context's edge to the abandoned Closesure is dropped. False when no
    // locals stack is saved.
    bool returnFromClosureFrame();

    // The instruction at pc.
    void setCode(const uint8_t* base, int32_t length) {
        codeBase = base;
        codeLength = length;
    }
    // The 64-bit value of operand i of the current instruction (0 without code).
    uint64_t operandValue(uint32_t i) const;

    int32_t threadId;
    Value registers[REGISTERS];
    int32_t compareResult;
    int32_t finallyState;
    TryFrame* tryFrameBuilding;
    TryFrame* currentTryFrame;
    qostl::qoVector<TryFrame*> outerTryFrames;
    qostl::qoVector<Closesure*> savedLocalsStacks;
    Closesure* localsStack;
    qostl::qoVector<uint64_t> callStack;
    qostl::qoVector<uint64_t> runBases;
    qostl::qoVector<Value> thisStack;
    qostl::qoVector<int32_t> finallyStateStack;
    qostl::qoVector<Value> savedR4Stack;
    qostl::qoVector<HeldLock> heldLocks;
    Closesure* registerSaveStack;
    Value thisValue;
    Value pendingException;
    const uint8_t* codeBase;
    int32_t codeLength;
    int32_t pendingLength;
    uint64_t pc;
    uint64_t runBase;
    int32_t nestingDepth;
    uint8_t exceptionPending;
    qostl::qoString threadName;
    VirtualMachine* machine;
    // Tells the debugger the thread may be asleep on a script lock; written under
    // the park lock.
    void setBlocked(bool blocked);
    // Replaces the thread name under the park lock, where the debugger reads the
    // names of other threads; false when no memory could be had.
    bool setThreadName(const char* bytes, uint64_t count);

    // hold: the debugger wants the thread stopped. hook: a debugger is connected,
    // so the run must pass every instruction to the agent. The plain interpreter
    // loop tests both bytes in one load of debugStopWord.
    union {
        struct {
            uint8_t holdFlag;
            uint8_t hookFlag;
        };
        uint16_t debugStopWord;
    };
    uint8_t parkedFlag;
    uint8_t blockedFlag;
    // 1 while the execution lock is held for this Context (from its listing to its
    // unlisting); a thread that sleeps on a script lock gives the lock up for the
    // wait only then.
    uint8_t executionHeld;
    int32_t stepMode;
    int32_t stepLine;
    int32_t stepFile;
    int32_t stepCallDepth;
    qostl::qoSrwLock executionLock;
    // The lock and condition on which a held thread sleeps until resumed. Made
    // with the Context and kept apart from it: the condition is larger than the
    // room a Context block has for it.
    qostl::qoSrwCondition* parkLock;

private:
    Closesure* newOwnedClosesure();
    void dropClosesure(Closesure*& closesure);
};

static_assert(sizeof(Context) <= 712, "a Context fits its pool block");

// Keeps the Context's pending-exception state for a scope in which other code
// runs on the thread (a finaliser): the pending exception, the exception-pending
// flag, pc and the pending instruction length. At the end an exception the code
// left pending is cleared and the saved state put back. A null Context does
// nothing.
class PendingStateSave {
public:
    explicit PendingStateSave(Context* ctx);
    ~PendingStateSave();
    PendingStateSave(const PendingStateSave&) = delete;
    PendingStateSave& operator=(const PendingStateSave&) = delete;

private:
    Context* ctx_;
    Value exception_;
    uint64_t pc_ = 0;
    int32_t pendingLength_ = 0;
    uint8_t pendingFlag_ = 0;
};

}  // namespace vm
