// The remote-call engine: a passive (server) and a waiting (client) engine over
// an in-memory transport that splits and merges arrivals, with recording
// callbacks.
#include "net/rcppipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/watchdog.h"
#include "tests/unit/net/rcp_transport.h"

using net::qoiRCPPipe;
using net::qoRCPMessage;
using rcptest::Bytes;
using rcptest::MemoryLink;

namespace {

// Server functions of the server end (client functions of the client end):
// 0 int(int) returns its argument plus one, 1 void(int, String), 2 String(String).
constexpr uint32_t ADD_ONE = net::RCP_TO_SERVER | 0;
constexpr uint32_t NOTE = net::RCP_TO_SERVER | 1;
constexpr uint32_t ECHO = net::RCP_TO_SERVER | 2;
constexpr uint32_t SERVER_FUNCTIONS = 3;
// The client end's one server function: void(int, String).
constexpr uint32_t TELL_CLIENT = net::RCP_TO_CLIENT | 0;

template <typename Predicate>
bool waitUntil(Predicate done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

struct FakeCallback final : net::qoiRCPCallback {
    struct Call {
        uint32_t method;
        uint64_t callId;
        int64_t context;
        std::vector<int32_t> ints;
        std::string text;
    };

    qoiRCPPipe* engine = nullptr;
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<int64_t> news;
    std::vector<int64_t> deletes;
    std::vector<int64_t> timeouts;
    std::vector<bool> replies;
    bool accept = true;
    std::atomic<int> destroyed{0};
    // Replaces the default answer when set.
    std::function<void(uint32_t, qoRCPMessage*, int64_t)> onCall;
    // Replaces "all available bytes are one frame" when set.
    std::function<int32_t(const uint8_t*, int32_t)> frames;

    int32_t dispatchCall(uint32_t methodId, qoRCPMessage* message, int64_t context) override {
        Call call{methodId, message->callId(), context, {}, {}};
        for (uint32_t i = 0; i < message->count(); ++i) {
            const net::RcpItem* item = message->getItem(i);
            if (item->kind == net::RCP_KIND_INT) {
                call.ints.push_back(int32_t(uint32_t(item->value)));
            } else if (item->kind == net::RCP_KIND_STRING) {
                call.text.assign(reinterpret_cast<const char*>(item->payload), item->size);
            }
        }
        {
            std::lock_guard<std::mutex> hold(mutex);
            calls.push_back(call);
        }
        if (onCall) {
            onCall(methodId, message, context);
        } else if (message->replyExpected()) {
            qoRCPMessage* reply = message->createReply();
            if (!call.ints.empty()) {
                reply->putInt(call.ints[0] + 1);
            } else {
                reply->putString(call.text.data(), uint32_t(call.text.size()));
            }
            bool sent = engine->sendReply(reply, context);
            reply->release();
            std::lock_guard<std::mutex> hold(mutex);
            replies.push_back(sent);
        }
        return 1;
    }
    bool onNewInstance(int64_t context, int32_t, int64_t) override {
        std::lock_guard<std::mutex> hold(mutex);
        news.push_back(context);
        return accept;
    }
    void onDeleteInstance(int64_t context) override {
        std::lock_guard<std::mutex> hold(mutex);
        deletes.push_back(context);
    }
    int32_t transformOutgoing(const uint8_t*, int32_t, qostl::qoVector<uint8_t>&) override {
        return -1;
    }
    int32_t transformIncoming(const uint8_t*, int32_t, qostl::qoVector<uint8_t>&) override {
        return -1;
    }
    void onAccessFailed(int64_t) override {}
    void onEngineDestroyed() override { ++destroyed; }
    int32_t frameLength(const uint8_t* bytes, int32_t available) override {
        return frames ? frames(bytes, available) : available;
    }
    void onTimeout(int64_t context) override {
        std::lock_guard<std::mutex> hold(mutex);
        timeouts.push_back(context);
    }

    size_t callCount() {
        std::lock_guard<std::mutex> hold(mutex);
        return calls.size();
    }
    std::vector<Call> takeCalls() {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<Call> taken;
        taken.swap(calls);
        return taken;
    }
};

void registerServerEnd(qoiRCPPipe* engine) {
    engine->registerMethod(TELL_CLIENT, false);
    engine->registerMethod(ADD_ONE, true);
    engine->registerMethod(NOTE, false);
    engine->registerMethod(ECHO, true);
    engine->setIncoming(net::RCP_TO_SERVER, SERVER_FUNCTIONS);
}

void registerClientEnd(qoiRCPPipe* engine) {
    engine->registerMethod(ADD_ONE, true);
    engine->registerMethod(NOTE, false);
    engine->registerMethod(ECHO, true);
    engine->registerMethod(TELL_CLIENT, false);
    engine->setIncoming(net::RCP_TO_CLIENT, 1);
}

// A server end and a client end over one connection of a link. The link
// reports to each engine through a gate, as an owner's transport does, and an
// end is released the owner's way: detach, then release.
struct Ends {
    MemoryLink link;
    FakeCallback serverSide;
    FakeCallback clientSide;
    net::RcpInputGate serverGate;
    net::RcpInputGate clientGate;
    qoiRCPPipe* server = nullptr;
    qoiRCPPipe* client = nullptr;
    int connection = 0;

    explicit Ends(bool connectClient = true) {
        server = net::createRcpPipe(&serverSide, false);
        client = net::createRcpPipe(&clientSide, true);
        serverSide.engine = server;
        clientSide.engine = client;
        registerServerEnd(server);
        registerClientEnd(client);
        serverGate.attach(server);
        clientGate.attach(client);
        link.setInput(MemoryLink::SERVER, &serverGate);
        link.setInput(MemoryLink::CLIENT, &clientGate);
        EXPECT_EQ(server->connect(&link.end(MemoryLink::SERVER), 0, 0), 0);
        connection = link.open();
        if (connectClient) {
            EXPECT_EQ(client->connect(&link.end(MemoryLink::CLIENT), clientContext(), 5000), 0);
        }
    }
    ~Ends() {
        link.stopPump();
        releaseClient();
        releaseServer();
    }
    void releaseClient() {
        client = nullptr;
        if (qoiRCPPipe* engine = clientGate.detach()) {
            engine->release();
        }
    }
    void releaseServer() {
        server = nullptr;
        if (qoiRCPPipe* engine = serverGate.detach()) {
            engine->release();
        }
    }
    int64_t clientContext() const { return MemoryLink::contextOf(connection, MemoryLink::CLIENT); }
    int64_t serverContext() const { return MemoryLink::contextOf(connection, MemoryLink::SERVER); }

    // Feeds bytes to one end as its transport would.
    bool feed(bool toServer, const uint8_t* bytes, size_t n) {
        Bytes copy(bytes, bytes + n);
        int side = toServer ? MemoryLink::SERVER : MemoryLink::CLIENT;
        qoiRCPPipe* engine = toServer ? server : client;
        return engine->getInput()->dataArrives(&link.end(side),
                                               MemoryLink::contextOf(connection, side), copy.data(),
                                               int32_t(copy.size()));
    }
};

// A raw message, written field by field as the wire has it.
Bytes rawMessage(uint64_t callId, uint32_t methodId, uint8_t count, const Bytes& items,
                 uint8_t flags = 0) {
    Bytes out;
    auto put = [&out](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    };
    put(callId, 8);
    put(methodId, 4);
    put(count, 1);
    put(flags, 1);
    put(24 + items.size(), 2);
    put(0, 8);
    out.insert(out.end(), items.begin(), items.end());
    return out;
}

Bytes intItem(int32_t v) {
    Bytes out{net::RCP_KIND_INT};
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    }
    return out;
}

Bytes stringItem(const std::string& text) {
    Bytes out{net::RCP_KIND_STRING};
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(text.size() >> (8 * i)));
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

uint64_t headerCallId(const Bytes& message) {
    uint64_t id = 0;
    std::memcpy(&id, message.data(), 8);
    return id;
}

uint32_t headerMethodId(const Bytes& message) {
    uint32_t id = 0;
    std::memcpy(&id, message.data() + 8, 4);
    return id;
}

// One call with one int argument; the result as a number, or the error.
struct Outcome {
    int32_t error;
    int32_t value;
};

Outcome callInt(qoiRCPPipe* engine, uint32_t method, int32_t argument, int64_t context,
                int32_t mode, int32_t timeoutMs = 0) {
    qoRCPMessage* request = qoRCPMessage::newMessage();
    request->putInt(argument);
    request->setTimeout(timeoutMs);
    qoRCPMessage* result = engine->call(method, request, context, mode);
    Outcome outcome{result->error(), -1};
    if (result->isOk() && result->count() > 0) {
        outcome.value = int32_t(uint32_t(result->getItem(0)->value));
    }
    result->release();
    request->release();
    return outcome;
}

}  // namespace

// Client ends take end ids 1, 2, ... from the server end in the order they
// connect, and their call ids carry the end id in the upper 32 bits; before
// it connects an engine's calls carry all ones there. A server end's connect
// only draws its own id and sends nothing.
TEST(RcpPipe, EndIdsNumberClientsAndTheirCallIds) {
    testsupport::Watchdog dog("end ids");
    MemoryLink link;
    FakeCallback serverSide;
    qoiRCPPipe* server = net::createRcpPipe(&serverSide, false);
    ASSERT_NE(server, nullptr);
    serverSide.engine = server;
    registerServerEnd(server);
    link.setInput(MemoryLink::SERVER, server->getInput());
    EXPECT_EQ(server->getEndId(), -1);
    EXPECT_EQ(server->connect(&link.end(MemoryLink::SERVER), 0, 0), 0);
    int32_t drawn = server->getEndId();
    EXPECT_GE(drawn, 0);
    EXPECT_LE(drawn, RAND_MAX);
    EXPECT_EQ(server->connect(&link.end(MemoryLink::SERVER), 0, 0), 0);
    EXPECT_EQ(server->getEndId(), drawn);
    EXPECT_EQ(link.sentCount(MemoryLink::SERVER), 0u);

    FakeCallback sides[2];
    qoiRCPPipe* clients[2];
    int connections[2];
    for (int i = 0; i < 2; ++i) {
        clients[i] = net::createRcpPipe(&sides[i], true);
        ASSERT_NE(clients[i], nullptr);
        sides[i].engine = clients[i];
        registerClientEnd(clients[i]);
        connections[i] = link.open(clients[i]->getInput());
    }
    for (int i = 0; i < 2; ++i) {
        size_t before = link.sentCount(MemoryLink::CLIENT);
        int64_t context = MemoryLink::contextOf(connections[i], MemoryLink::CLIENT);
        ASSERT_EQ(clients[i]->connect(&link.end(MemoryLink::CLIENT), context, 5000), 0);
        EXPECT_EQ(clients[i]->getEndId(), i + 1);
        Bytes request = link.sent(MemoryLink::CLIENT)[before];
        EXPECT_EQ(headerMethodId(request), net::RCP_METHOD_CONNECT);
        EXPECT_EQ(headerCallId(request) >> 32, 0xFFFFFFFFu);
    }
    for (int i = 0; i < 2; ++i) {
        int64_t context = MemoryLink::contextOf(connections[i], MemoryLink::CLIENT);
        Outcome got = callInt(clients[i], ADD_ONE, 40 + i, context, net::RCP_WAIT);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.value, 41 + i);
    }
    std::vector<FakeCallback::Call> calls = serverSide.takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].callId >> 32, 1u);
    EXPECT_EQ(calls[1].callId >> 32, 2u);
    EXPECT_EQ(calls[0].ints, std::vector<int32_t>{40});
    for (qoiRCPPipe* client : clients) {
        client->release();
    }
    server->release();
}

// Mode 2 returns OK as soon as the transport took the frame; mode 3 gives up
// after the time-out with onTimeout, and the reply that comes later is dropped
// without harm; an acknowledgement ends a call of a void function with OK.
TEST(RcpPipe, ModesOfCallAndLateReplies) {
    testsupport::Watchdog dog("modes");
    Ends ends;
    int64_t context = ends.clientContext();

    ends.link.hold(true);
    Outcome sendOnly = callInt(ends.client, ADD_ONE, 1, context, net::RCP_SEND_ONLY);
    EXPECT_EQ(sendOnly.error, 0);
    EXPECT_EQ(ends.serverSide.callCount(), 0u);

    Outcome late = callInt(ends.client, ADD_ONE, 5, context, net::RCP_WAIT_TIMEOUT, 30);
    EXPECT_EQ(late.error, net::RCP_ERROR_FAILED);
    {
        std::lock_guard<std::mutex> hold(ends.clientSide.mutex);
        EXPECT_EQ(ends.clientSide.timeouts, std::vector<int64_t>{context});
    }
    // Both calls and then both replies arrive; neither reply finds a waiter.
    ends.link.hold(false);
    ends.link.flush();
    ASSERT_TRUE(waitUntil([&] { return ends.serverSide.callCount() == 2; }));
    EXPECT_TRUE(ends.link.isOpen(ends.connection));
    EXPECT_EQ(ends.clientSide.callCount(), 0u);

    Outcome waited = callInt(ends.client, ADD_ONE, 9, context, net::RCP_WAIT);
    EXPECT_EQ(waited.error, 0);
    EXPECT_EQ(waited.value, 10);
    Outcome timed = callInt(ends.client, ADD_ONE, 19, context, net::RCP_WAIT_TIMEOUT, 5000);
    EXPECT_EQ(timed.value, 20);

    // A void function: the server acknowledges, the call ends with OK.
    qoRCPMessage* note = qoRCPMessage::newMessage();
    note->putInt(3);
    note->putCString("x");
    qoRCPMessage* result = ends.client->call(NOTE, note, context, net::RCP_WAIT);
    EXPECT_TRUE(result->isOk());
    EXPECT_EQ(result->count(), 0u);
    result->release();
    note->release();
    std::vector<FakeCallback::Call> calls = ends.serverSide.takeCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[4].method, NOTE);
    EXPECT_EQ(calls[4].ints, std::vector<int32_t>{3});
    EXPECT_EQ(calls[4].text, "x");
    std::lock_guard<std::mutex> hold(ends.clientSide.mutex);
    EXPECT_EQ(ends.clientSide.timeouts.size(), 1u);
}

// A server end's calls reach the client end through its dispatcher with a
// lasting copy of the context, given back after the call; a call with an
// unregistered id is refused with INVALID without being sent.
TEST(RcpPipe, ServerCallsReachTheClientWithALastingContext) {
    testsupport::Watchdog dog("server calls");
    Ends ends;
    qoRCPMessage* tell = qoRCPMessage::newMessage();
    tell->putInt(77);
    tell->setReleaseAfterSend(true);
    qoRCPMessage* result =
        ends.server->call(TELL_CLIENT, tell, ends.serverContext(), net::RCP_WAIT);
    EXPECT_TRUE(result->isOk());
    ASSERT_TRUE(waitUntil([&] { return ends.clientSide.callCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return ends.link.liveClones() == 0; }));
    std::vector<FakeCallback::Call> calls = ends.clientSide.takeCalls();
    EXPECT_EQ(calls[0].ints, std::vector<int32_t>{77});
    EXPECT_NE(calls[0].context, ends.clientContext());
    EXPECT_EQ(ends.link.connectionOf(calls[0].context), -1);

    size_t sent = ends.link.sentCount(MemoryLink::CLIENT);
    qoRCPMessage* stray = qoRCPMessage::newMessage();
    qoRCPMessage* refused = ends.client->call(0x1234, stray, ends.clientContext(), net::RCP_WAIT);
    EXPECT_EQ(refused->error(), net::RCP_ERROR_INVALID);
    refused->release();
    stray->release();
    EXPECT_EQ(ends.link.sentCount(MemoryLink::CLIENT), sent);
}

// A message split at any byte, and the largest message split at a few, is
// handled once its last part arrives, on both kinds of engine.
TEST(RcpPipe, MessageSplitAtEveryByteIsParsedOnceComplete) {
    testsupport::Watchdog dog("split", std::chrono::seconds(120));
    // One byte block that fills a message to 65,535 bytes.
    const size_t payload = 65535 - 24 - 5;
    Bytes bigItem(5 + payload, 0xAB);
    bigItem[0] = net::RCP_KIND_BYTES;
    bigItem[1] = uint8_t(payload);
    bigItem[2] = uint8_t(payload >> 8);
    bigItem[3] = 0;
    bigItem[4] = 0;
    for (bool toServer : {true, false}) {
        SCOPED_TRACE(toServer ? "passive" : "waiting");
        Ends ends;
        FakeCallback& target = toServer ? ends.serverSide : ends.clientSide;
        uint32_t method = toServer ? NOTE : TELL_CLIENT;
        Bytes message =
            rawMessage(0x0000000700000001ull, method, 2, joined(intItem(7), stringItem("x")));
        for (size_t cut = 1; cut < message.size(); ++cut) {
            ASSERT_TRUE(ends.feed(toServer, message.data(), cut));
            ASSERT_TRUE(ends.feed(toServer, message.data() + cut, message.size() - cut));
        }
        size_t expected = message.size() - 1;
        ASSERT_TRUE(waitUntil([&] { return target.callCount() == expected; }));
        for (const FakeCallback::Call& call : target.takeCalls()) {
            EXPECT_EQ(call.method, method);
            EXPECT_EQ(call.ints, std::vector<int32_t>{7});
            EXPECT_EQ(call.text, "x");
        }
        Bytes largest = rawMessage(0x0000000700000002ull, method, 1, bigItem);
        ASSERT_EQ(largest.size(), 65535u);
        size_t cuts[] = {1, 23, 24, 30000, 65534};
        for (size_t cut : cuts) {
            ASSERT_TRUE(ends.feed(toServer, largest.data(), cut));
            ASSERT_TRUE(ends.feed(toServer, largest.data() + cut, largest.size() - cut));
        }
        ASSERT_TRUE(waitUntil([&] { return target.callCount() == std::size(cuts); }));
        EXPECT_TRUE(ends.link.isOpen(ends.connection));
    }
}

// Messages that share an arrival are handled in order, including one whose
// tail comes with the next arrival.
TEST(RcpPipe, MessagesSharingAnArrivalAreHandledInOrder) {
    testsupport::Watchdog dog("order");
    for (bool toServer : {true, false}) {
        SCOPED_TRACE(toServer ? "passive" : "waiting");
        Ends ends;
        FakeCallback& target = toServer ? ends.serverSide : ends.clientSide;
        uint32_t method = toServer ? NOTE : TELL_CLIENT;
        Bytes stream;
        for (int32_t i = 1; i <= 3; ++i) {
            stream = joined(stream, rawMessage(0x0000000900000000ull + i, method, 1, intItem(i)));
        }
        size_t cut = stream.size() - 10;
        ASSERT_TRUE(ends.feed(toServer, stream.data(), cut));
        ASSERT_TRUE(ends.feed(toServer, stream.data() + cut, stream.size() - cut));
        ASSERT_TRUE(waitUntil([&] { return target.callCount() == 3; }));
        std::vector<FakeCallback::Call> calls = target.takeCalls();
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(calls[i].ints, std::vector<int32_t>{i + 1});
        }
    }
}

// A caller waiting without a time limit wakes with FAILED when its connection
// closes, when the transport reports its send failed, or when the owner
// releases the engine.
TEST(RcpPipe, CloseSendFailureAndReleaseWakeWaitingCallers) {
    testsupport::Watchdog dog("wake");
    enum End { CLOSE, SEND_FAILED, RELEASE };
    for (End end : {CLOSE, SEND_FAILED, RELEASE}) {
        SCOPED_TRACE(end);
        Ends ends;
        ends.link.hold(true);
        size_t sent = ends.link.sentCount(MemoryLink::CLIENT);
        Outcome got{0, 0};
        std::thread caller(
            [&] { got = callInt(ends.client, ADD_ONE, 1, ends.clientContext(), net::RCP_WAIT); });
        ASSERT_TRUE(waitUntil([&] { return ends.link.sentCount(MemoryLink::CLIENT) > sent; }));
        uint64_t callId = headerCallId(ends.link.sent(MemoryLink::CLIENT)[sent]);
        if (end == RELEASE) {
            ends.releaseClient();
        } else if (end == CLOSE) {
            ends.link.close(ends.connection);
        } else {
            ends.clientGate.notify(&ends.link.end(MemoryLink::CLIENT), 4, int64_t(callId), false,
                                   ends.clientContext(), 0);
        }
        caller.join();
        EXPECT_EQ(got.error, net::RCP_ERROR_FAILED);
    }
}

// An acknowledgement answering a call that expects a reply ends it with OK
// and no value, never with the acknowledgement's own item.
TEST(RcpPipe, AcknowledgementForACallThatExpectsAReplyCarriesNoValue) {
    testsupport::Watchdog dog("ack");
    Ends ends;
    ends.link.hold(true);
    size_t sent = ends.link.sentCount(MemoryLink::CLIENT);
    qoRCPMessage* request = qoRCPMessage::newMessage();
    request->putInt(1);
    uint32_t items = 99;
    int32_t error = -1;
    std::thread caller([&] {
        qoRCPMessage* result =
            ends.client->call(ADD_ONE, request, ends.clientContext(), net::RCP_WAIT);
        error = result->error();
        items = result->count();
        result->release();
    });
    ASSERT_TRUE(waitUntil([&] { return ends.link.sentCount(MemoryLink::CLIENT) > sent; }));
    uint64_t callId = headerCallId(ends.link.sent(MemoryLink::CLIENT)[sent]);
    Bytes ack = rawMessage(callId, net::RCP_METHOD_ACK, 1, intItem(int32_t(ADD_ONE)));
    EXPECT_TRUE(ends.feed(false, ack.data(), ack.size()));
    caller.join();
    request->release();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(items, 0u);
}

// A connection the owner refuses in onNewInstance is closed.
TEST(RcpPipe, RefusedConnectionIsClosed) {
    Ends ends;
    ends.serverSide.accept = false;
    int refused = ends.link.open();
    EXPECT_FALSE(ends.link.isOpen(refused));
    EXPECT_TRUE(ends.link.isOpen(ends.connection));
    std::lock_guard<std::mutex> hold(ends.serverSide.mutex);
    EXPECT_EQ(ends.serverSide.deletes,
              std::vector<int64_t>{MemoryLink::contextOf(refused, MemoryLink::SERVER)});
}

// An incoming call that is not one of this end's server functions closes the
// connection without being run, as malformed bytes do.
TEST(RcpPipe, CallsOutsideTheServerFunctionsCloseTheConnection) {
    testsupport::Watchdog dog("bad ids");
    struct Case {
        const char* name;
        bool toServer;
        uint32_t method;
        uint8_t count;
    } cases[] = {
        {"server: its own outgoing id", true, TELL_CLIENT, 1},
        {"server: reserved id", true, net::RCP_METHOD_RESERVED, 1},
        {"server: unregistered id", true, 0x1234, 1},
        {"server: registered past the server count", true, net::RCP_TO_SERVER | 9, 1},
        {"server: wrong direction", true, net::RCP_TO_CLIENT | 1, 1},
        {"server: count past the items", true, NOTE, 2},
        {"client: connect request", false, net::RCP_METHOD_CONNECT, 1},
        {"client: its own outgoing id", false, ADD_ONE, 1},
        {"client: reserved id", false, net::RCP_METHOD_RESERVED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends;
        ends.server->registerMethod(net::RCP_TO_SERVER | 9, false);
        Bytes message = rawMessage(0x0000000500000001ull, c.method, c.count, intItem(1));
        EXPECT_FALSE(ends.feed(c.toServer, message.data(), message.size()));
        EXPECT_FALSE(ends.link.isOpen(ends.connection));
        EXPECT_EQ(ends.serverSide.callCount(), 0u);
        EXPECT_EQ(ends.clientSide.callCount(), 0u);
    }
}

// A connection whose pending bytes pass what one message can hold is closed;
// up to that they are kept.
TEST(RcpPipe, PendingBytesAreBoundedByOneMessage) {
    testsupport::Watchdog dog("bound");
    for (bool toServer : {true, false}) {
        SCOPED_TRACE(toServer ? "passive" : "waiting");
        Ends ends;
        FakeCallback& target = toServer ? ends.serverSide : ends.clientSide;
        target.frames = [](const uint8_t*, int32_t) { return net::RCP_PARSE_MORE; };
        Bytes chunk(21845, 0x11);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(ends.feed(toServer, chunk.data(), chunk.size()));
        }
        EXPECT_TRUE(ends.link.isOpen(ends.connection));
        EXPECT_FALSE(ends.feed(toServer, chunk.data(), 1));
        EXPECT_FALSE(ends.link.isOpen(ends.connection));
    }
}

// takeCounters hands over the arrivals and sent bytes and starts both again.
TEST(RcpPipe, CountersStartAgainWhenTaken) {
    Ends ends;
    Outcome got = callInt(ends.client, ADD_ONE, 1, ends.clientContext(), net::RCP_WAIT);
    EXPECT_EQ(got.value, 2);
    uint64_t arrivals = 0;
    uint64_t sent = 0;
    ends.client->takeCounters(&arrivals, &sent);
    EXPECT_EQ(arrivals, 2u);
    EXPECT_GT(sent, 48u);
    ends.client->takeCounters(&arrivals, &sent);
    EXPECT_EQ(arrivals, 0u);
    EXPECT_EQ(sent, 0u);
}

// A reply that the builder refuses, or that the transport does not take,
// closes the connection, so the caller fails instead of waiting for ever.
TEST(RcpPipe, ReplyThatCannotBeSentClosesTheConnection) {
    testsupport::Watchdog dog("reply");
    struct Case {
        const char* name;
        uint32_t bytes;
        int32_t maxSend;
    } cases[] = {{"too large for a message", 70000, 0}, {"refused by the transport", 10000, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends;
        ends.link.setMaxSend(c.maxSend);
        bool replySent = true;
        ends.serverSide.onCall = [&](uint32_t, qoRCPMessage* message, int64_t context) {
            qoRCPMessage* reply = message->createReply();
            Bytes payload(c.bytes, 0x5A);
            reply->putBytes(payload.data(), uint32_t(payload.size()));
            replySent = ends.server->sendReply(reply, context);
            reply->release();
        };
        Outcome got = callInt(ends.client, ADD_ONE, 1, ends.clientContext(), net::RCP_WAIT);
        EXPECT_EQ(got.error, net::RCP_ERROR_FAILED);
        EXPECT_FALSE(replySent);
        EXPECT_FALSE(ends.link.isOpen(ends.connection));
    }
}

// The gate forwards reports while an engine is attached; after detach every
// report gets false and reaches nothing. A released engine takes no new hold
// and is destroyed, telling its callback, when the last hold goes.
TEST(RcpPipe, GateAfterDetachAnswersFalse) {
    MemoryLink link;
    FakeCallback side;
    qoiRCPPipe* engine = net::createRcpPipe(&side, true);
    ASSERT_NE(engine, nullptr);
    net::RcpInputGate gate;
    gate.attach(engine);
    link.setInput(MemoryLink::CLIENT, &gate);
    int connection = link.open();
    int64_t context = MemoryLink::contextOf(connection, MemoryLink::CLIENT);
    EXPECT_EQ(side.news.size(), 1u);
    EXPECT_TRUE(gate.inactiveTimeoutVerify(&link.end(MemoryLink::CLIENT), context));

    EXPECT_EQ(gate.detach(), engine);
    EXPECT_EQ(gate.detach(), nullptr);
    uint8_t byte = 0;
    EXPECT_FALSE(gate.dataArrives(&link.end(MemoryLink::CLIENT), context, &byte, 1));
    EXPECT_FALSE(gate.newInstance(&link.end(MemoryLink::CLIENT), 1, 0, context));
    EXPECT_FALSE(gate.deleteInstance(&link.end(MemoryLink::CLIENT), context));
    EXPECT_FALSE(gate.inactiveTimeoutVerify(&link.end(MemoryLink::CLIENT), context));
    gate.notify(&link.end(MemoryLink::CLIENT), 1, 0, false, context, 0);
    EXPECT_EQ(side.news.size(), 1u);
    EXPECT_TRUE(side.deletes.empty());

    ASSERT_TRUE(engine->retain());
    engine->release();
    EXPECT_FALSE(engine->retain());
    EXPECT_FALSE(engine->getInput()->dataArrives(&link.end(MemoryLink::CLIENT), context, &byte, 1));
    EXPECT_EQ(side.destroyed.load(), 0);
    engine->unretain();
    EXPECT_EQ(side.destroyed.load(), 1);
}

// An owner may release its engine from inside a call the engine runs: on the
// client end's dispatcher and on the server end's transport thread.
TEST(RcpPipe, ReleaseFromInsideADispatchedCall) {
    testsupport::Watchdog dog("release inside");
    for (bool serverEnd : {false, true}) {
        SCOPED_TRACE(serverEnd ? "passive" : "waiting");
        Ends ends;
        std::atomic<bool> returned{false};
        FakeCallback& target = serverEnd ? ends.serverSide : ends.clientSide;
        target.onCall = [&](uint32_t, qoRCPMessage*, int64_t) {
            if (serverEnd) {
                ends.releaseServer();
            } else {
                ends.releaseClient();
            }
            returned = true;
        };
        qoRCPMessage* message = qoRCPMessage::newMessage();
        message->putInt(1);
        qoRCPMessage* result =
            serverEnd
                ? ends.client->call(NOTE, message, ends.clientContext(), net::RCP_SEND_ONLY)
                : ends.server->call(TELL_CLIENT, message, ends.serverContext(), net::RCP_SEND_ONLY);
        EXPECT_TRUE(result->isOk());
        message->release();
        ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    }
}

// Several threads call while a pump thread delivers in merged and split
// pieces: every reply matches its call. Then calls run while the connection
// closes or the owner releases the client end: each ends with its reply or
// FAILED, none hangs, and the released engine lives until its last caller
// lets go.
TEST(RcpPipe, ConcurrentCallsWithSplitDeliveryAndAnEnd) {
    testsupport::Watchdog dog("concurrent", std::chrono::seconds(180));
    constexpr int THREADS = 4;
    for (bool byRelease : {false, true}) {
        SCOPED_TRACE(byRelease ? "release" : "close");
        Ends ends;
        ends.link.startPump(20261227 + byRelease);
        qoiRCPPipe* client = ends.client;
        std::atomic<int> mismatches{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < THREADS; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i) {
                    int32_t argument = t * 100000 + i;
                    Outcome got =
                        callInt(client, ADD_ONE, argument, ends.clientContext(), net::RCP_WAIT);
                    if (got.error != 0 || got.value != argument + 1) {
                        ++mismatches;
                    }
                }
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(mismatches.load(), 0);

        callers.clear();
        std::atomic<int> failures{0};
        std::atomic<int> done{0};
        for (int t = 0; t < THREADS; ++t) {
            ASSERT_TRUE(client->retain());
            callers.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    int32_t argument = t * 100000 + i;
                    Outcome got =
                        callInt(client, ADD_ONE, argument, ends.clientContext(), net::RCP_WAIT);
                    if (got.error == net::RCP_ERROR_FAILED) {
                        ++failures;
                        break;
                    }
                    if (got.error != 0 || got.value != argument + 1) {
                        ++mismatches;
                    }
                    ++done;
                }
                client->unretain();
            });
        }
        waitUntil([&] { return done.load() >= 100; });
        if (byRelease) {
            ends.releaseClient();
        } else {
            ends.link.close(ends.connection);
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(mismatches.load(), 0);
        EXPECT_EQ(failures.load(), THREADS);
    }
}
