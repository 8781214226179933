/*
 * Builds, parses and copies remote-call messages as one growing byte buffer plus a table of
 * decoded items that points into it. The put methods go through roomFor and append at the end,
 * while the header setters insert in front; both mark the table stale, and getItem rebuilds it on
 * demand. The parsers take the other path: they decode the caller's bytes first, copy them only
 * when every item fits, and then move the payload pointers to the copy. finishHeader has to come
 * after the last item, because it records the count and length. The pool and the method registry
 * are locked, a message itself is not.
 */
#include "net/rcpmessage.h"

#include <cstring>
#include <new>

#include "foundation/clock.h"
#include "foundation/memory.h"
#include "foundation/objectpool.h"
#include "foundation/textconv.h"
#include "vm/globals.h"

namespace net {

namespace {

// Header positions of the long form; without a call id the fields from the
// method id on sit 8 bytes lower.
constexpr uint64_t CALL_ID_BYTES = 8;
// Method id 4, count 1, flags 1, length 2 and time stamp 8 bytes.
constexpr uint64_t METHOD_HEADER_BYTES = 16;
// A two-byte total length and the one-byte item count.
constexpr uint64_t SHORT_HEADER_BYTES = 3;
constexpr uint64_t AT_METHOD = 8;
constexpr uint64_t AT_COUNT = 12;
constexpr uint64_t AT_FLAGS = 13;
constexpr uint64_t AT_LENGTH = 14;
constexpr uint64_t AT_TIME = 16;

// The payload of an empty byte block or string.
constexpr uint8_t EMPTY_PAYLOAD[1] = {0};

// Writes the low size bytes of value, lowest first, whatever the host's byte order: 0x1234 with
// size 2 gives 34 12. Higher bytes are dropped.
void storeLE(uint8_t* at, uint64_t value, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t loadLE(const uint8_t* at, uint32_t size) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        // The byte is widened before the shift, since shifts of up to 56 bits do not fit an int.
        value |= uint64_t(at[i]) << (8 * i);
    }
    return value;
}

// Payload bytes of a scalar kind; 0 for the length-prefixed kinds and the
// invalid ones.
uint32_t scalarSize(uint8_t kind) {
    switch (kind) {
        case RCP_KIND_BYTE:
        case RCP_KIND_BOOL:
            return 1;
        case RCP_KIND_SHORT:
        case RCP_KIND_CHAR:
            return 2;
        case RCP_KIND_INT:
            return 4;
        case RCP_KIND_LONG:
        case RCP_KIND_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

// Decodes the item at pos of bytes[0, limit). False when the kind is invalid
// or the item does not lie wholly inside the limit. All offsets are 64-bit.
bool decodeItem(const uint8_t* bytes, uint64_t limit, uint64_t pos, RcpItem& item) {
    if (pos >= limit) {
        return false;
    }
    uint8_t kindByte = bytes[pos];
    uint8_t kind = kindByte & 0x0F;
    RcpItem made;
    made.kind = kind;
    if (kind == RCP_KIND_BYTES || kind == RCP_KIND_STRING) {
        // Kind byte and four length bytes. The checks subtract from what is left rather than add
        // to pos, so a huge length field cannot wrap round and pass.
        if (limit - pos < 5) {
            return false;
        }
        uint64_t length = loadLE(bytes + pos + 1, 4);
        if (length > limit - pos - 5) {
            return false;
        }
        made.size = static_cast<uint32_t>(length);
        made.elementKind = kindByte >> 4;
        // An empty block gets a shared non-null payload, because its own position may be just past
        // the buffer. repointItems leaves that pointer alone, as it lies in no message.
        made.payload = length != 0 ? bytes + pos + 5 : EMPTY_PAYLOAD;
        made.end = static_cast<int32_t>(pos + 5 + length);
    } else {
        uint32_t size = scalarSize(kind);
        // Size 0 is how scalarSize reports an unknown kind, so this one test refuses both bad
        // kinds and cut-off values.
        if (size == 0 || uint64_t(size) > limit - pos - 1) {
            return false;
        }
        made.size = size;
        made.value = loadLE(bytes + pos + 1, size);
        made.end = static_cast<int32_t>(pos + 1 + size);
    }
    // The result is written only on success; a failed decode leaves the caller's item as it was.
    item = made;
    return true;
}

uint64_t timeStamp() {
    // Whole seconds times 1000 plus the millisecond field: the clock's milliseconds.
    int64_t now = qostl::wallClockMillis();
    // A clock at or before zero gives 0 instead of wrapping to a huge unsigned time.
    return now > 0 ? uint64_t(now / 1000) * 1000 + uint64_t(now % 1000) : 0;
}

// Returns the shared pool, creating it on the first call. The spin lock covers both the test and
// the creation, so two threads starting together cannot create it twice.
qostl::ObjectPool* messagePool() {
    vm::RuntimeGlobals& globals = vm::runtimeGlobals();
    qostl::qoSpinHold once(globals.rcpPoolOnceLock);
    if (globals.rcpPool.pool == nullptr) {
        globals.rcpPool.create(0, sizeof(qoRCPMessage), 32, alignof(qoRCPMessage));
    }
    return globals.rcpPool.pool;
}

}  // namespace

// ---- the method registry ----

RcpMethodRegistry::~RcpMethodRegistry() {
    ids_.destroy();
}

// The exclusive lock spans the test and the insertion, so of two threads adding the same id only
// one gets true. A failed insertion also gives false.
bool RcpMethodRegistry::add(uint32_t id, bool replyExpected) {
    lock_.acquire();
    bool added = false;
    if (!ids_.contains(id)) {
        added = ids_.insertUnique(id, replyExpected, false) != nullptr;
    }
    lock_.release();
    return added;
}

// The built-in ids are answered before the map is consulted, so registering one of them does not
// change its flag: RCP_METHOD_ACK stays without a reply even after add with true. For an unknown
// id replyExpected is left untouched.
bool RcpMethodRegistry::lookup(uint32_t id, bool& replyExpected) const {
    switch (id) {
        case RCP_METHOD_CONNECT:
            replyExpected = true;
            return true;
        case RCP_METHOD_ACK:
        case RCP_METHOD_RESERVED:
            replyExpected = false;
            return true;
        default:
            break;
    }
    lock_.lock.lockShared();
    auto found = ids_.find(id);
    bool known = !found.atEnd;
    if (known) {
        replyExpected = found.value();
    }
    lock_.lock.unlockShared();
    return known;
}

// ---- String arrays ----

bool rcpStringArrayElements(const RcpItem& item, qostl::qoVector<RcpSpan>& out) {
    if (item.kind != RCP_KIND_BYTES || item.elementKind != RCP_KIND_STRING || item.size < 4 ||
        item.payload == nullptr) {
        return false;
    }
    const uint8_t* payload = item.payload;
    uint64_t size = item.size;
    uint64_t count = loadLE(payload, 4);
    // Each element needs at least its four length bytes, so a 20-byte payload can hold no more
    // than (20 - 4) / 4 = 4 elements. This bounds the loops below before the count is used for an
    // allocation.
    if (count > (size - 4) / 4) {
        return false;
    }
    // Every length is checked before the spans are allocated.
    uint64_t pos = 4;
    for (uint64_t i = 0; i < count; ++i) {
        if (size - pos < 4) {
            return false;
        }
        uint64_t length = loadLE(payload + pos, 4);
        if (length > size - pos - 4) {
            return false;
        }
        pos += 4 + length;
    }
    // The elements must fill the payload exactly. A payload of 4 bytes with count 0 passes and
    // gives an empty list.
    if (pos != size) {
        return false;
    }
    // Up to here out is unchanged, so a malformed item does not cost the caller its earlier
    // contents.
    out.clear(false);
    if (count > out.capacity && !out.reserveMore(count - out.capacity)) {
        return false;
    }
    // The second pass repeats the walk without checks, relying on the first having proved every
    // length.
    pos = 4;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t length = static_cast<uint32_t>(loadLE(payload + pos, 4));
        RcpSpan span{payload + pos + 4, length};
        out.pushBack(span);
        pos += 4 + uint64_t(length);
    }
    return true;
}

// ---- life of a message ----

qoRCPMessage* qoRCPMessage::newMessage() {
    qostl::ObjectPool* pool = messagePool();
    if (pool == nullptr) {
        return nullptr;
    }
    void* block;
    {
        // The pool lock covers only the allocation; the constructor runs after it is released, on
        // a block no other thread has.
        qostl::qoSpinHold hold(vm::runtimeGlobals().rcpPool.lock);
        block = pool->allocate();
    }
    if (block == nullptr) {
        return nullptr;
    }
    qoRCPMessage* message = new (block) qoRCPMessage();
    // Set after construction, which would reset it to false. Without it release would ignore the
    // message and the block would never return to the pool.
    message->pooled_ = true;
    return message;
}

qoRCPMessage::qoRCPMessage() = default;

qoRCPMessage::~qoRCPMessage() {
    bytes_.destroy();
}

void qoRCPMessage::makeFrozen(int32_t error) {
    error_ = error;
    frozen_ = true;
}

// A message embedded in its owner is left alone even when it is not frozen, because its memory is
// not the pool's to free. After a real release the pointer must not be used again.
void qoRCPMessage::release() {
    if (frozen_ || !pooled_) {
        return;
    }
    // The destructor frees the byte buffer first; the pool takes back only the raw block.
    this->~qoRCPMessage();
    vm::RuntimeGlobals& globals = vm::runtimeGlobals();
    qostl::qoSpinHold hold(globals.rcpPool.lock);
    globals.rcpPool.pool->free(this);
}

qoRCPMessage* qoRCPMessage::createReply() const {
    if (frozen_) {
        return nullptr;
    }
    qoRCPMessage* reply = newMessage();
    if (reply == nullptr) {
        return nullptr;
    }
    // Set before setMethodId, which writes the flags into the header it inserts. The other flag
    // bits of the request carry over to the reply.
    reply->flags_ = flags_ | RCP_FLAG_REPLY;
    // The getters give 0 unless both ids are set, and the setters ignore a 0 id. A request with
    // just one id therefore yields a reply with neither, though both header parts are still
    // inserted.
    reply->setMethodId(methodId());
    reply->setCallId(callId());
    return reply;
}

qoRCPMessage* qoRCPMessage::clone() const {
    if (frozen_) {
        return nullptr;
    }
    qoRCPMessage* copy = newMessage();
    if (copy == nullptr) {
        return nullptr;
    }
    if (!copy->bytes_.initCopy(bytes_)) {
        // Only the copy is given back; the source is not touched.
        copy->release();
        return nullptr;
    }
    copy->methodId_ = methodId_;
    copy->callId_ = callId_;
    copy->replyExpected_ = replyExpected_;
    copy->count_ = count_;
    copy->flags_ = flags_;
    copy->length_ = length_;
    copy->time_ = time_;
    copy->timeout_ = timeout_;
    copy->releaseAfterSend_ = releaseAfterSend_;
    copy->arrivalContext_ = arrivalContext_;
    copy->error_ = error_;
    copy->readError_ = readError_;
    copy->shortHeader_ = shortHeader_;
    copy->oversized_ = oversized_;
    copy->callHeader_ = callHeader_;
    copy->methodHeader_ = methodHeader_;
    copy->itemsValid_ = itemsValid_;
    // The copied table still points into the source's buffer, so repointItems must follow before
    // the source can be changed or released. Payloads of empty items keep the shared empty byte.
    std::memcpy(static_cast<void*>(copy->items_), items_, sizeof(items_));
    copy->repointItems(bytes_.data, copy->bytes_.data, bytes_.size);
    return copy;
}

// ---- appending items ----

uint64_t qoRCPMessage::headerBytes() const {
    // Counts the parts really present in the buffer, unlike headerSize, which goes by the ids.
    // This is the offset of the first item.
    return (callHeader_ ? CALL_ID_BYTES : 0) + (methodHeader_ ? METHOD_HEADER_BYTES : 0) +
           (shortHeader_ ? SHORT_HEADER_BYTES : 0);
}

bool qoRCPMessage::roomFor(uint64_t itemBytes) {
    if (frozen_) {
        return false;
    }
    uint64_t used = bytes_.size - headerBytes();
    // The limit counts the whole wire message, so room is kept for the header.
    if (count_ >= RCP_MAX_ITEMS || itemBytes > RCP_MAX_BYTES - RCP_HEADER_BYTES - used) {
        oversized_ = true;
        return false;
    }
    return true;
}

// Appends kind and value in one call, so there is no half-written item to undo. For the int 1 the
// bytes are 05 01 00 00 00.
bool qoRCPMessage::appendScalar(uint8_t kind, uint64_t value, uint32_t size) {
    if (!roomFor(1 + uint64_t(size))) {
        return false;
    }
    uint8_t item[9];
    item[0] = kind;
    storeLE(item + 1, value, size);
    if (bytes_.append(item, 1 + size) == 0) {
        return false;
    }
    count_++;
    // Appending may move the buffer, which would leave the payload pointers in the table dangling;
    // getItem decodes them afresh.
    itemsValid_ = false;
    return true;
}

bool qoRCPMessage::appendBlock(uint8_t kindByte, const void* data, uint32_t length) {
    if (length != 0 && data == nullptr) {
        return false;
    }
    if (!roomFor(5 + uint64_t(length))) {
        return false;
    }
    uint64_t before = bytes_.size;
    uint8_t head[5];
    head[0] = kindByte;
    storeLE(head + 1, length, 4);
    if (bytes_.append(head, 5) == 0 ||
        (length != 0 && bytes_.append(static_cast<const uint8_t*>(data), length) == 0)) {
        // Takes back a head whose data could not be appended. A lone head would make every later
        // item decode from the wrong place.
        bytes_.size = before;
        return false;
    }
    count_++;
    itemsValid_ = false;
    return true;
}

bool qoRCPMessage::putArray(uint8_t elementKind, const void* data, uint32_t length) {
    if (elementKind > 0x0F) {
        return false;
    }
    // The element kind goes into the high nibble: ints (5) give the kind byte 0x51. length counts
    // bytes, not elements.
    return appendBlock(static_cast<uint8_t>(elementKind << 4 | RCP_KIND_BYTES), data, length);
}

bool qoRCPMessage::putBytes(const void* data, uint32_t length) {
    return appendBlock(RCP_KIND_BYTES, data, length);
}

bool qoRCPMessage::putBool(bool b) {
    return appendScalar(RCP_KIND_BOOL, b ? 1 : 0, 1);
}

bool qoRCPMessage::putByte(int8_t b) {
    // Going through the unsigned type keeps the sign out of the upper bytes: -1 is stored as 0xFF,
    // and a reader finds 255 in the item's value and must narrow it again.
    return appendScalar(RCP_KIND_BYTE, static_cast<uint8_t>(b), 1);
}

bool qoRCPMessage::putDouble(double d) {
    uint64_t bits;
    // Copies the bit pattern, so NaN payloads and negative zero survive.
    std::memcpy(&bits, &d, sizeof(bits));
    return appendScalar(RCP_KIND_DOUBLE, bits, 8);
}

bool qoRCPMessage::putLong(int64_t v) {
    return appendScalar(RCP_KIND_LONG, static_cast<uint64_t>(v), 8);
}

bool qoRCPMessage::putStringConverted(const char16_t* utf16, uint64_t unitCount) {
    if (unitCount == 0) {
        return putString(nullptr, 0);
    }
    if (utf16 == nullptr) {
        return false;
    }
    // Every unit gives at least one byte, so a longer text cannot fit.
    if (unitCount > RCP_MAX_BYTES) {
        // Called only to mark the message oversized, so that the refusal shows up later and not
        // just in this return value. The limit also keeps the count within the int32_t cast below.
        roomFor(unitCount);
        return false;
    }
    int32_t converted = 0;
    char* text =
        qostl::convertEncoding(qostl::ENCODING_UTF16, utf16, static_cast<int32_t>(unitCount),
                               qostl::ENCODING_UTF8, 0, &converted);
    if (text == nullptr) {
        return false;
    }
    // The converted text is appended by copy, so it can be freed whether or not it was put.
    bool put = converted > 0 ? putString(text, static_cast<uint32_t>(converted)) : false;
    qostl::qoFree(text);
    return put;
}

bool qoRCPMessage::putString(const void* data, uint32_t length) {
    return appendBlock(RCP_KIND_STRING, data, length);
}

bool qoRCPMessage::putWideString(const char16_t* utf16) {
    if (utf16 == nullptr) {
        return false;
    }
    uint64_t units = 0;
    // Stops one unit past the limit, which is enough for putStringConverted to refuse the text, so
    // an overlong string is not scanned to its end.
    while (units <= RCP_MAX_BYTES && utf16[units] != 0) {
        units++;
    }
    return putStringConverted(utf16, units);
}

bool qoRCPMessage::putCString(const char* text) {
    if (text == nullptr) {
        return false;
    }
    uint64_t length = strnlen(text, RCP_MAX_BYTES + 1);
    if (length > RCP_MAX_BYTES) {
        roomFor(length);
        return false;
    }
    return putString(text, static_cast<uint32_t>(length));
}

bool qoRCPMessage::putChar(uint16_t c) {
    return appendScalar(RCP_KIND_CHAR, c, 2);
}

bool qoRCPMessage::putShort(int16_t s) {
    return appendScalar(RCP_KIND_SHORT, static_cast<uint16_t>(s), 2);
}

bool qoRCPMessage::putInt(int32_t i) {
    return appendScalar(RCP_KIND_INT, static_cast<uint32_t>(i), 4);
}

// Works out the full size first, so the item is either appended whole or not at all. For "ab" and
// an empty element the payload is 4 + (4 + 2) + (4 + 0) = 14 bytes, and the item with its 5-byte
// head takes 19.
bool qoRCPMessage::putStringArray(const RcpSpan* elements, uint32_t count) {
    if (count != 0 && elements == nullptr) {
        return false;
    }
    uint64_t payload = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (elements[i].length != 0 && elements[i].bytes == nullptr) {
            return false;
        }
        payload += 4 + uint64_t(elements[i].length);
        if (payload > RCP_MAX_BYTES) {
            // The sum is already too large, so the remaining elements need no look; roomFor then
            // refuses the item and marks the message.
            break;
        }
    }
    if (!roomFor(5 + payload)) {
        return false;
    }
    uint64_t before = bytes_.size;
    if (!bytes_.reserveMore(5 + payload)) {
        return false;
    }
    uint8_t head[9];
    head[0] = static_cast<uint8_t>(RCP_KIND_STRING << 4 | RCP_KIND_BYTES);
    storeLE(head + 1, payload, 4);
    storeLE(head + 5, count, 4);
    bool ok = bytes_.append(head, 9) != 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint8_t length[4];
        storeLE(length, elements[i].length, 4);
        ok = bytes_.append(length, 4) != 0 &&
             (elements[i].length == 0 || bytes_.append(elements[i].bytes, elements[i].length) != 0);
    }
    if (!ok) {
        bytes_.size = before;
        return false;
    }
    count_++;
    itemsValid_ = false;
    return true;
}

// ---- flags and header ----

void qoRCPMessage::setFlags(uint8_t value, uint8_t mask) {
    if (!frozen_) {
        // Clears the bits in mask and then ORs in value: flags 0x13 with value 0x04 and mask 0x0F
        // become 0x14. The header bytes keep the old flags until setMethodId or finishHeader
        // writes them again.
        flags_ = static_cast<uint8_t>(value | (flags_ & ~mask));
    }
}

void qoRCPMessage::setLowFlags(uint8_t value) {
    if (!frozen_) {
        // Keeps the high nibble, where RCP_FLAG_REPLY lies: 0x1A with value 3 becomes 0x13.
        flags_ = static_cast<uint8_t>((flags_ & 0xF0) | value);
    }
}

uint32_t qoRCPMessage::size() const {
    return static_cast<uint32_t>(bytes_.size);
}

const uint8_t* qoRCPMessage::data() const {
    return bytes_.data;
}

void qoRCPMessage::insertHeaderBytes(uint64_t offset, const uint8_t* bytes, uint64_t count) {
    // A header that cannot be inserted leaves the message without it; the
    // send paths then refuse the message.
    bytes_.insert(offset, bytes, count);
}

// Overwrites the method part in place, so it must already be in the buffer; both callers test
// methodHeader_ first. The AT_ positions include the call id, hence AT_METHOD is subtracted and
// the base added back only when that part is present.
void qoRCPMessage::writeHeaderFields() {
    uint64_t base = callHeader_ ? CALL_ID_BYTES : 0;
    uint8_t* at = bytes_.data + base;
    storeLE(at + (AT_METHOD - AT_METHOD), methodId_, 4);
    at[AT_COUNT - AT_METHOD] = count_;
    at[AT_FLAGS - AT_METHOD] = flags_;
    storeLE(at + (AT_LENGTH - AT_METHOD), length_, 2);
    storeLE(at + (AT_TIME - AT_METHOD), time_, 8);
}

void qoRCPMessage::setMethodId(uint32_t id) {
    // The header parts are inserted in front of the items; a short header
    // would sit in front of them, so a message that has one takes no other.
    if (frozen_ || shortHeader_) {
        return;
    }
    time_ = timeStamp();
    // Passing 0 keeps the present id and only refreshes the header and its time stamp.
    if (id != 0) {
        methodId_ = id;
    }
    if (methodHeader_) {
        writeHeaderFields();
        return;
    }
    uint8_t header[METHOD_HEADER_BYTES];
    storeLE(header, methodId_, 4);
    header[4] = count_;
    header[5] = flags_;
    storeLE(header + 6, length_, 2);
    storeLE(header + 8, time_, 8);
    uint64_t before = bytes_.size;
    // Goes behind the call id if that is there already, otherwise to the front, where a later
    // setCallId pushes it back by 8. Either order of the two setters gives the same layout.
    insertHeaderBytes(callHeader_ ? CALL_ID_BYTES : 0, header, METHOD_HEADER_BYTES);
    // Growth of the buffer is the test of success, as insertHeaderBytes reports nothing. On
    // failure the id is cleared too, so isRegistered refuses the message.
    methodHeader_ = bytes_.size == before + METHOD_HEADER_BYTES;
    if (!methodHeader_) {
        methodId_ = 0;
    }
    // The items have moved by 16 bytes, so their recorded end offsets no longer hold.
    itemsValid_ = false;
}

// Works like setMethodId for the first 8 bytes, but leaves the time stamp alone. An id already in
// place is overwritten without moving the items.
void qoRCPMessage::setCallId(uint64_t id) {
    if (frozen_ || shortHeader_) {
        return;
    }
    if (id != 0) {
        callId_ = id;
    }
    uint8_t bytes[CALL_ID_BYTES];
    storeLE(bytes, callId_, 8);
    if (callHeader_) {
        std::memcpy(bytes_.data, bytes, CALL_ID_BYTES);
        return;
    }
    uint64_t before = bytes_.size;
    insertHeaderBytes(0, bytes, CALL_ID_BYTES);
    callHeader_ = bytes_.size == before + CALL_ID_BYTES;
    if (!callHeader_) {
        callId_ = 0;
    }
    itemsValid_ = false;
}

void qoRCPMessage::finishHeader() {
    if (frozen_) {
        return;
    }
    time_ = timeStamp();
    // The length covers header and items, so this must run after the last put and after both id
    // setters. An item appended later would be missing from the count and length on the wire.
    length_ = static_cast<uint16_t>(bytes_.size);
    if (methodHeader_) {
        writeHeaderFields();
    }
}

void qoRCPMessage::finishShortHeader() {
    if (frozen_ || shortHeader_) {
        return;
    }
    uint8_t header[SHORT_HEADER_BYTES];
    uint64_t total = bytes_.size + SHORT_HEADER_BYTES;
    // The total includes these three bytes: a message with one int item of 5 bytes starts 08 00
    // 01.
    storeLE(header, total, 2);
    header[2] = count_;
    uint64_t before = bytes_.size;
    bytes_.insert(0, header, SHORT_HEADER_BYTES);
    shortHeader_ = bytes_.size == before + SHORT_HEADER_BYTES;
    itemsValid_ = false;
}

uint32_t qoRCPMessage::headerSize() const {
    return 8 + (callId_ != 0 ? 8 : 0) + (methodId_ != 0 ? 8 : 0);
}

uint32_t qoRCPMessage::methodId() const {
    return methodId_ != 0 && callId_ != 0 ? methodId_ : 0;
}

uint64_t qoRCPMessage::callId() const {
    return methodId_ != 0 && callId_ != 0 ? callId_ : 0;
}

bool qoRCPMessage::isRegistered(const RcpMethodRegistry& registry) {
    if (frozen_ || shortHeader_ || oversized_ || methodId_ == 0 || callId_ == 0 || !callHeader_ ||
        !methodHeader_ || bytes_.size < RCP_HEADER_BYTES) {
        return false;
    }
    // The ids in the buffer must agree with the fields, since the buffer is what goes on the wire.
    if (loadLE(bytes_.data, 8) != callId_ || loadLE(bytes_.data + AT_METHOD, 4) != methodId_) {
        return false;
    }
    bool expected = false;
    if (!registry.lookup(methodId_, expected)) {
        methodId_ = 0;
        callId_ = 0;
        return false;
    }
    replyExpected_ = expected;
    return true;
}

// ---- reading ----

void qoRCPMessage::clearItems() {
    for (RcpItem& item : items_) {
        // A decoded item has an end other than -1, so untouched slots of the 128 are skipped.
        if (item.end != -1 || item.payload != nullptr) {
            item = RcpItem();
        }
    }
}

// Both callers check count against RCP_MAX_ITEMS first; the table is indexed without a further
// check. On failure the items read so far remain in it, which is why the callers clear it.
bool qoRCPMessage::walkItems(const uint8_t* bytes, uint64_t start, uint64_t total, uint32_t count) {
    uint64_t pos = start;
    uint32_t read = 0;
    while (pos < total && read < count) {
        if (!decodeItem(bytes, total, pos, items_[read])) {
            return false;
        }
        pos = uint64_t(items_[read].end);
        read++;
    }
    // Too few items and bytes left over are both failures. A bare header with total 24 and count 0
    // passes.
    return pos == total && read == count;
}

void qoRCPMessage::repointItems(const uint8_t* from, const uint8_t* to, uint64_t size) {
    for (RcpItem& item : items_) {
        // Moves only payloads inside the old buffer, keeping their offset: one at from + 29
        // becomes to + 29.
        if (item.payload != nullptr && from != nullptr && item.payload >= from &&
            item.payload < from + size) {
            item.payload = to + (item.payload - from);
        }
    }
}

// Empties the message for a parse; the ids and the time stamp are left to the
// parser.
void qoRCPMessage::resetForParse() {
    count_ = 0;
    flags_ = 0;
    length_ = 0;
    arrivalContext_ = 0;
    error_ = 0;
    readError_ = false;
    shortHeader_ = false;
    oversized_ = false;
    callHeader_ = false;
    methodHeader_ = false;
    bytes_.clear(false);
    clearItems();
    // The cleared table matches the emptied buffer. count_ stays 0 until a parse succeeds, so
    // after a failed one getItem refuses every index.
    itemsValid_ = true;
}

int32_t qoRCPMessage::parse(const uint8_t* bytes, uint64_t available,
                            const RcpMethodRegistry& registry) {
    if (frozen_) {
        return RCP_PARSE_INVALID;
    }
    if (bytes == nullptr || available < RCP_HEADER_BYTES) {
        // Returned before the reset, so the message keeps its contents here. The later
        // RCP_PARSE_MORE, for a body still incomplete, leaves it emptied.
        return RCP_PARSE_MORE;
    }
    resetForParse();
    time_ = 0;

    uint32_t method = static_cast<uint32_t>(loadLE(bytes + AT_METHOD, 4));
    bool expected = false;
    // Id and count are judged before the length, so a message that can never be accepted is
    // refused at once instead of waiting for the rest of its body.
    if (!registry.lookup(method, expected)) {
        return RCP_PARSE_INVALID;
    }
    uint32_t count = bytes[AT_COUNT];
    if (count > RCP_MAX_ITEMS) {
        return RCP_PARSE_INVALID;
    }
    uint64_t total = loadLE(bytes + AT_LENGTH, 2);
    if (total > available) {
        // With a length field of 40 and 30 bytes at hand the caller gets this result, and has to
        // come back with the same bytes from the start plus the missing ones.
        return RCP_PARSE_MORE;
    }
    // A length that does not cover its own header can never be right.
    if (total < RCP_HEADER_BYTES) {
        return RCP_PARSE_INVALID;
    }
    if (!walkItems(bytes, RCP_HEADER_BYTES, total, count)) {
        clearItems();
        return RCP_PARSE_INVALID;
    }
    if (bytes_.append(bytes, total) == 0) {
        clearItems();
        return RCP_PARSE_INVALID;
    }
    // The items were decoded from the caller's buffer, which may be reused after the call; from
    // here on they point into the message's own copy.
    repointItems(bytes, bytes_.data, total);
    uint64_t call = loadLE(bytes, 8);
    if (method != 0) {
        methodId_ = method;
    }
    if (call != 0) {
        callId_ = call;
    }
    count_ = static_cast<uint8_t>(count);
    flags_ = bytes[AT_FLAGS];
    length_ = static_cast<uint16_t>(total);
    time_ = loadLE(bytes + AT_TIME, 8);
    callHeader_ = true;
    methodHeader_ = true;
    replyExpected_ = expected;
    // May be less than available; the next message, if there is one, starts at this offset.
    return static_cast<int32_t>(total);
}

int32_t qoRCPMessage::parseShort(const uint8_t* bytes, uint64_t available) {
    if (frozen_) {
        return RCP_PARSE_INVALID;
    }
    // The count is the third byte, so nothing can be judged with less.
    if (bytes == nullptr || available <= 2) {
        return RCP_PARSE_MORE;
    }
    resetForParse();

    uint32_t count = bytes[2];
    if (count > RCP_MAX_ITEMS) {
        return RCP_PARSE_INVALID;
    }
    uint64_t total = loadLE(bytes, 2);
    if (total > available) {
        return RCP_PARSE_MORE;
    }
    if (total < SHORT_HEADER_BYTES) {
        return RCP_PARSE_INVALID;
    }
    // The copy is made only if the walk succeeded, and either failure leaves the table cleared.
    if (!walkItems(bytes, SHORT_HEADER_BYTES, total, count) || bytes_.append(bytes, total) == 0) {
        clearItems();
        return RCP_PARSE_INVALID;
    }
    repointItems(bytes, bytes_.data, total);
    count_ = static_cast<uint8_t>(count);
    length_ = static_cast<uint16_t>(total);
    // Makes headerBytes count the three bytes and keeps the id setters from inserting a long
    // header in front of them.
    shortHeader_ = true;
    return static_cast<int32_t>(total);
}

RcpItem qoRCPMessage::readItemAt(int64_t position) const {
    RcpItem item;
    // An item takes at least two bytes, so the last byte cannot start one. The test for an empty
    // buffer comes first because size - 1 would wrap.
    if (position < 0 || bytes_.size == 0 || uint64_t(position) >= bytes_.size - 1) {
        return item;
    }
    if (!decodeItem(bytes_.data, bytes_.size, uint64_t(position), item)) {
        return RcpItem();
    }
    if (item.kind == RCP_KIND_STRING) {
        // The high nibble means something only for arrays, so it is hidden for strings here;
        // getItem leaves it as decoded.
        item.elementKind = 0;
    }
    return item;
}

// The pointer leads into the message's table, and its payload into the buffer, so use both before
// the next put, header change, parse or release.
const RcpItem* qoRCPMessage::getItem(uint32_t index) {
    if (index >= count_) {
        readError_ = true;
        return nullptr;
    }
    if (!itemsValid_) {
        // A message being built: decode its items from the bytes as they stand.
        clearItems();
        uint64_t pos = headerBytes();
        for (uint32_t i = 0; i < count_ && pos < bytes_.size; ++i) {
            if (!decodeItem(bytes_.data, bytes_.size, pos, items_[i])) {
                // Items from here on keep end -1, and the caller gets such an item rather than
                // null, so end has to be checked as well.
                break;
            }
            pos = uint64_t(items_[i].end);
        }
        itemsValid_ = true;
    }
    return &items_[index];
}

}  // namespace net
