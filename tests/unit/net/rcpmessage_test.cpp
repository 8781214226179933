// Remote-call messages: their encodings, both header orders, the parsers'
// answers to good, short and broken input, the pool's copies and replies,
// frozen result messages, the builder's limits, String arrays, a mutation run
// and a cross-check with the independent Python codec in tests/support.

#include "net/rcpmessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "unit/foundation/peer_tools.h"

namespace {

using net::qoRCPMessage;
using net::RcpItem;
using net::RcpMethodRegistry;
using net::RcpSpan;
using Bytes = std::vector<uint8_t>;

// The tests' Registry knows METHOD with a reply expected and does not know METHOD + 1, which
// therefore serves as the unregistered id.
constexpr uint32_t METHOD = net::RCP_TO_SERVER | 3;
// The upper half is 2 and the lower half 7, so a codec that swaps or drops a half of the call id
// gives a different number.
constexpr uint64_t CALL = 0x0000000200000007ull;

// A message from the pool, given back at the end of the scope.
struct Held {
    // Owned by this object. It is null when the call that made it failed, or when a test has
    // released the message itself and cleared the field.
    qoRCPMessage* message;
    // Without an argument a new message is taken from the pool. A pointer passed in, such as the
    // result of clone or createReply, is adopted and must not be released elsewhere.
    explicit Held(qoRCPMessage* m = qoRCPMessage::newMessage()) : message(m) {}
    ~Held() {
        if (message != nullptr) {
            message->release();
        }
    }
    // Two copies would hold the same pointer and release the message twice.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    qoRCPMessage* operator->() const { return message; }
    qoRCPMessage& operator*() const { return *message; }
};

Bytes bytesOf(const qoRCPMessage& m) {
    return Bytes(m.data(), m.data() + m.size());
}

// Reads two digits at a time and skips spaces between pairs, so a layout can be written in groups.
// Spaces belong only between whole bytes, and a single digit left at the end is dropped.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // The loop adds 2 after this, so the net step is one character: a space at index 4
            // makes reading go on at index 5.
            --i;
            continue;
        }
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Reads size bytes, at most 8, lowest byte first: 18 00 gives 24. The caller makes sure that the
// bytes are there.
uint64_t loadLE(const uint8_t* at, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
        // The cast comes before the shift because a shift by 32 or more needs a 64-bit operand.
        v |= uint64_t(at[i]) << (8 * i);
    }
    return v;
}

// Writes the low size bytes of v, lowest first, and drops the rest: 37 in two bytes becomes 25 00.
// Tests use it to patch header and length fields of finished messages in place.
void storeLE(uint8_t* at, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) {
        at[i] = uint8_t(v >> (8 * i));
    }
}

// A registry that knows the test's method ids.
struct Registry : RcpMethodRegistry {
    // METHOD is added with a reply expected, the other id without, so a test can tell which entry
    // a message was matched with. The connect, acknowledgement and reserved ids need no add; the
    // registry knows them from the start.
    Registry() {
        add(METHOD, true);
        add(net::RCP_TO_CLIENT | 1, false);
    }
};

// Completes the long header: both ids, then finishHeader. The items may already be in the message,
// since the header ends up in front of them whatever the order.
void finish(qoRCPMessage& m, uint32_t method = METHOD, uint64_t call = CALL) {
    m.setMethodId(method);
    m.setCallId(call);
    m.finishHeader();
}

TEST(RcpMessage, ItemsEncodeAsTheWireFormatSays) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture. The builder's
        // answer is returned so that a refused item fails the case at once.
        bool (*put)(qoRCPMessage&);
        // The expected item without the header. The low nibble of the first byte is the kind and
        // the high nibble the element kind: 51 is kind 1 (bytes) with element kind 5 (int),
        // followed by the length 8 in four bytes and then two ints of four bytes.
        const char* hex;
    } cases[] = {
        {"int 5", [](qoRCPMessage& m) { return m.putInt(5); }, "0505000000"},
        {"string abc", [](qoRCPMessage& m) { return m.putCString("abc"); }, "0203000000616263"},
        {"int array",
         [](qoRCPMessage& m) {
             const int32_t values[] = {1, 2};
             return m.putArray(net::RCP_KIND_INT, values, sizeof values);
         },
         "51080000000100000002000000"},
        {"negative int", [](qoRCPMessage& m) { return m.putInt(-2); }, "05feffffff"},
        {"byte", [](qoRCPMessage& m) { return m.putByte(-1); }, "03ff"},
        {"short", [](qoRCPMessage& m) { return m.putShort(0x1234); }, "043412"},
        {"char", [](qoRCPMessage& m) { return m.putChar(0x20AC); }, "09ac20"},
        {"bool", [](qoRCPMessage& m) { return m.putBool(true); }, "0701"},
        {"long", [](qoRCPMessage& m) { return m.putLong(0x0102030405060708); },
         "060807060504030201"},
        {"double 1.5", [](qoRCPMessage& m) { return m.putDouble(1.5); }, "08000000000000f83f"},
        {"empty string", [](qoRCPMessage& m) { return m.putString(nullptr, 0); }, "0200000000"},
        {"bytes", [](qoRCPMessage& m) { return m.putBytes("\x01\x02", 2); }, "01020000000102"},
        {"utf16 text", [](qoRCPMessage& m) { return m.putWideString(u"\u00e9\u20ac"); },
         "0205000000c3a9e282ac"},
        {"string array",
         [](qoRCPMessage& m) {
             // The payload is a count, then a length and the text for each element: 4 + (4 + 2) +
             // (4 + 0) = 14, the 0e in the expected bytes. A null pointer with length 0 is written
             // as an empty element.
             RcpSpan spans[] = {{reinterpret_cast<const uint8_t*>("ab"), 2}, {nullptr, 0}};
             return m.putStringArray(spans, 2);
         },
         "210e000000 02000000 02000000 6162 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held m;
        ASSERT_TRUE(c.put(*m));
        finish(*m);
        Bytes all = bytesOf(*m);
        // Stops the test before the iterator arithmetic below would step past the end of a shorter
        // message.
        ASSERT_GE(all.size(), 24u);
        EXPECT_EQ(Bytes(all.begin() + 24, all.end()), fromHex(c.hex));
        // Byte 12 holds the item count.
        EXPECT_EQ(all[12], 1);
        // Bytes 14 and 15 hold the total length with the header included. Two bytes are the reason
        // why a message can't be longer than 65,535 bytes.
        EXPECT_EQ(loadLE(all.data() + 14, 2), all.size());
    }
}

TEST(RcpMessage, EmptyFinishedMessageIsTheBareHeader) {
    Held m;
    finish(*m);
    Bytes b = bytesOf(*m);
    ASSERT_EQ(b.size(), 24u);
    // The long header is laid out as call id at 0 to 7, method id at 8 to 11, item count at 12,
    // flags at 13, total length at 14 and 15, and the time stamp at 16 to 23.
    EXPECT_EQ(loadLE(b.data(), 8), CALL);
    EXPECT_EQ(loadLE(b.data() + 8, 4), METHOD);
    EXPECT_EQ(b[12], 0);
    EXPECT_EQ(b[13], 0);
    EXPECT_EQ(loadLE(b.data() + 14, 2), 24u);
    EXPECT_EQ(loadLE(b.data() + 16, 8), m->time());
    EXPECT_NE(m->time(), 0u);
    EXPECT_EQ(m->headerSize(), 24u);
    EXPECT_EQ(m->methodId(), METHOD);
    EXPECT_EQ(m->callId(), CALL);
    Registry registry;
    EXPECT_TRUE(m->isRegistered(registry));
    EXPECT_TRUE(m->replyExpected());
}

TEST(RcpMessage, BothHeaderOrdersGiveOneLayoutInFrontOfTheItems) {
    // Builds the same message with the ids set in either order, and checks the size between the
    // two steps, where the header is still incomplete. The items before the ids take 5 + 8 = 13
    // bytes: a kind byte with a 4-byte int, then kind, length and three letters.
    auto build = [](qoRCPMessage& m, bool methodFirst) {
        m.putInt(5);
        m.putCString("abc");
        m.setFlags(0x05, 0xFF);
        if (methodFirst) {
            m.setMethodId(METHOD);
            EXPECT_EQ(m.size(), 16u + 13u);  // the 16-byte header for a while
            EXPECT_EQ(m.methodId(), 0u);     // not both ids yet
            m.setCallId(CALL);
        } else {
            m.setCallId(CALL);
            // A call id alone makes a header of 8 bytes, a method id alone one of 16; with both it
            // is 24. The items have to move when the second id comes in.
            EXPECT_EQ(m.size(), 8u + 13u);
            m.setMethodId(METHOD);
        }
        // An item put after both ids must still land behind the first two and be counted. Its two
        // bytes make the item part 13 + 2 = 15 bytes long.
        m.putBool(false);
        m.finishHeader();
    };
    Held a, b;
    build(*a, true);
    build(*b, false);
    Bytes x = bytesOf(*a), y = bytesOf(*b);
    ASSERT_EQ(x.size(), 24u + 15u);
    ASSERT_EQ(x.size(), y.size());
    // The time stamps are each message's own; everything else is equal.
    EXPECT_EQ(loadLE(x.data() + 16, 8), a->time());
    EXPECT_EQ(loadLE(y.data() + 16, 8), b->time());
    // The stamps are blanked in both copies before the comparison, because they may differ between
    // the messages even when the rest is identical.
    std::fill(x.begin() + 16, x.begin() + 24, 0);
    std::fill(y.begin() + 16, y.begin() + 24, 0);
    EXPECT_EQ(x, y);
    EXPECT_EQ(x[12], 3);
    EXPECT_EQ(x[13], 0x05);
    EXPECT_EQ(Bytes(x.begin() + 24, x.end()), fromHex("0505000000 0203000000616263 0700"));

    Registry registry;
    Held parsed;
    // On success parse returns the number of bytes it consumed, which here is the whole message.
    ASSERT_EQ(parsed->parse(a->data(), a->size(), registry), int32_t(a->size()));
    ASSERT_EQ(parsed->count(), 3u);
    EXPECT_EQ(parsed->getItem(0)->value, 5u);
    // A payload is not zero-terminated in the message, so the length is passed when the string is
    // made.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed->getItem(1)->payload), 3), "abc");
    EXPECT_EQ(parsed->getItem(2)->kind, net::RCP_KIND_BOOL);
}

// A valid message: int 7, "xy", the header with METHOD and CALL.
Bytes sample() {
    // The edits in the broken-header test rely on this layout: the int item at 24 to 28, the
    // string's kind byte at 29, its length at 30 to 33 and its two letters at 34 and 35.
    Held m;
    m->putInt(7);
    m->putCString("xy");
    finish(*m);
    return bytesOf(*m);
}

TEST(RcpMessage, ParseAnswersEachBrokenHeaderAsTheFormatSays) {
    Bytes good = sample();  // 24 + 5 + 7 = 36 bytes
    ASSERT_EQ(good.size(), 36u);
    struct Case {
        const char* name;
        void (*edit)(Bytes&);
        // A positive answer is the number of bytes consumed. -2 means that the input ends before
        // the message does, so more bytes could complete it; -1 means that the message is broken
        // and more bytes would not help.
        int32_t want;
    } cases[] = {
        {"whole", [](Bytes&) {}, 36},
        {"23 bytes", [](Bytes& b) { b.resize(23); }, -2},
        {"24 bytes of a longer message", [](Bytes& b) { b.resize(24); }, -2},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, -2},
        {"count 129", [](Bytes& b) { b[12] = 129; }, -1},
        {"count 128 but 2 items", [](Bytes& b) { b[12] = 128; }, -1},
        {"count 1 but 2 items", [](Bytes& b) { b[12] = 1; }, -1},
        {"count 3 but 2 items", [](Bytes& b) { b[12] = 3; }, -1},
        {"length past the bytes", [](Bytes& b) { storeLE(b.data() + 14, 37, 2); }, -2},
        {"string runs past the end", [](Bytes& b) { storeLE(b.data() + 30, 3, 4); }, -1},
        {"string length near 4 GiB", [](Bytes& b) { storeLE(b.data() + 30, 0xFFFFFFFF, 4); }, -1},
        {"bytes left after the last item",
         [](Bytes& b) {
             // The total length is raised along with the extra byte, so the byte belongs to this
             // message and is left over after its two items. With the length still at 36 it would
             // count as the start of the next message, and parse would answer 36.
             b.push_back(0);
             storeLE(b.data() + 14, 37, 2);
         },
         -1},
        {"total length 0", [](Bytes& b) { storeLE(b.data() + 14, 0, 2); }, -1},
        {"total length 23", [](Bytes& b) { storeLE(b.data() + 14, 23, 2); }, -1},
        {"invalid kind 0", [](Bytes& b) { b[24] = 0x00; }, -1},
        {"invalid kind 10", [](Bytes& b) { b[24] = 0x0A; }, -1},
        {"invalid kind 15", [](Bytes& b) { b[24] = 0x3F; }, -1},
        {"unregistered method", [](Bytes& b) { storeLE(b.data() + 8, METHOD + 1, 4); }, -1},
        {"method id 0", [](Bytes& b) { storeLE(b.data() + 8, 0, 4); }, -1},
        {"reserved method", [](Bytes& b) { storeLE(b.data() + 8, net::RCP_METHOD_RESERVED, 4); },
         36},
        {"high nibble of a scalar", [](Bytes& b) { b[24] = 0x75; }, 36},
    };
    Registry registry;
    // Some rows depend on exact numbers. A string length of 3 would end at 34 + 3 = 37, one past
    // the message. Kind byte 0x3F has the low nibble 15, which is no kind, while 0x75 still reads
    // as an int because the high nibble is ignored for a scalar.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one edit does not carry over into the next.
        Bytes b = good;
        c.edit(b);
        Held m;
        EXPECT_EQ(m->parse(b.data(), b.size(), registry), c.want);
    }
}

TEST(RcpMessage, TwoMessagesInOneBufferConsumeTheFirstOnly) {
    Bytes first = sample();
    Held other;
    other->putLong(-1);
    finish(*other, net::RCP_TO_CLIENT | 1, 99);
    Bytes both = first;
    Bytes second = bytesOf(*other);
    both.insert(both.end(), second.begin(), second.end());

    Registry registry;
    Held m;
    // The buffer holds more than one message, as a stream may. Parse goes by the total length in
    // the first header, and its answer is the offset at which the second message starts.
    int32_t used = m->parse(both.data(), both.size(), registry);
    ASSERT_EQ(used, int32_t(first.size()));
    EXPECT_EQ(m->count(), 2u);
    EXPECT_EQ(m->methodId(), METHOD);
    EXPECT_TRUE(m->replyExpected());
    // The same message parses the rest.
    ASSERT_EQ(m->parse(both.data() + used, both.size() - used, registry), int32_t(second.size()));
    // Parsing again replaces the earlier contents: the count drops from 2 to 1, and the expected
    // reply of the first method gives way to the second method's false.
    EXPECT_EQ(m->count(), 1u);
    EXPECT_EQ(m->callId(), 99u);
    // Item values are raw bits. The long -1 reads as 64 one bits, and the caller casts to get the
    // sign back.
    EXPECT_EQ(m->getItem(0)->value, ~uint64_t{0});
    EXPECT_FALSE(m->replyExpected());
    EXPECT_EQ(bytesOf(*m), second);
}

TEST(RcpMessage, ReplyCarriesTheRequestsIdsAndTheReplyFlag) {
    Registry registry;
    Bytes request = sample();
    // Sets the flags byte straight in the encoded request. The reply keeps these bits and adds the
    // reply flag: 0x03 with 0x10 gives 0x13.
    request[13] = 0x03;
    Held m;
    ASSERT_GT(m->parse(request.data(), request.size(), registry), 0);
    Held reply(m->createReply());
    // createReply can answer null, and the lines below go through the pointer, so the test has to
    // stop here in that case.
    ASSERT_NE(reply.message, nullptr);
    EXPECT_EQ(reply->methodId(), METHOD);
    EXPECT_EQ(reply->callId(), CALL);
    EXPECT_EQ(reply->flags(), 0x13);
    EXPECT_TRUE(reply->isReply());
    EXPECT_FALSE(m->isReply());
    EXPECT_EQ(reply->count(), 0u);
    // The reply already carries the ids and flags of the request, so it needs just its items and
    // finishHeader. It parses with the same registry because the method id is the request's own.
    reply->putInt(42);
    reply->finishHeader();
    EXPECT_TRUE(reply->isRegistered(registry));
    Held back;
    ASSERT_EQ(back->parse(reply->data(), reply->size(), registry), int32_t(reply->size()));
    EXPECT_TRUE(back->isReply());
    EXPECT_EQ(back->callId(), CALL);
    EXPECT_EQ(back->getItem(0)->value, 42u);
}

TEST(RcpMessage, ItemPastTheCountIsNullAndSetsReadError) {
    Held m;
    m->putInt(1);
    m->putShort(2);
    EXPECT_FALSE(m->readError());
    EXPECT_EQ(m->getItem(1)->value, 2u);  // a message being built reads its own items
    EXPECT_FALSE(m->readError());
    // With two items the valid indexes are 0 and 1, so 2 is the first one past the end. The error
    // is recorded in the message, and a caller can read several items and ask for readError once
    // afterwards.
    EXPECT_EQ(m->getItem(2), nullptr);
    EXPECT_TRUE(m->readError());

    Registry registry;
    Bytes b = sample();
    Held p;
    ASSERT_GT(p->parse(b.data(), b.size(), registry), 0);
    EXPECT_FALSE(p->readError());
    EXPECT_EQ(p->getItem(p->count()), nullptr);
    EXPECT_TRUE(p->readError());
    ASSERT_GT(p->parse(b.data(), b.size(), registry), 0);
    EXPECT_FALSE(p->readError());  // a parse starts afresh
}

TEST(RcpMessage, CloneOwnsItsBytesAfterTheOriginalIsGone) {
    Registry registry;
    Held source;
    source->putCString("payload text");
    const int16_t shorts[] = {-1, 300};
    // The last argument is a size in bytes, not a number of elements: two shorts give 4.
    source->putArray(net::RCP_KIND_SHORT, shorts, sizeof shorts);
    source->putBytes(nullptr, 0);
    source->putInt(9);
    finish(*source);
    Held parsed;
    ASSERT_GT(parsed->parse(source->data(), source->size(), registry), 0);
    // The timeout and the arrival context are not part of the encoded bytes. A clone that copied
    // nothing but the bytes would lose them, which the checks on 250 and 77 would show.
    parsed->setTimeout(250);
    parsed->setArrivalContext(77);
    Bytes original = bytesOf(*parsed);

    Held copy(parsed->clone());
    ASSERT_NE(copy.message, nullptr);
    // The source goes back to the pool before the copy is examined, so payload pointers still
    // aimed at the source would be caught. Clearing the field keeps the destructor of Held from
    // releasing it a second time.
    parsed->release();
    parsed.message = nullptr;

    EXPECT_EQ(bytesOf(*copy), original);
    EXPECT_EQ(copy->getTimeout(), 250);
    EXPECT_EQ(copy->arrivalContext(), 77);
    EXPECT_EQ(copy->methodId(), METHOD);
    EXPECT_EQ(copy->callId(), CALL);
    EXPECT_TRUE(copy->replyExpected());
    ASSERT_EQ(copy->count(), 4u);
    const uint8_t* begin = copy->data();
    const uint8_t* end = begin + copy->size();
    // Just the first two items have a payload with bytes in it. The third is empty and is checked
    // for a non-null pointer further down, and the fourth is a scalar.
    for (uint32_t i = 0; i < 2; ++i) {
        const RcpItem* item = copy->getItem(i);
        ASSERT_NE(item, nullptr);
        EXPECT_GE(item->payload, begin);
        EXPECT_LE(item->payload + item->size, end);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->getItem(0)->payload), 12),
              "payload text");
    EXPECT_EQ(copy->getItem(1)->elementKind, net::RCP_KIND_SHORT);
    // The second short starts 2 bytes into the payload, where 300 is stored as 2c 01.
    EXPECT_EQ(loadLE(copy->getItem(1)->payload + 2, 2), 300u);
    EXPECT_EQ(copy->getItem(2)->size, 0u);
    EXPECT_NE(copy->getItem(2)->payload, nullptr);
    EXPECT_EQ(copy->getItem(3)->value, 9u);
    EXPECT_TRUE(copy->isRegistered(registry));
}

TEST(RcpMessage, FrozenMessageIgnoresSettersAndParsers) {
    Registry registry;
    // A frozen message is an ordinary object here, not one from the pool, so it isn't wrapped in
    // Held.
    qoRCPMessage frozen;
    frozen.makeFrozen(net::RCP_ERROR_FAILED);
    EXPECT_TRUE(frozen.frozen());
    EXPECT_EQ(frozen.error(), net::RCP_ERROR_FAILED);
    EXPECT_FALSE(frozen.isOk());

    // These calls return nothing, so their lack of effect is shown by the getters further down:
    // size, count, flags, timeout and method id stay at zero.
    frozen.setMethodId(METHOD);
    frozen.setCallId(CALL);
    frozen.setFlags(0xFF, 0xFF);
    frozen.setLowFlags(0x0F);
    frozen.setTimeout(5);
    frozen.setReleaseAfterSend(true);
    frozen.finishHeader();
    frozen.finishShortHeader();
    EXPECT_FALSE(frozen.putInt(1));
    // The refused putInt must not look like a message that grew too large, so oversized stays
    // false.
    EXPECT_FALSE(frozen.oversized());
    Bytes b = sample();
    // The input is a valid message that parse would otherwise take, so -1 comes from the frozen
    // state. The size of 0 below shows that nothing was copied in either.
    EXPECT_EQ(frozen.parse(b.data(), b.size(), registry), -1);
    EXPECT_EQ(frozen.parseShort(b.data(), b.size()), -1);
    EXPECT_EQ(frozen.size(), 0u);
    EXPECT_EQ(frozen.count(), 0u);
    EXPECT_EQ(frozen.flags(), 0u);
    EXPECT_EQ(frozen.getTimeout(), 0);
    EXPECT_FALSE(frozen.getReleaseAfterSend());
    EXPECT_EQ(frozen.methodId(), 0u);
    EXPECT_FALSE(frozen.isRegistered(registry));
    // A frozen message has no request to answer and can't be copied; both calls give null, so a
    // caller has to check before using the result.
    EXPECT_EQ(frozen.createReply(), nullptr);
    EXPECT_EQ(frozen.clone(), nullptr);
    frozen.release();  // does nothing; released twice more to show it
    frozen.release();
    EXPECT_EQ(frozen.error(), net::RCP_ERROR_FAILED);

    qoRCPMessage ok;
    ok.makeFrozen(0);
    EXPECT_TRUE(ok.isOk());
}

TEST(RcpMessage, CallIdWithEndIdAllOnesRoundTrips) {
    // End id -1 fills the upper 32 bits of the call id.
    const uint64_t call = 0xFFFFFFFF00000000ull | 0x7FFFFFFF;
    Registry registry;
    Held m;
    m->putInt(1);
    // Read as a signed number this call id is negative. Code that took a negative id as missing,
    // or extended the sign of one half into the other, would fail in one of the steps below:
    // building, parsing or replying.
    finish(*m, METHOD, call);
    EXPECT_EQ(m->callId(), call);
    EXPECT_TRUE(m->isRegistered(registry));
    Held p;
    ASSERT_EQ(p->parse(m->data(), m->size(), registry), int32_t(m->size()));
    EXPECT_EQ(p->callId(), call);
    EXPECT_EQ(loadLE(p->data(), 8), call);
    Held reply(p->createReply());
    EXPECT_EQ(reply->callId(), call);
}

TEST(RcpMessage, BuilderRefusesPastTheLimitsAndSuchMessageIsNeverRegistered) {
    Registry registry;
    {
        Held m;
        for (uint32_t i = 0; i < 128; ++i) {
            ASSERT_TRUE(m->putByte(int8_t(i)));
        }
        // No header has been written yet, so this is 128 items of 2 bytes, 256 in all. A refused
        // item must leave the size as it was, with no part of it behind.
        uint32_t before = m->size();
        EXPECT_FALSE(m->putByte(0));
        EXPECT_TRUE(m->oversized());
        EXPECT_EQ(m->count(), 128u);
        EXPECT_EQ(m->size(), before);
        finish(*m);
        // The ids are good and the 128 stored items are within the limit, but the message
        // remembers that an item was refused. Without this an incomplete message could be sent as
        // if it were whole.
        EXPECT_FALSE(m->isRegistered(registry));
    }
    {
        // The largest message: 65,535 bytes with its header.
        Held m;
        // The 24 is the header and the 5 is the item's kind byte and length, so this payload of
        // 65,506 bytes fills the message exactly.
        std::vector<uint8_t> big(65535 - 24 - 5, 0xAB);
        ASSERT_TRUE(m->putBytes(big.data(), uint32_t(big.size())));
        // The header isn't there yet, but the builder already reserves room for it: the items
        // would take 65,511 + 2 bytes, and with 24 more that is 65,537, two over the limit.
        EXPECT_FALSE(m->putBool(true));
        EXPECT_TRUE(m->oversized());
        // The first message stays marked as oversized, so the largest size that fits is shown with
        // a new one.
        Held fits;
        ASSERT_TRUE(fits->putBytes(big.data(), uint32_t(big.size())));
        finish(*fits);
        EXPECT_FALSE(fits->oversized());
        ASSERT_EQ(fits->size(), 65535u);
        EXPECT_TRUE(fits->isRegistered(registry));
        Held p;
        EXPECT_EQ(p->parse(fits->data(), fits->size(), registry), 65535);
        EXPECT_EQ(p->getItem(0)->size, big.size());
    }
    struct Case {
        const char* name;
        // The first two rows name lengths far beyond the one-letter text, so the builder has to
        // refuse before it reads the bytes. For 0xFFFFFFFF the check must not wrap either: in 32
        // bits, 5 + 0xFFFFFFFF is 4, which would seem to fit.
        bool (*put)(qoRCPMessage&);
    } cases[] = {
        {"bytes", [](qoRCPMessage& m) { return m.putBytes("x", 65535); }},
        {"string", [](qoRCPMessage& m) { return m.putString("x", 0xFFFFFFFF); }},
        {"utf16",
         [](qoRCPMessage& m) {
             static std::u16string text(70000, u'a');
             return m.putStringConverted(text.data(), text.size());
         }},
        {"wide text",
         [](qoRCPMessage& m) {
             static std::u16string text(70000, u'a');
             return m.putWideString(text.c_str());
         }},
        {"c text",
         [](qoRCPMessage& m) {
             static std::string text(70000, 'a');
             return m.putCString(text.c_str());
         }},
        {"string array",
         [](qoRCPMessage& m) {
             static std::string text(40000, 'a');
             // Either element would fit alone, but both together need 80,000 bytes and more, so
             // the sum has to be checked and not just the single lengths.
             RcpSpan spans[] = {{reinterpret_cast<const uint8_t*>(text.data()), 40000},
                                {reinterpret_cast<const uint8_t*>(text.data()), 40000}};
             return m.putStringArray(spans, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held m;
        // An item that is accepted first gives the refused one something to spoil: count 1 and
        // size 5 afterwards show that it survived unchanged.
        m->putInt(1);
        EXPECT_FALSE(c.put(*m));
        EXPECT_TRUE(m->oversized());
        EXPECT_EQ(m->count(), 1u);
        EXPECT_EQ(m->size(), 5u);
    }
}

TEST(RcpMessage, RegistryDecidesWhichIdsAMessageMayCarry) {
    RcpMethodRegistry registry;
    bool expected = true;
    EXPECT_FALSE(registry.lookup(METHOD, expected));
    EXPECT_TRUE(registry.add(METHOD, false));
    EXPECT_FALSE(registry.add(METHOD, true));  // present: the flag stays
    ASSERT_TRUE(registry.lookup(METHOD, expected));
    EXPECT_FALSE(expected);
    struct Case {
        uint32_t id;
        bool replyExpected;
    } builtIn[] = {
        {net::RCP_METHOD_CONNECT, true},
        {net::RCP_METHOD_ACK, false},
        {net::RCP_METHOD_RESERVED, false},
    };
    for (const Case& c : builtIn) {
        // Starts from the opposite answer, so a lookup that returned true without writing the flag
        // would be noticed.
        expected = !c.replyExpected;
        EXPECT_TRUE(registry.lookup(c.id, expected));
        EXPECT_EQ(expected, c.replyExpected);
    }

    // A message whose id the registry refuses loses both ids.
    Held m;
    finish(*m, METHOD + 1, CALL);
    // Read before isRegistered on purpose. That call does more than answer: when the registry
    // refuses the id, it clears both ids, so code that wants to report the refused id has to take
    // it first.
    EXPECT_EQ(m->methodId(), METHOD + 1);
    EXPECT_FALSE(m->isRegistered(registry));
    EXPECT_EQ(m->methodId(), 0u);
    EXPECT_EQ(m->callId(), 0u);
    EXPECT_TRUE(m->noMethodId());

    // Without both header parts, or with a short header, nothing is registered.
    Held callOnly;
    callOnly->setCallId(CALL);
    callOnly->finishHeader();
    EXPECT_FALSE(callOnly->isRegistered(registry));
    Held methodOnly;
    methodOnly->setMethodId(METHOD);
    methodOnly->finishHeader();
    EXPECT_FALSE(methodOnly->isRegistered(registry));
    // The header stays at 16 bytes without a call id, and such a message is refused although its
    // method id is registered.
    EXPECT_EQ(methodOnly->headerSize(), 16u);
}

TEST(RcpMessage, SecondIdsOverwriteTheHeaderInPlace) {
    Held m;
    m->putInt(5);
    finish(*m);
    // The header is complete by now, so the new ids replace the old ones where they stand. A
    // second header would make the message longer than 24 + 5 = 29 bytes.
    m->setMethodId(net::RCP_TO_CLIENT | 1);
    m->setCallId(12345);
    m->setMethodId(0);  // keeps the stored id
    m->setCallId(0);
    m->finishHeader();
    Bytes b = bytesOf(*m);
    ASSERT_EQ(b.size(), 29u);
    EXPECT_EQ(loadLE(b.data(), 8), 12345u);
    EXPECT_EQ(loadLE(b.data() + 8, 4), net::RCP_TO_CLIENT | 1);
    Registry registry;
    EXPECT_TRUE(m->isRegistered(registry));
    // The flag follows the new method id, which is registered without a reply, and not METHOD,
    // which the message carried first.
    EXPECT_FALSE(m->replyExpected());
}

TEST(RcpMessage, StringArrayElementsAreCheckedBeforeTheyAreSplit) {
    struct Case {
        const char* name;
        const char* payloadHex;
        // The refused rows each break one rule. A count of 3 needs at least 12 bytes of lengths
        // where 8 follow; 0xffffffff, as a count or a length, must not wrap in the size check; and
        // a byte left over or a length cut short is refused as well.
        int elements;  // -1: refused
    } cases[] = {
        {"two", "02000000 02000000 6162 00000000", 2},
        {"none", "00000000", 0},
        {"payload under 4 bytes", "0200", -1},
        {"count past what fits", "03000000 00000000 00000000", -1},
        {"count near 4 G", "ffffffff 00000000", -1},
        {"length past the payload", "01000000 05000000 6162", -1},
        {"length near 4 G", "01000000 ffffffff 6162", -1},
        {"bytes after the last", "01000000 01000000 61 62", -1},
        {"element header cut", "02000000 01000000 61 0000", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = fromHex(c.payloadHex);
        Held m;
        // putArray takes the payload as it is and does not look inside, so broken arrays can get
        // into a message. The check is left to rcpStringArrayElements.
        ASSERT_TRUE(m->putArray(net::RCP_KIND_STRING, payload.data(), uint32_t(payload.size())));
        const RcpItem* item = m->getItem(0);
        ASSERT_NE(item, nullptr);
        qostl::qoVector<RcpSpan> spans;
        bool ok = net::rcpStringArrayElements(*item, spans);
        EXPECT_EQ(ok, c.elements >= 0);
        if (ok) {
            ASSERT_EQ(spans.size, uint64_t(c.elements));
            for (const RcpSpan& span : spans) {
                EXPECT_GE(span.bytes, item->payload);
                // The end itself is allowed, because an empty last element may point there. In the
                // first row the second element starts at offset 14 of a 14-byte payload.
                EXPECT_LE(span.bytes + span.length, item->payload + item->size);
            }
        }
        spans.destroy();
    }
    // Only kind 1 with element kind 2 is a String array.
    Held m;
    // Four zero bytes would be a valid array with no elements, so both refusals below come from
    // the kinds and not from the contents.
    m->putBytes("\0\0\0\0", 4);
    m->putString("\0\0\0\0", 4);
    qostl::qoVector<RcpSpan> spans;
    EXPECT_FALSE(net::rcpStringArrayElements(*m->getItem(0), spans));
    EXPECT_FALSE(net::rcpStringArrayElements(*m->getItem(1), spans));
    spans.destroy();
}

TEST(RcpMessage, StringArrayRoundTripsThroughTheWire) {
    // The texts cover an empty element, a length that needs more than one byte (300 is 2c 01) and
    // a two-byte UTF-8 character, whose length counts bytes and not characters.
    std::vector<std::string> texts = {"ab", "", std::string(300, 'z'), "\xc3\xa9"};
    std::vector<RcpSpan> spans;
    for (const std::string& t : texts) {
        // The spans point into the strings, which must stay unchanged until the array has been
        // put.
        spans.push_back({reinterpret_cast<const uint8_t*>(t.data()), uint32_t(t.size())});
    }
    Held m;
    ASSERT_TRUE(m->putStringArray(spans.data(), uint32_t(spans.size())));
    ASSERT_TRUE(m->putStringArray(nullptr, 0));
    finish(*m);
    Registry registry;
    Held p;
    ASSERT_GT(p->parse(m->data(), m->size(), registry), 0);
    const RcpItem* item = p->getItem(0);
    EXPECT_EQ(item->kind, net::RCP_KIND_BYTES);
    EXPECT_EQ(item->elementKind, net::RCP_KIND_STRING);
    qostl::qoVector<RcpSpan> out;
    ASSERT_TRUE(net::rcpStringArrayElements(*item, out));
    ASSERT_EQ(out.size, texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.at(i)->bytes), out.at(i)->length),
                  texts[i]);
    }
    // The same vector is filled again. Size 0 shows that the four elements of the first array are
    // gone and that nothing was appended to them.
    ASSERT_TRUE(net::rcpStringArrayElements(*p->getItem(1), out));
    EXPECT_EQ(out.size, 0u);
    out.destroy();
}

TEST(RcpMessage, ShortFormWritesAndParses) {
    Held m;
    m->putInt(5);
    m->putCString("abc");
    m->finishShortHeader();
    m->finishShortHeader();  // once only
    // The short header has 3 bytes: the total length in two and the item count in one. Here the
    // length is 3 + 5 + 8 = 16, written as 10 00, followed by the count 2.
    EXPECT_EQ(bytesOf(*m), fromHex("100002 0505000000 0203000000616263"));
    Registry registry;
    EXPECT_FALSE(m->isRegistered(registry));
    EXPECT_EQ(m->getItem(1)->size, 3u);

    Bytes good = bytesOf(*m);
    struct Case {
        const char* name;
        void (*edit)(Bytes&);
        // The answers mean the same as for parse. The edits rely on the int's kind byte at 3, the
        // string's kind byte at 8 and its length at 9: a length of 4 would end at 13 + 4 = 17,
        // past the 16 bytes.
        int32_t want;
    } cases[] = {
        {"whole", [](Bytes&) {}, 16},
        {"2 bytes", [](Bytes& b) { b.resize(2); }, -2},
        {"3 bytes", [](Bytes& b) { b.resize(3); }, -2},
        {"count 129", [](Bytes& b) { b[2] = 129; }, -1},
        {"length past the bytes", [](Bytes& b) { b[0] = 17; }, -2},
        {"length below the header", [](Bytes& b) { b[0] = 2; }, -1},
        {"bytes left",
         [](Bytes& b) {
             b.push_back(0);
             b[0] = 17;
         },
         -1},
        {"invalid kind", [](Bytes& b) { b[3] = 0x0B; }, -1},
        {"item past the end", [](Bytes& b) { b[9] = 4; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.edit(b);
        Held p;
        // The message already has part of a header when the parse starts, and this must not
        // disturb the items that are read.
        p->setCallId(CALL);
        EXPECT_EQ(p->parseShort(b.data(), b.size()), c.want);
        if (c.want > 0) {
            EXPECT_EQ(p->count(), 2u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->getItem(1)->payload), 3), "abc");
        }
    }
}

TEST(RcpMessage, ReadItemAtStaysInsideTheBytes) {
    Held m;
    m->putInt(5);             // at 24
    m->putCString("abc");     // at 29
    m->putBytes(nullptr, 0);  // at 37
    finish(*m);
    struct Case {
        // A byte offset from the start of the message, not an item index. It is taken as given and
        // need not be the start of an item: 12 is inside the header.
        int64_t position;
        // The offset just behind the item, which is also where the next one starts; -1 means that
        // no item could be read. Following it from 24 leads to 29, 37 and 42, the end of the
        // message.
        int32_t end;
        uint8_t kind;
        uint32_t size;
    } cases[] = {
        {24, 29, net::RCP_KIND_INT, 4},
        {29, 37, net::RCP_KIND_STRING, 3},
        {37, 42, net::RCP_KIND_BYTES, 0},
        {-1, -1, 0, 0},
        {41, -1, 0, 0},  // the last byte alone
        {42, -1, 0, 0},
        {int64_t(1) << 40, -1, 0, 0},
        {12, 14, net::RCP_KIND_BYTE, 1},  // the count 3 reads as a byte item
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        // The position has to be checked in 64 bits. Cut to 32 bits, 1 << 40 becomes 0, and the
        // first byte of the call id, 07, would read as a bool item.
        RcpItem item = m->readItemAt(c.position);
        EXPECT_EQ(item.end, c.end);
        if (c.end >= 0) {
            EXPECT_EQ(item.kind, c.kind);
            EXPECT_EQ(item.size, c.size);
            EXPECT_LE(uint64_t(item.end), m->size());
        }
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->readItemAt(29).payload), 3), "abc");
    EXPECT_NE(m->readItemAt(37).payload, nullptr);
}

// Mutants of valid messages: each parse gives -1, -2 or a message whose every
// item lies inside its own bytes.
TEST(RcpMessage, MutatedMessagesNeverReadOutsideTheirBytes) {
    std::vector<Bytes> seeds;
    {
        // The seeds differ in what a mutation can reach: scalars with an array of longs, the other
        // kinds with a String array, and a bare header without items.
        Held a;
        a->putInt(7);
        a->putCString("hello");
        a->putDouble(2.5);
        const int64_t longs[] = {1, -2, 3};
        a->putArray(net::RCP_KIND_LONG, longs, sizeof longs);
        finish(*a);
        seeds.push_back(bytesOf(*a));
        Held b;
        RcpSpan spans[] = {{reinterpret_cast<const uint8_t*>("ab"), 2},
                           {reinterpret_cast<const uint8_t*>("cde"), 3}};
        b->putStringArray(spans, 2);
        b->putBool(true);
        b->putChar(0x41);
        b->putShort(-3);
        b->putByte(1);
        b->putLong(1);
        b->putBytes("\x01\x02\x03", 3);
        // The acknowledgement id, like the connect id further down, is known to a registry without
        // being added, so unedited copies of these seeds parse.
        finish(*b, net::RCP_METHOD_ACK, CALL);
        seeds.push_back(bytesOf(*b));
        Held c;
        finish(*c, net::RCP_METHOD_CONNECT, 1);
        seeds.push_back(bytesOf(*c));
    }
    Registry registry;
    // A fixed seed, so a failing round comes up again on the next run.
    std::mt19937 random(20261227);
    // One message serves all the rounds, so anything left over from an earlier parse, good or
    // failed, would show in a later one.
    Held m;
    qostl::qoVector<RcpSpan> spans;
    // Outcomes by index: 0 for the answer -1, 1 for the answer -2, 2 for messages that parsed.
    int counts[3] = {0, 0, 0};
    for (int round = 0; round < 100000; ++round) {
        Bytes b = seeds[random() % seeds.size()];
        int edits = 1 + int(random() % 3);
        // An edit can cut the buffer to nothing, and the next one would then divide by its size,
        // so the edits stop there.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            switch (random() % 6) {
                case 0:
                    // The mask is 1 to 255 and so not zero, which means the byte really changes.
                    b[random() % b.size()] ^= uint8_t(1 + random() % 255);
                    break;
                case 1:
                    b.resize(random() % (b.size() + 1));
                    break;
                case 2:
                    if (b.size() >= 16) {
                        storeLE(b.data() + 14, random() % 0x10000, 2);
                    }
                    break;
                case 3:
                    if (b.size() >= 13) {
                        b[12] = uint8_t(random());
                    }
                    break;
                case 4: {
                    size_t at = random() % (b.size() + 1);
                    size_t n = 1 + random() % 8;
                    for (size_t i = 0; i < n; ++i) {
                        b.insert(b.begin() + long(at), uint8_t(random()));
                    }
                    if (b.size() >= 16) {
                        // With the length field corrected, the parser gets past the length check
                        // and has to deal with the shifted items themselves.
                        storeLE(b.data() + 14, b.size() & 0xFFFF, 2);
                    }
                    break;
                }
                default: {
                    // A payload length of some item made larger or smaller.
                    size_t at = 24 + random() % (b.size() > 24 ? b.size() - 24 : 1);
                    // The position is a guess at an item's kind byte, with the length in the four
                    // bytes behind it. Mutants of 24 bytes or fewer give position 24 and fail this
                    // check, so they stay as they are.
                    if (at + 5 <= b.size()) {
                        // Shifts the length by -4 to +4. A length of 0 can wrap to 0xFFFFFFFC, as
                        // storeLE keeps the low four bytes, which also tests lengths near the
                        // 32-bit limit.
                        storeLE(b.data() + at + 1, loadLE(b.data() + at + 1, 4) + random() % 9 - 4,
                                4);
                    }
                    break;
                }
            }
        }
        // A copy of exactly the mutant's size, so ASan sees any read past it.
        std::vector<uint8_t> exact(b.begin(), b.end());
        // An empty input is passed as a null pointer with size 0, which parse has to answer with
        // one of its negative results.
        const uint8_t* bytes = exact.empty() ? nullptr : exact.data();
        int32_t result = m->parse(bytes, exact.size(), registry);
        if (result < 0) {
            ASSERT_TRUE(result == -1 || result == -2) << result;
            counts[result == -1 ? 0 : 1]++;
        } else {
            counts[2]++;
            ASSERT_GE(result, 24);
            ASSERT_LE(uint64_t(result), exact.size());
            // The message must hold exactly the bytes it consumed, without those that follow in
            // the input.
            ASSERT_EQ(m->size(), uint32_t(result));
            const uint8_t* begin = m->data();
            const uint8_t* end = begin + m->size();
            for (uint32_t i = 0; i < m->count(); ++i) {
                const RcpItem* item = m->getItem(i);
                ASSERT_NE(item, nullptr);
                ASSERT_GT(item->end, 0);
                ASSERT_LE(uint32_t(item->end), m->size());
                if (item->kind == net::RCP_KIND_BYTES || item->kind == net::RCP_KIND_STRING) {
                    // The position of an empty payload says nothing about reading outside the
                    // message, so it is not checked.
                    if (item->size != 0) {
                        ASSERT_GE(item->payload, begin);
                        ASSERT_LE(item->payload + item->size, end);
                    }
                    // Tried on byte blocks and strings alike; whatever is not a well-formed String
                    // array is refused and leaves nothing to check.
                    if (net::rcpStringArrayElements(*item, spans)) {
                        for (const RcpSpan& span : spans) {
                            if (span.length != 0) {
                                ASSERT_GE(span.bytes, item->payload);
                                ASSERT_LE(span.bytes + span.length, item->payload + item->size);
                            }
                        }
                    }
                }
            }
            // Copies are compared in one round out of 16, which keeps the cost of a run this long
            // down.
            if (round % 16 == 0) {
                Held copy(m->clone());
                ASSERT_NE(copy.message, nullptr);
                ASSERT_EQ(bytesOf(*copy), bytesOf(*m));
            }
        }
        // Positions from -4 to 75 reach both before the message and past the end of a small one.
        // This runs after a failed parse too, and the limit is the size the message has then.
        RcpItem at = m->readItemAt(int64_t(random() % 80) - 4);
        if (at.end >= 0) {
            ASSERT_LE(uint32_t(at.end), m->size());
        }
        Held s;
        // The same bytes are read as a short message. A good answer is at least 3, the size of
        // that header, and no more than the input.
        int32_t shortResult = s->parseShort(bytes, exact.size());
        ASSERT_TRUE(shortResult == -1 || shortResult == -2 ||
                    (shortResult >= 3 && uint64_t(shortResult) <= exact.size()));
    }
    spans.destroy();
    // Every outcome occurred, so the mutants reach each path.
    EXPECT_GT(counts[0], 1000);
    EXPECT_GT(counts[1], 1000);
    EXPECT_GT(counts[2], 1000);
}

// Threads take, copy and give back messages at once; every message keeps
// what its own thread put into it.
TEST(RcpMessage, PoolServesThreadsAtOnce) {
    Registry registry;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs. The registry and the counter are captured by reference, so they must
        // outlive the threads, which the joins below ensure.
        threads.emplace_back([t, &registry, &wrong] {
            std::vector<qoRCPMessage*> held;
            for (int i = 0; i < 2000; ++i) {
                qoRCPMessage* m = qoRCPMessage::newMessage();
                if (m == nullptr) {
                    wrong++;
                    return;
                }
                // With i below 2000 the numbers of two threads can't meet: thread 0 ends at 1999
                // and thread 1 starts at 100000. A value that turns up in the wrong message is
                // therefore noticed.
                m->putInt(t * 100000 + i);
                finish(*m);
                qoRCPMessage* copy = m->clone();
                held.push_back(m);
                if (copy == nullptr || copy->getItem(0)->value != uint32_t(t * 100000 + i)) {
                    wrong++;
                }
                if (copy != nullptr) {
                    copy->release();
                }
                // Holding 40 messages per thread keeps up to 160 in use at once, plus the copies.
                // The pool has to hand out many at a time instead of the same few again.
                if (held.size() == 40) {
                    for (qoRCPMessage* h : held) {
                        if (!h->isRegistered(registry)) {
                            wrong++;
                        }
                        h->release();
                    }
                    held.clear();
                }
            }
            for (qoRCPMessage* h : held) {
                h->release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read after the joins, so it covers what every thread counted.
    EXPECT_EQ(wrong.load(), 0);
}

// ---- the independent Python codec ----

struct ItemSpec {
    uint8_t kind;
    uint8_t elementKind;
    uint64_t value;  // scalars: the bytes zero-extended
    std::string payload;
};

struct MessageSpec {
    const char* name;
    // Chooses the 3-byte header. The call id, method id and flags are then not encoded.
    bool shortForm;
    uint64_t call;
    uint32_t method;
    uint8_t flags;
    std::vector<ItemSpec> items;
};

ItemSpec scalar(uint8_t kind, uint64_t value) {
    return {kind, 0, value, ""};
}

ItemSpec block(uint8_t kind, uint8_t elementKind, std::string payload) {
    return {kind, elementKind, 0, std::move(payload)};
}

// Makes an array payload from typed values: int32_t -2 becomes fe ff ff ff. The memcpy into a
// zeroed 64-bit number puts the value into its low bytes on a little-endian machine, and storeLE
// then writes them lowest first.
template <typename T>
std::string packed(std::initializer_list<T> values) {
    std::string out;
    for (T v : values) {
        uint8_t b[sizeof(T)];
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof(T));
        storeLE(b, bits, int(sizeof(T)));
        out.append(reinterpret_cast<const char*>(b), sizeof(T));
    }
    return out;
}

uint64_t doubleBits(double d) {
    uint64_t bits;
    // The bits are taken instead of the number so that -0.0 stays distinct from 0.0, which compare
    // as equal.
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// Puts one table entry through the builder call for its kind. The casts cut the stored bits to the
// width of the argument, so byte value 0x80 goes in as -128. An unknown kind gives false, which
// fails the calling test.
bool putSpec(qoRCPMessage& m, const ItemSpec& item) {
    switch (item.kind) {
        case net::RCP_KIND_BYTES:
            return item.elementKind == 0
                       ? m.putBytes(item.payload.data(), uint32_t(item.payload.size()))
                       : m.putArray(item.elementKind, item.payload.data(),
                                    uint32_t(item.payload.size()));
        case net::RCP_KIND_STRING:
            return m.putString(item.payload.data(), uint32_t(item.payload.size()));
        case net::RCP_KIND_BYTE:
            return m.putByte(int8_t(item.value));
        case net::RCP_KIND_SHORT:
            return m.putShort(int16_t(item.value));
        case net::RCP_KIND_INT:
            return m.putInt(int32_t(item.value));
        case net::RCP_KIND_LONG:
            return m.putLong(int64_t(item.value));
        case net::RCP_KIND_BOOL:
            return m.putBool(item.value != 0);
        case net::RCP_KIND_DOUBLE: {
            double d;
            std::memcpy(&d, &item.value, sizeof d);
            return m.putDouble(d);
        }
        case net::RCP_KIND_CHAR:
            return m.putChar(uint16_t(item.value));
        default:
            return false;
    }
}

// The item as the Python checker reads it: kind:elementKind:value.
std::string describe(const ItemSpec& item) {
    std::string value;
    char hex[3];
    switch (item.kind) {
        case net::RCP_KIND_BYTES:
        case net::RCP_KIND_STRING:
            // The bytes are taken as unsigned. A negative char would be widened with its sign and
            // print as ffffffc3 instead of c3.
            for (unsigned char c : item.payload) {
                std::snprintf(hex, sizeof hex, "%02x", c);
                value += hex;
            }
            if (value.empty()) {
                // A dash stands for an empty payload, so the third field is not left blank.
                value = "-";
            }
            break;
        case net::RCP_KIND_BYTE:
            // Whole numbers are written with their sign: the stored bits 0x80 appear as -128.
            value = std::to_string(int8_t(item.value));
            break;
        case net::RCP_KIND_SHORT:
            value = std::to_string(int16_t(item.value));
            break;
        case net::RCP_KIND_INT:
            value = std::to_string(int32_t(item.value));
            break;
        case net::RCP_KIND_LONG:
            value = std::to_string(int64_t(item.value));
            break;
        case net::RCP_KIND_DOUBLE: {
            char bits[20];
            // The exact bits in 16 hex digits, so no rounding comes between the two codecs. With
            // the x in front and the closing zero this takes 18 of the 20 characters.
            std::snprintf(bits, sizeof bits, "x%016llx",
                          static_cast<unsigned long long>(item.value));
            value = bits;
            break;
        }
        default:
            value = std::to_string(item.value);
            break;
    }
    // An int 5 becomes 5:0:5 and the string abc becomes 2:0:616263.
    return std::to_string(item.kind) + ":" + std::to_string(item.elementKind) + ":" + value;
}

std::vector<MessageSpec> codecTable() {
    using K = net::RcpKind;
    // Some rows are there for their edges. The flags 0xEF set every bit but 0x10, the reply flag,
    // which the acknowledgement row has alone. Element kind 15 is allowed in an array although it
    // is refused as an item's own kind. The "largest" row is exactly 65,535 bytes long.
    std::vector<MessageSpec> table = {
        {"empty connect", false, 1, net::RCP_METHOD_CONNECT, 0, {}},
        {"acknowledgement",
         false,
         0xFFFFFFFF00000001ull,
         net::RCP_METHOD_ACK,
         0x10,
         {scalar(K::RCP_KIND_INT, METHOD)}},
        {"scalars at their extremes",
         false,
         CALL,
         METHOD,
         0xEF,
         {scalar(K::RCP_KIND_BYTE, 0x80), scalar(K::RCP_KIND_BYTE, 0x7F),
          scalar(K::RCP_KIND_SHORT, 0x8000), scalar(K::RCP_KIND_INT, 0x80000000),
          scalar(K::RCP_KIND_INT, 0xFFFFFFFF), scalar(K::RCP_KIND_LONG, 0x8000000000000000ull),
          scalar(K::RCP_KIND_BOOL, 0), scalar(K::RCP_KIND_BOOL, 1),
          scalar(K::RCP_KIND_DOUBLE, doubleBits(-0.0)),
          scalar(K::RCP_KIND_DOUBLE, doubleBits(1e300)),
          scalar(K::RCP_KIND_DOUBLE, doubleBits(5e-324)), scalar(K::RCP_KIND_CHAR, 0xFFFF),
          scalar(K::RCP_KIND_CHAR, 0)}},
        {"arrays",
         false,
         0x7FFFFFFF00000003ull,
         net::RCP_TO_CLIENT | 1,
         0,
         {block(K::RCP_KIND_BYTES, K::RCP_KIND_INT, packed<int32_t>({1, -2, 3})),
          block(K::RCP_KIND_BYTES, K::RCP_KIND_DOUBLE, packed<double>({0.5, -1e-10})),
          block(K::RCP_KIND_BYTES, K::RCP_KIND_BOOL, packed<uint8_t>({1, 0, 1})),
          block(K::RCP_KIND_BYTES, K::RCP_KIND_CHAR, packed<uint16_t>({0x41, 0x20AC})),
          block(K::RCP_KIND_BYTES, K::RCP_KIND_LONG, packed<int64_t>({-1})),
          block(K::RCP_KIND_BYTES, K::RCP_KIND_SHORT, ""),
          block(K::RCP_KIND_BYTES, 0, std::string("\x00\xff\x10", 3)),
          block(K::RCP_KIND_BYTES, 0, ""),
          block(K::RCP_KIND_BYTES, K::RCP_KIND_STRING,
                std::string("\x02\0\0\0\x02\0\0\0ab\0\0\0\0", 14)),
          block(K::RCP_KIND_BYTES, 15, "x")}},
        {"strings",
         false,
         CALL,
         METHOD,
         0,
         {block(K::RCP_KIND_STRING, 0, ""), block(K::RCP_KIND_STRING, 0, "abc"),
          block(K::RCP_KIND_STRING, 0, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
          block(K::RCP_KIND_STRING, 0, std::string(1000, 'q'))}},
        {"largest",
         false,
         CALL,
         METHOD,
         0,
         {block(K::RCP_KIND_BYTES, 0, std::string(65535 - 24 - 5, '\x5a'))}},
        {"short form",
         true,
         0,
         0,
         0,
         {scalar(K::RCP_KIND_INT, 5), block(K::RCP_KIND_STRING, 0, "abc")}},
    };
    MessageSpec many{"128 items", false, CALL, METHOD, 0x01, {}};
    for (uint64_t i = 0; i < 128; ++i) {
        // Gives the 128 items, the most a message can hold, different values up to 0x7F7F7F7F, so
        // two items in the wrong order would be seen.
        many.items.push_back(scalar(K::RCP_KIND_INT, i * 0x01010101u));
    }
    table.push_back(many);
    return table;
}

void expectItems(qoRCPMessage& m, const MessageSpec& spec) {
    // ASSERT leaves just this helper, not the test that called it. It guards the loop below, which
    // uses the same index for the message and the table.
    ASSERT_EQ(m.count(), spec.items.size());
    for (uint32_t i = 0; i < m.count(); ++i) {
        const RcpItem* item = m.getItem(i);
        const ItemSpec& want = spec.items[i];
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->kind, want.kind) << i;
        EXPECT_EQ(item->elementKind, want.elementKind) << i;
        if (want.kind == net::RCP_KIND_BYTES || want.kind == net::RCP_KIND_STRING) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(item->payload), item->size),
                      want.payload)
                << i;
        } else {
            // Limits the expected value to the item's width: size 1 gives the mask 0xFF. Size 8 is
            // handled apart because shifting a 64-bit number by 64 is undefined.
            uint64_t mask = item->size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * item->size)) - 1;
            EXPECT_EQ(item->value, want.value & mask) << i;
        }
    }
}

TEST(RcpMessage, AgreesWithThePythonCodecBothWays) {
    if (!peer::haveTool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    std::vector<MessageSpec> table = codecTable();
    RcpMethodRegistry registry;
    // One text line per message for the checker, while encoded gets the bytes of the same messages
    // one after another. Both must keep the order of the table.
    std::string description;
    Bytes encoded;
    std::vector<Bytes> ours;
    for (const MessageSpec& spec : table) {
        SCOPED_TRACE(spec.name);
        // The result is ignored: add answers false for an id that is already there, which happens
        // because several rows use METHOD.
        registry.add(spec.method, false);
        Held m;
        std::string items;
        for (const ItemSpec& item : spec.items) {
            ASSERT_TRUE(putSpec(*m, item));
            items += " " + describe(item);
        }
        if (spec.shortForm) {
            m->finishShortHeader();
            // The short-form row gives the line "S 5:0:5 2:0:616263".
            description += "S" + items + "\n";
        } else {
            m->setFlags(spec.flags, 0xFF);
            finish(*m, spec.method, spec.call);
            // The line has the call id, method id, flags and time, then the items. The time is
            // read after finish and passed on, because Python needs the same stamp to produce
            // identical bytes.
            description += "L " + std::to_string(spec.call) + " " + std::to_string(spec.method) +
                           " " + std::to_string(spec.flags) + " " + std::to_string(m->time()) +
                           items + "\n";
        }
        ours.push_back(bytesOf(*m));
        encoded.insert(encoded.end(), ours.back().begin(), ours.back().end());
    }

    // The files are read back further down, so the folder object has to live until then.
    peer::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(peer::writeFile(folder.file("table.txt"), description.data(), description.size()));
    ASSERT_TRUE(peer::writeFile(folder.file("ours.bin"), encoded));
    std::string output;
    int code = peer::run("python3 " + peer::quote(peer::supportScript("rcpcodec_check.py")) + " " +
                             peer::quote(folder.file("table.txt")) + " " +
                             peer::quote(folder.file("ours.bin")) + " " +
                             peer::quote(folder.file("theirs.bin")),
                         &output);
    EXPECT_EQ(code, 0) << output;
    // Exit code 0 alone would not show that the script got through the whole table, so the number
    // of messages it reports is compared too.
    EXPECT_NE(output.find("checked " + std::to_string(table.size()) + " messages"),
              std::string::npos)
        << output;

    // Python's encodings, parsed here.
    Bytes theirs = peer::readFile(folder.file("theirs.bin"));
    uint64_t pos = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        Held m;
        int32_t used = table[i].shortForm
                           ? m->parseShort(theirs.data() + pos, theirs.size() - pos)
                           : m->parse(theirs.data() + pos, theirs.size() - pos, registry);
        // Later messages are found by adding up these lengths, so a wrong one would make the rest
        // of the loop read from the wrong place. The test stops here instead.
        ASSERT_EQ(used, int32_t(ours[i].size()));
        EXPECT_EQ(bytesOf(*m), ours[i]);
        if (!table[i].shortForm) {
            EXPECT_EQ(m->callId(), table[i].call);
            EXPECT_EQ(m->methodId(), table[i].method);
            EXPECT_EQ(m->flags(), table[i].flags);
        }
        expectItems(*m, table[i]);
        pos += uint64_t(used);
    }
    // Every byte that Python wrote has been consumed, so there is no extra message or tail behind
    // the last one.
    EXPECT_EQ(pos, theirs.size());
}

}  // namespace
