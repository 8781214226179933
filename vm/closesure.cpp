// Closesure: a stack of Value cells in segments that never move, divided into
// frames.

#include <cstring>
#include <new>

#include "foundation/memory.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/memorybound.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

constexpr uint64_t FIRST_SEGMENT_CELLS = 16;
// Segments stay far below the memory manager's largest block.
constexpr uint64_t MAX_SEGMENT_CELLS = uint64_t{1} << 36;

// Returns raw memory: the caller must construct a Value in a cell before using it. Zero cells and
// requests above the limit give null, and the limit also keeps the byte count from wrapping.
Value* allocateCells(uint64_t n) {
    if (n == 0 || n > MAX_SEGMENT_CELLS) {
        return nullptr;
    }
    return static_cast<Value*>(qostl::qoAlloc(n * sizeof(Value)));
}

// Doubles the previous capacity, with 16 as the floor, unless need is larger: (1, 0) gives 16, (1,
// 16) gives 32, (100, 16) gives 100. A need above the segment limit is returned as it is, and
// allocateCells then refuses it.
uint64_t grownCapacity(uint64_t need, uint64_t previous) {
    uint64_t cap = previous > MAX_SEGMENT_CELLS / 2 ? MAX_SEGMENT_CELLS : previous * 2;
    if (cap < FIRST_SEGMENT_CELLS) {
        cap = FIRST_SEGMENT_CELLS;
    }
    return cap < need ? need : cap;
}

}  // namespace

// Whether the n cells from `from` on lie in the top segment.
static inline bool fitsInTop(const CellSegment& top, uint64_t from, uint64_t n) {
    // Needs from to be no further than the end of the segment's capacity, which holds for indexes
    // up to count_. With start 32, capacity 16 and from 40, 8 cells fit and 9 do not. Subtracting
    // instead of adding n keeps a huge n from wrapping.
    return from >= top.start && n <= top.capacity - (from - top.start);
}

Closesure::Closesure()
    : sharedFlag_(0), topSegment_(0), count_(0), base_(0), frameCells_(nullptr) {
    setKind(KIND_CLOSESURE);
}

// Frees the storage without visiting the cells, so clear() must have emptied the stack first if
// any cell holds a reference.
Closesure::~Closesure() {
    freeSegments();
    savedBases_.destroy();
}

Closesure* Closesure::create(VirtualMachine* machine, Collector* collector) {
    if (machine == nullptr && collector != nullptr) {
        machine = collector->machine();
    }
    if (machine != nullptr) {
        return machine->newClosesure();
    }
    void* block = qostl::qoAlloc(sizeof(Closesure));
    if (block == nullptr) {
        return nullptr;
    }
    Closesure* closesure = ::new (block) Closesure();
    if (collector != nullptr) {
        collector->registerObject(closesure);
    } else {
        closesure->directRefs = 1;
    }
    return closesure;
}

void Closesure::freeToPool(VirtualMachine* machine) {
    if (machine != nullptr) {
        machine->freeClosesure(this);
        return;
    }
    // The block came from qoAlloc, so the destructor is called by hand and the memory goes back
    // through qoFree, not delete.
    this->Closesure::~Closesure();
    qostl::qoFree(this);
}

void Closesure::freeSegments() {
    for (CellSegment& segment : segments_) {
        qostl::qoFree(segment.cells);
    }
    segments_.destroy();
    topSegment_ = 0;
    frameCells_ = nullptr;
}

// Must follow every change of base_ or of the top segment. The pointer is null when the frame
// starts below the top segment, as with base 14 and a top segment that starts at 16.
void Closesure::refreshFrameCells() {
    frameCells_ = nullptr;
    if (segments_.size != 0) {
        CellSegment& top = *segments_.at(topSegment_);
        if (base_ >= top.start) {
            frameCells_ = top.cells + (base_ - top.start);
        }
    }
}

void Closesure::clear() {
    // One cell at a time from the top: a release may run code, which then finds
    // only cells that still hold something.
    while (count_ > 0) {
        cellAt(count_ - 1)->clear();
        removeTopCell();
    }
    freeSegments();
    base_ = 0;
}

// Takes effect only while the stack is empty; once there are cells it returns true without adding
// room, since changing the first segment would lose them.
bool Closesure::reserve(uint64_t n) {
    if (segments_.size != 0) {
        if (count_ != 0 || segments_.at(0)->capacity >= n) {
            return true;
        }
        freeSegments();
    }
    Value* cells = allocateCells(n < FIRST_SEGMENT_CELLS ? FIRST_SEGMENT_CELLS : n);
    if (cells == nullptr) {
        return false;
    }
    if (segments_.pushBack({cells, 0, n < FIRST_SEGMENT_CELLS ? FIRST_SEGMENT_CELLS : n}) == 0) {
        qostl::qoFree(cells);
        return false;
    }
    topSegment_ = 0;
    refreshFrameCells();
    return true;
}

// Begins one below the top segment. The start of the next segment, not the capacity, ends a
// segment: if segment 0 has 16 cells and segment 1 starts at 14, cells 14 and 15 are found in
// segment 1, and the last two of segment 0 are stale bytes left by makeContiguous. Searching
// downward is what picks the right one.
Value* Closesure::cellAtSlow(uint64_t index) {
    for (uint32_t k = topSegment_; k-- > 0;) {
        CellSegment* segment = segments_.at(k);
        if (index >= segment->start) {
            return segment->cells + (index - segment->start);
        }
    }
    return nullptr;
}

// Makes a segment that begins at count_ the new top. Segments above the top are spares left by
// earlier pops; the first is reused when it is large enough.
bool Closesure::openSegment(uint64_t n) {
    uint64_t next = segments_.size == 0 ? 0 : uint64_t{topSegment_} + 1;
    uint64_t previous = segments_.size == 0 ? 0 : segments_.at(topSegment_)->capacity;
    if (next < segments_.size) {
        CellSegment* spare = segments_.at(next);
        if (spare->capacity >= n) {
            spare->start = count_;
            topSegment_ = static_cast<uint32_t>(next);
            refreshFrameCells();
            return true;
        }
        // The new segment must sit directly above the top, so a spare that is too small goes
        // together with all those behind it. They hold no live cells.
        for (uint64_t k = next; k < segments_.size; ++k) {
            qostl::qoFree(segments_.at(k)->cells);
        }
        segments_.eraseRange(next, segments_.size - next);
    }
    uint64_t capacity = grownCapacity(n, previous);
    Value* cells = allocateCells(capacity);
    if (cells == nullptr) {
        return false;
    }
    if (segments_.pushBack({cells, count_, capacity}) == 0) {
        qostl::qoFree(cells);
        return false;
    }
    topSegment_ = static_cast<uint32_t>(next);
    refreshFrameCells();
    return true;
}

Value* Closesure::appendCell() {
    if (segments_.size == 0 && !openSegment(FIRST_SEGMENT_CELLS)) {
        return nullptr;
    }
    CellSegment* top = segments_.at(topSegment_);
    if (count_ - top->start >= top->capacity) {
        if (!openSegment(1)) {
            return nullptr;
        }
        // Read again because opening a segment may have moved the segment list.
        top = segments_.at(topSegment_);
    }
    Value* cell = ::new (static_cast<void*>(top->cells + (count_ - top->start))) Value();
    cell->setOwner(this);
    if (sharedFlag_ != 0) {
        cell->setShared(true);
    }
    ++count_;
    return cell;
}

void Closesure::removeTopCell() {
    cellAt(count_ - 1)->~Value();
    --count_;
    // A segment left without cells stays in the list as a spare. With segments starting at 0 and
    // 16, going from 17 cells to 16 makes segment 0 the top again.
    while (topSegment_ > 0 && count_ <= segments_.at(topSegment_)->start) {
        --topSegment_;
    }
    if (base_ > count_) {
        base_ = count_;
    }
    refreshFrameCells();
}

// Puts the cells from `from` to the end of the stack, with room for n in all, into one segment.
// Cells are moved as bytes, so no reference count changes and the old copies must not be
// destroyed. Pointers to moved cells are stale afterwards.
bool Closesure::makeContiguous(uint64_t from, uint64_t n) {
    if (segments_.size == 0) {
        return openSegment(n);
    }
    CellSegment* top = segments_.at(topSegment_);
    if (fitsInTop(*top, from, n)) {
        return true;
    }
    uint64_t moving = count_ - from;
    // Everything above `from` has to move, even when the caller asked for fewer cells.
    if (n < moving) {
        n = moving;
    }
    // The segment that holds `from`; the new segment replaces it when `from` is
    // its first cell, else it follows it.
    uint32_t k = topSegment_;
    while (k > 0 && segments_.at(k)->start > from) {
        --k;
    }
    // With segments starting at 0, 16 and 40, from = 16 gives slot 1 and replaces that segment;
    // from = 20 gives slot 2, because segment 1 still holds cells 16 to 19.
    uint64_t slot = segments_.at(k)->start == from ? k : uint64_t{k} + 1;
    // A spare segment above the top that is large enough takes the cells, so
    // that calls whose frames straddle a segment end do not allocate each time.
    if (slot > topSegment_ && slot < segments_.size && segments_.at(slot)->capacity >= n) {
        CellSegment* spare = segments_.at(slot);
        // A slot above the top means `from` lies inside the top segment, so one copy covers all
        // the moving cells.
        std::memcpy(static_cast<void*>(spare->cells),
                    static_cast<const void*>(top->cells + (from - top->start)),
                    moving * sizeof(Value));
        spare->start = from;
        topSegment_ = static_cast<uint32_t>(slot);
        refreshFrameCells();
        return true;
    }
    // Read before the segment list may move: reserveMore leaves `top` dangling.
    uint64_t capacity = grownCapacity(n, top->capacity);
    // Room in the list is secured before anything is changed, so the pushBack at the end has its
    // place and a failure leaves the stack as it was.
    if (slot >= segments_.capacity && !segments_.reserveMore(1)) {
        return false;
    }
    Value* cells = allocateCells(capacity);
    if (cells == nullptr) {
        return false;
    }
    // The range may span several segments, so each cell is looked up on its own, and this must be
    // done before the old segments are freed.
    for (uint64_t i = 0; i < moving; ++i) {
        std::memcpy(static_cast<void*>(cells + i), static_cast<const void*>(cellAt(from + i)),
                    sizeof(Value));
    }
    for (uint64_t j = slot; j < segments_.size; ++j) {
        qostl::qoFree(segments_.at(j)->cells);
    }
    segments_.eraseRange(slot, segments_.size - slot);
    segments_.pushBack({cells, from, capacity});
    topSegment_ = static_cast<uint32_t>(slot);
    refreshFrameCells();
    return true;
}

// Appending never moves existing cells, so value may itself be a cell of this stack.
bool Closesure::pushValueSlow(Value& value) {
    Value* cell = appendCell();
    if (cell == nullptr) {
        return false;
    }
    // An unshared number or null is copied as the new null cell takes it: only
    // Strings, objects and shared sources need the general assignment.
    uint8_t st = value.typeByte();
    uint8_t code = st & TYPE_MASK;
    if ((st & FLAG_SHARED) == 0 && code < TYPE_STRING) {
        // The payload is cut to the width of its type, the new cell keeps its own shared flag, and
        // the address flag is carried over only for TYPE_LONG.
        cell->payload = value.payload & payloadWidthMask(code);
        cell->length = 0;
        cell->storeTypeByte(static_cast<uint8_t>((cell->typeByte() & FLAG_SHARED) | code |
                                                 (code == TYPE_LONG ? (st & FLAG_ADDRESS) : 0)));
        return true;
    }
    cell->assignWithOwner(this, value);
    return true;
}

// The top argc values become the first cells of the new frame: with 10 cells and argc 3 the base
// is 7. An argc above the count takes the whole stack.
bool Closesure::pushFrameSlow(uint64_t argc) {
    if (argc > count_) {
        argc = count_;
    }
    uint64_t newBase = count_ - argc;
    if (argc != 0 &&
        (segments_.size == 0 || !fitsInTop(*segments_.at(topSegment_), newBase, argc)) &&
        !makeContiguous(newBase, argc)) {
        return false;
    }
    // Saved before base_ changes, so when this fails the current frame is still in force.
    if (savedBases_.pushBack(base_) == 0) {
        return false;
    }
    base_ = newBase;
    refreshFrameCells();
    return true;
}

// n is the size the frame should have, not the number of cells to add: with base 7, 10 cells and n
// = 5, two null cells are made. A frame that is already larger is not cut.
bool Closesure::growFrameSlow(uint64_t n) {
    uint64_t end = saturatingSum(base_, n);
    if (end <= count_) {
        return true;
    }
    // The whole stack must fit the machine, checked before any cell is made; a
    // size past the 64-bit range is no frame either.
    if (!fitsMachineMemory(saturatingProduct(end, sizeof(Value)))) {
        return false;
    }
    if ((segments_.size == 0 || !fitsInTop(*segments_.at(topSegment_), base_, n)) &&
        !makeContiguous(base_, n)) {
        return false;
    }
    // The frame's cells now fit the top segment: the new ones are made there.
    CellSegment* top = segments_.at(topSegment_);
    uint8_t shared = sharedFlag_ != 0 ? FLAG_SHARED : 0;
    while (count_ < base_ + n) {
        Value* cell = ::new (static_cast<void*>(top->cells + (count_ - top->start))) Value();
        cell->setOwner(this);
        if (shared != 0) {
            cell->setShared(true);
        }
        ++count_;
    }
    return true;
}

// Makes n cells from the base usable through one pointer. Those past count_ are constructed as
// null but not counted and get no owner or shared flag, so popping the frame does not clear them.
Value* Closesure::frameWithSlack(uint64_t n) {
    if ((segments_.size == 0 || !fitsInTop(*segments_.at(topSegment_), base_, n)) &&
        !makeContiguous(base_, n)) {
        return nullptr;
    }
    CellSegment* top = segments_.at(topSegment_);
    for (uint64_t i = count_; i < base_ + n; ++i) {
        ::new (static_cast<void*>(top->cells + (i - top->start))) Value();
    }
    return top->cells + (base_ - top->start);
}

bool Closesure::popValue(Value& dst) {
    if (count_ == 0) {
        return false;
    }
    Value* top = cellAt(count_ - 1);
    // Copied before the cell is cleared, so a popped object is not released in between.
    dst.assign(*top);
    top->clear();
    removeTopCell();
    return true;
}

// Does not stop at the frame's base: with base 7, 8 cells and n = 3, 5 cells remain and
// removeTopCell lowers the base to 5.
void Closesure::popSlots(uint64_t n) {
    for (; n > 0 && count_ > 0; --n) {
        cellAt(count_ - 1)->clear();
        removeTopCell();
    }
}

void Closesure::popFrameSlow() {
    while (count_ > base_) {
        // A top cell whose clearing releases nothing (an unshared number or
        // null) goes without the segment search; the others are cleared one at
        // a time, since a release may run code.
        CellSegment* top = segments_.at(topSegment_);
        // False when the top segment was opened without any cell in it yet; the top cell then lies
        // lower and the general path finds it.
        if (count_ > top->start) {
            Value* cell = top->cells + (count_ - 1 - top->start);
            uint8_t t = cell->typeByte();
            if ((t & FLAG_SHARED) == 0 && (t & TYPE_MASK) < TYPE_STRING) {
                cell->storeTypeByte(0);
                cell->~Value();
                --count_;
                while (topSegment_ > 0 && count_ <= segments_.at(topSegment_)->start) {
                    --topSegment_;
                }
                continue;
            }
        }
        cellAt(count_ - 1)->clear();
        removeTopCell();
    }
    if (savedBases_.size != 0) {
        base_ = *savedBases_.at(savedBases_.size - 1);
        savedBases_.popBack();
        // popSlots may have removed cells below the saved base, so the restored base is limited to
        // what is left.
        if (base_ > count_) {
            base_ = count_;
        }
    } else {
        base_ = 0;
    }
    refreshFrameCells();
}

// Copies the top frame of source onto this stack in order, then pops it there. If a push fails,
// the cells pushed so far stay and source keeps its frame. source must be another Closesure, since
// pushing onto itself would keep raising the loop's end.
bool Closesure::captureFrame(Closesure& source) {
    for (uint64_t i = source.base_; i < source.count_; ++i) {
        if (!pushValue(*source.cellAt(i))) {
            return false;
        }
    }
    source.popFrame();
    return true;
}

// Moves only the base, limited to 0 and count_: from base 7 with 10 cells, +5 gives 10 and -9
// gives 0. No cell is made or cleared, and the saved bases stay as they are.
void Closesure::shiftBase(int64_t n) {
    int64_t moved = static_cast<int64_t>(base_) + n;
    if (moved < 0) {
        moved = 0;
    }
    base_ = static_cast<uint64_t>(moved) > count_ ? count_ : static_cast<uint64_t>(moved);
    refreshFrameCells();
}

}  // namespace vm
