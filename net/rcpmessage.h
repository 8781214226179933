#pragma once
// Remote-call messages: the wire format two programs' remote-call ends speak,
// the typed items a message carries, its parsers and the method registry that
// decides which method ids a message may carry.
//
// Wire (little-endian): a 24-byte header (call id u64, method id u32, item
// count u8 at most 128, flags u8, total length u16 with the header, time stamp
// u64 in ms), then the items. Each item is a kind byte (low nibble: the kind;
// high nibble: an array's element kind) and its payload: kinds 1 (bytes or
// array) and 2 (string) a u32 length and the bytes, the scalars 1, 2, 4 or 8
// bytes. A message holds at most 128 items and 65,535 bytes; an item that would
// break either limit is refused and marks the message oversized, and an
// oversized message is never sent.
//
// A message being built gets its header parts inserted in front of the items
// already appended: setMethodId the 16 bytes from the method id on, setCallId
// the 8 call-id bytes, in either order, finishHeader the final count, length
// and time stamp. A short form (u16 total length, u8 count, the items) is
// written by finishShortHeader and read by parseShort; the engine does not use
// it.
//
// Messages come from one process-wide pool. The three result messages an
// engine returns in place of a reply are frozen: their setters and parsers do
// nothing and release leaves them alone, so a caller may release whatever a
// call returned.

#include <cstddef>
#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qomap.h"
#include "foundation/qovector.h"

namespace net {

// Direction values ORed into a function's number: calls a server end makes to
// a client end, and calls a client end makes to a server end.
constexpr uint32_t RCP_TO_CLIENT = 0xF0000;
constexpr uint32_t RCP_TO_SERVER = 0xF00000;
constexpr uint32_t RCP_METHOD_CONNECT = 0xF000000F;
constexpr uint32_t RCP_METHOD_ACK = 0xF0000010;
constexpr uint32_t RCP_METHOD_RESERVED = 0xF0000020;

constexpr int32_t RCP_ERROR_FAILED = static_cast<int32_t>(0xFF000000u);
constexpr int32_t RCP_ERROR_INVALID = static_cast<int32_t>(0xF5000000u);

constexpr uint8_t RCP_FLAG_REPLY = 0x10;
constexpr uint32_t RCP_MAX_ITEMS = 128;
constexpr uint32_t RCP_MAX_BYTES = 65535;
constexpr uint32_t RCP_HEADER_BYTES = 24;

// Parse results besides a consumed length.
constexpr int32_t RCP_PARSE_INVALID = -1;  // can never become a valid message
constexpr int32_t RCP_PARSE_MORE = -2;     // more bytes are needed

enum RcpKind : uint8_t {
    RCP_KIND_BYTES = 1,
    RCP_KIND_STRING = 2,
    RCP_KIND_BYTE = 3,
    RCP_KIND_SHORT = 4,
    RCP_KIND_INT = 5,
    RCP_KIND_LONG = 6,
    RCP_KIND_BOOL = 7,
    RCP_KIND_DOUBLE = 8,
    RCP_KIND_CHAR = 9,
};

// One decoded item. For kinds 1 and 2 payload points into the message's own
// bytes and size is the payload length; for scalars size is 1, 2, 4 or 8 and
// value holds the bytes zero-extended.
struct RcpItem {
    uint8_t kind = 0;
    int32_t end = -1;  // offset just past the item, -1 when it could not be read
    uint32_t size = 0;
    uint8_t elementKind = 0;
    uint64_t value = 0;
    const uint8_t* payload = nullptr;
};

// A run of bytes inside a message.
struct RcpSpan {
    const uint8_t* bytes;
    uint32_t length;
};

// Splits a String-array item (kind 1, element kind 2) into its elements. The
// element count and every length are checked against the payload before
// anything is allocated; false for any other item or a malformed one (a
// count that cannot fit, a length past the payload, bytes left after the last
// element). The spans point into the item's payload.
bool rcpStringArrayElements(const RcpItem& item, qostl::qoVector<RcpSpan>& out);

// The method ids one end accepts, each with whether a call of it expects a
// reply. The connect request (reply expected), the acknowledgement and the
// reserved id are accepted without being registered.
class RcpMethodRegistry {
public:
    RcpMethodRegistry() = default;
    ~RcpMethodRegistry();
    RcpMethodRegistry(const RcpMethodRegistry&) = delete;
    RcpMethodRegistry& operator=(const RcpMethodRegistry&) = delete;

    // False when the id is present already (its flag is not changed).
    bool add(uint32_t id, bool replyExpected);
    // True when the id is accepted; replyExpected receives its flag.
    bool lookup(uint32_t id, bool& replyExpected) const;

private:
    mutable qostl::qoSrwLock lock_{};
    qostl::qoMap<uint32_t, bool> ids_;
};

class qoRCPMessage {
public:
    // A fresh message from the pool; null when no memory is left.
    static qoRCPMessage* newMessage();
    // A message that lives in its owner (an engine's result messages).
    qoRCPMessage();
    ~qoRCPMessage();
    qoRCPMessage(const qoRCPMessage&) = delete;
    qoRCPMessage& operator=(const qoRCPMessage&) = delete;

    // Turns a message that lives in its owner into a frozen result message.
    void makeFrozen(int32_t error);
    bool frozen() const { return frozen_; }

    // Gives the message back to the pool; does nothing for a frozen one.
    void release();

    // Appending items. False (and nothing appended) when the item would pass
    // 128 items or 65,535 bytes with the header; the message is then
    // oversized. Also false, without the mark, on a frozen message, for null
    // data of a non-zero length and for an element kind above 15.
    bool putArray(uint8_t elementKind, const void* data, uint32_t length);
    bool putBytes(const void* data, uint32_t length);
    bool putBool(bool b);
    bool putByte(int8_t b);
    bool putDouble(double d);
    bool putLong(int64_t v);
    bool putStringConverted(const char16_t* utf16, uint64_t unitCount);
    bool putString(const void* data, uint32_t length);
    bool putWideString(const char16_t* utf16);
    bool putCString(const char* text);
    bool putChar(uint16_t c);
    bool putShort(int16_t s);
    bool putInt(int32_t i);
    // A String array (kind byte 0x21): u32 element count, then per element a
    // u32 length and the bytes.
    bool putStringArray(const RcpSpan* elements, uint32_t count);
    bool oversized() const { return oversized_; }

    void setFlags(uint8_t value, uint8_t mask);
    void setLowFlags(uint8_t value);
    uint8_t flags() const { return flags_; }

    uint32_t size() const;
    const uint8_t* data() const;
    uint64_t time() const { return time_; }

    // Decodes the item at a byte offset of the encoded bytes; end -1 when
    // there is none.
    RcpItem readItemAt(int64_t position) const;

    void finishHeader();
    void finishShortHeader();
    // The consumed length, RCP_PARSE_INVALID or RCP_PARSE_MORE. The registry
    // decides which method ids are accepted; reply expected is set from it.
    int32_t parse(const uint8_t* bytes, uint64_t available, const RcpMethodRegistry& registry);
    int32_t parseShort(const uint8_t* bytes, uint64_t available);

    // Not frozen, long header written, both ids set and in place, and the id
    // accepted by the registry (reply expected is set from it); when the
    // registry refuses the id both ids are cleared. False for an oversized
    // message.
    bool isRegistered(const RcpMethodRegistry& registry);

    uint32_t methodId() const;  // 0 unless both ids are set
    uint64_t callId() const;    // 0 unless both ids are set
    void setMethodId(uint32_t id);
    void setCallId(uint64_t id);
    bool noCallId() const { return callId_ == 0; }
    bool noMethodId() const { return methodId_ == 0; }
    // 8, plus 8 with a call id and 8 more with a method id: 24 when complete.
    uint32_t headerSize() const;

    // A new message with this one's ids and the reply flag; null when frozen.
    qoRCPMessage* createReply() const;
    // A new message with every field and a copy of the bytes; null when frozen
    // or out of memory.
    qoRCPMessage* clone() const;

    bool isReply() const { return (flags_ & RCP_FLAG_REPLY) != 0; }
    bool replyExpected() const { return replyExpected_; }
    void setReplyExpected(bool expected) {
        if (!frozen_) {
            replyExpected_ = expected;
        }
    }
    int32_t error() const { return error_; }
    bool isOk() const { return error_ == 0; }

    bool getReleaseAfterSend() const { return releaseAfterSend_; }
    void setReleaseAfterSend(bool b) {
        if (!frozen_) {
            releaseAfterSend_ = b;
        }
    }

    // The item, or null with read error set when index is not below the count.
    const RcpItem* getItem(uint32_t index);
    uint32_t count() const { return count_; }
    bool readError() const { return readError_; }

    void setTimeout(int32_t ms) {
        if (!frozen_) {
            timeout_ = ms;
        }
    }
    int32_t getTimeout() const { return timeout_; }

    int64_t arrivalContext() const { return arrivalContext_; }
    void setArrivalContext(int64_t context) {
        if (!frozen_) {
            arrivalContext_ = context;
        }
    }

private:
    uint32_t methodId_ = 0;
    uint64_t callId_ = 0;
    bool replyExpected_ = false;
    qostl::qoVector<uint8_t> bytes_;
    uint8_t count_ = 0;
    uint8_t flags_ = 0;
    uint16_t length_ = 0;
    uint64_t time_ = 0;
    int32_t timeout_ = 0;
    bool releaseAfterSend_ = false;
    bool frozen_ = false;
    int64_t arrivalContext_ = 0;
    int32_t error_ = 0;
    bool readError_ = false;
    bool shortHeader_ = false;
    bool oversized_ = false;
    RcpItem items_[RCP_MAX_ITEMS];
    // Which header parts lie in front of the items: the 8 call-id bytes, the
    // 16 bytes from the method id on, the 3-byte short header.
    bool callHeader_ = false;
    bool methodHeader_ = false;
    // Taken from the pool (release gives it back) rather than living in its owner.
    bool pooled_ = false;
    // The item table describes the bytes; appending makes it stale and
    // getItem then decodes the items again.
    bool itemsValid_ = true;

    uint64_t headerBytes() const;
    // Checks that an item of itemBytes more bytes may be appended; marks the
    // message oversized when a limit would break.
    bool roomFor(uint64_t itemBytes);
    bool appendScalar(uint8_t kind, uint64_t value, uint32_t size);
    bool appendBlock(uint8_t kindByte, const void* data, uint32_t length);
    void insertHeaderBytes(uint64_t offset, const uint8_t* bytes, uint64_t count);
    void writeHeaderFields();
    // Walks count items of the bytes [start, total) into the item table with
    // payloads pointing into bytes; false unless the walk ends exactly there.
    bool walkItems(const uint8_t* bytes, uint64_t start, uint64_t total, uint32_t count);
    void repointItems(const uint8_t* from, const uint8_t* to, uint64_t size);
    void clearItems();
    void resetForParse();
};

}  // namespace net
