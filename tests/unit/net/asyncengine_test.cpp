// The engine against Python asyncio peers on 127.0.0.1, with a recording input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "foundation/clock.h"
#include "foundation/digest.h"
#include "support/watchdog.h"
#include "tests/unit/net/engine_support.h"

using namespace enginetest;
using net::qoUnsi;

namespace {

struct EngineHold {
    qoUnsi* engine = qoUnsi::create();
    ~EngineHold() { qoUnsi::destroy(engine); }
    qoUnsi* operator->() { return engine; }
};

void expectEmpty(qoUnsi* engine) {
    qoUnsi::Census c = engine->census();
    EXPECT_EQ(c.ioContexts, 0u);
    EXPECT_EQ(c.receiveBuffers, 0u);
    EXPECT_EQ(c.connections, 0u);
    EXPECT_EQ(c.sockets, 0u);
    EXPECT_EQ(c.clones, 0u);
}

}  // namespace

// An accepted connection reports newInstance (type 3, tag 0), its bytes, then
// notify 8 (false, 0 bytes) and deleteInstance after the peer's close; one that
// newInstance refuses is closed with no deleteInstance.
TEST(AsyncEngine, AcceptedConnectionsAndTheirEnd) {
    testsupport::Watchdog dog("accept");
    struct Case {
        bool keep;
        size_t bytes;
    } cases[] = {{true, 5000}, {false, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        EngineHold engine;
        RecordingInput input;
        input.onNew = [&](qostl::qoIAsyncDirectOutput*, int64_t) { return c.keep; };
        int port = freePort();
        ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, port));
        Peer peer({"send", "--port", std::to_string(port), "--bytes", std::to_string(c.bytes)});
        EXPECT_EQ(peer.wait(), 0);
        if (c.keep) {
            ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "delete") == 1; }));
            std::vector<Event> ev = input.events();
            ASSERT_GE(ev.size(), 3u);
            EXPECT_EQ(ev.front().what, "new");
            EXPECT_EQ(ev.front().type, net::UNSI_ACCEPT);
            EXPECT_EQ(ev.front().tag, 0);
            const Event& last = ev[ev.size() - 1];
            const Event& before = ev[ev.size() - 2];
            EXPECT_EQ(before.what, "notify");
            EXPECT_EQ(before.type, net::UNSI_RECEIVE);
            EXPECT_FALSE(before.success);
            EXPECT_EQ(before.bytes, 0);
            EXPECT_EQ(last.what, "delete");
            EXPECT_EQ(input.received(), pattern(c.bytes));
        } else {
            ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "new") == 1; }));
            engine->stop();
            EXPECT_EQ(input.count("delete"), 0u);
            EXPECT_EQ(input.count("data"), 0u);
        }
        engine->stop();
        expectEmpty(engine.engine);
    }
}

// Outgoing connections: newInstance type 1 with the connect's tag; a closed
// port gives notify 1 false with the tag; a UDP engine opens none.
TEST(AsyncEngine, OutgoingConnections) {
    testsupport::Watchdog dog("connect");
    EngineHold engine;
    RecordingInput input;
    Peer sink({"sink"});
    int port = sink.port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, 0));
    EXPECT_NE(engine->newInstance(nullptr, "127.0.0.1", port, 77), 0);
    ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "new") == 1; }));
    EXPECT_EQ(input.events()[0].type, net::UNSI_CONNECT);
    EXPECT_EQ(input.events()[0].tag, 77);
    EXPECT_NE(engine->newInstance(nullptr, "127.0.0.1", freePort(), 78), 0);
    ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "notify") == 1; }));
    for (const Event& e : input.events()) {
        if (e.what == "notify") {
            EXPECT_EQ(e.type, net::UNSI_CONNECT);
            EXPECT_EQ(e.tag, 78);
            EXPECT_FALSE(e.success);
        }
    }
    EXPECT_EQ(engine->newInstance(nullptr, "not an address", port, 1), 0);
    engine->stop();
    expectEmpty(engine.engine);

    ASSERT_TRUE(engine->start(&input, net::QOUNSI_UDP, freePort(false)));
    EXPECT_EQ(engine->newInstance(nullptr, "127.0.0.1", port, 1), 0);
    engine->stop();
}

// Sends: 8,192 bytes go whole, 8,193 are refused; every send's tag comes back in
// its notify; bytes overwritten right after dataDeparture still arrive as sent
// (the peer reads late, so sends queue); a graceful close right after the last
// send delivers every byte.
TEST(AsyncEngine, SendsKeepTheirBytesAndTags) {
    testsupport::Watchdog dog("sends");
    EngineHold engine;
    RecordingInput input;
    Peer sink({"sink", "--delay", "3"});
    int port = sink.port();
    ASSERT_NE(port, 0);
    std::atomic<int64_t> clone{0};
    input.onNew = [&](qostl::qoIAsyncDirectOutput* out, int64_t context) {
        clone = out->cloneContext(context);
        return true;
    };
    ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, 0));
    ASSERT_NE(engine->newInstance(nullptr, "127.0.0.1", port, 5), 0);
    ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "new") == 1; }));
    ASSERT_NE(clone.load(), 0);
    std::string expected;
    std::vector<uint8_t> buffer(8193);
    EXPECT_FALSE(engine->dataDeparture(nullptr, clone, 1, buffer.data(), 8193));
    // Sends the kernel takes: each tag comes back with the whole count.
    const int tagged = 10;
    for (int i = 0; i < tagged; ++i) {
        std::fill(buffer.begin(), buffer.end(), uint8_t(i));
        ASSERT_TRUE(engine->dataDeparture(nullptr, clone, 1000 + i, buffer.data(), 8192));
        expected.append(reinterpret_cast<char*>(buffer.data()), 8192);
    }
    ASSERT_TRUE(input.waitFor([&](auto& ev) { return countOf(ev, "notify") == size_t(tagged); }));
    std::vector<int64_t> tags;
    for (const Event& e : input.events()) {
        if (e.what == "notify") {
            EXPECT_EQ(e.type, net::UNSI_SEND);
            EXPECT_TRUE(e.success);
            EXPECT_EQ(e.bytes, 8192);
            tags.push_back(e.tag);
        }
    }
    std::sort(tags.begin(), tags.end());
    for (int i = 0; i < tagged; ++i) {
        EXPECT_EQ(tags[size_t(i)], 1000 + i);
    }
    // More than the socket holds while the peer does not read: sends queue, and
    // the buffer is overwritten after each; the close follows the last at once.
    uint64_t mostInFlight = 0;
    for (int i = 0; i < 2000; ++i) {
        if (i % 100 == 99) {
            mostInFlight = std::max(mostInFlight, engine->census().ioContexts);
        }
        for (size_t k = 0; k < 8192; ++k) {
            buffer[k] = uint8_t(i * 31 + k);
        }
        ASSERT_TRUE(engine->dataDeparture(nullptr, clone, i, buffer.data(), 8192));
        expected.append(reinterpret_cast<char*>(buffer.data()), 8192);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
    }
    // Sends waited behind the full window (their bytes were copied).
    EXPECT_GT(mostInFlight, 1u);
    engine->deleteInstance(nullptr, clone);
    qostl::Sha1Context sha;
    sha.init();
    sha.update(expected.data(), int32_t(expected.size()));
    uint8_t digest[20];
    ASSERT_TRUE(sha.final(digest));
    char hex[41];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    EXPECT_EQ(sink.line(), "closed " + std::to_string(expected.size()) + " " + hex);
    engine->releaseContext(clone);
    engine->stop();
    expectEmpty(engine.engine);
}

// Idle checks at 200 ms: false keeps the connection and asks again later,
// true closes it; with the time-out 0 nothing is asked.
TEST(AsyncEngine, IdleChecks) {
    testsupport::Watchdog dog("idle");
    struct Case {
        int32_t timeout;
        bool asked;
    } cases[] = {{200, true}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        EngineHold engine;
        RecordingInput input;
        Peer silent({"silent", "--hold", "5"});
        int port = silent.port();
        ASSERT_NE(port, 0);
        std::atomic<int> asked{0};
        std::atomic<int64_t> firstAsk{0};
        input.onIdle = [&](qostl::qoIAsyncDirectOutput*, int64_t) {
            if (asked++ == 0) {
                firstAsk = qostl::monotonicMillis();
                return false;
            }
            return true;
        };
        engine->setIdleTimeout(c.timeout);
        ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, 0));
        // The connection and its idle clock start after this.
        int64_t connected = qostl::monotonicMillis();
        ASSERT_NE(engine->newInstance(nullptr, "127.0.0.1", port, 1), 0);
        if (c.asked) {
            ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "delete") == 1; }));
            std::vector<Event> ev = input.events();
            EXPECT_EQ(countOf(ev, "idle"), 2u);
            EXPECT_GE(firstAsk - connected, 200);
            EXPECT_EQ(ev.back().what, "delete");
        } else {
            ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "new") == 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_EQ(input.count("idle"), 0u);
        }
        engine->stop();
        expectEmpty(engine.engine);
    }
}

TEST(AsyncEngine, SettingsAndTheirLimits) {
    struct Case {
        const char* what;
        int32_t value;
        bool accepted;
        uint32_t stored;
    } cases[] = {
        {"workers", 0, true, 0},       {"workers", 1000, true, 128}, {"workers", -1, true, 128},
        {"workers", 3, true, 3},       {"buffer", 1021, true, 1024}, {"buffer", 8192, true, 8192},
        {"buffer", 8193, false, 1024}, {"buffer", -1, false, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.value));
        EngineHold engine;
        if (std::string(c.what) == "workers") {
            EXPECT_EQ(engine->setWorkers(c.value), c.accepted);
            EXPECT_EQ(engine->workers(), c.stored);
        } else {
            EXPECT_EQ(engine->setBufferSize(c.value), c.accepted);
            EXPECT_EQ(engine->bufferSize(), c.stored);
        }
    }
    // Two per processor by default; nothing changes once started.
    EngineHold engine;
    RecordingInput input;
    ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, 0));
    EXPECT_EQ(engine->workers(), 2 * std::thread::hardware_concurrency());
    EXPECT_EQ(engine->runningWorkers(), engine->workers());
    EXPECT_FALSE(engine->setWorkers(4));
    EXPECT_FALSE(engine->setBufferSize(2048));
    EXPECT_FALSE(engine->start(&input, net::QOUNSI_TCP, 0));
    engine->stop();
    EXPECT_EQ(engine->runningWorkers(), 0u);
}

// A datagram's context answers to its sender; a TCP and a UDP context never
// equal; contexts built by hand are refused by the live-context check.
TEST(AsyncEngine, UdpAndContexts) {
    testsupport::Watchdog dog("udp");
    EngineHold engine;
    RecordingInput input;
    std::atomic<int64_t> id{0};
    input.onData = [&](qostl::qoIAsyncDirectOutput* out, int64_t context, uint8_t* bytes,
                       int32_t length) {
        id = out->getInstanceId(context);
        out->dataDeparture(nullptr, context, 9, bytes, length);
    };
    int port = freePort(false);
    ASSERT_TRUE(engine->start(&input, net::QOUNSI_UDP, port));
    Peer peer({"udp", "--port", std::to_string(port), "--text", "hello engine"});
    EXPECT_EQ(peer.line(), "reply hello engine");
    ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "notify") >= 1; }));
    EXPECT_EQ(uint64_t(id.load()) >> 32, 0x0100007Fu);  // 127.0.0.1 as stored
    // The send's report can come before the arrival's record, which is made
    // after the hook that sends returns.
    std::vector<Event> events = input.events();
    auto sent = std::find_if(events.begin(), events.end(),
                             [](const Event& e) { return e.what == "notify"; });
    ASSERT_NE(sent, events.end());
    EXPECT_EQ(sent->type, net::UNSI_UDP_SEND);
    EXPECT_EQ(sent->tag, 9);

    net::UnsiContext udp{2, nullptr, 7, {2, 0, 0, 80, 10, 1, 2, 3}, 16};
    net::UnsiContext tcp{1, nullptr, 7, {2, 0, 0, 80, 10, 1, 2, 3}, 16};
    EXPECT_EQ(net::UnsiContext::instanceId(udp), int64_t(0x0302010A00005000));
    EXPECT_EQ(net::UnsiContext::instanceId(tcp), 7);
    EXPECT_FALSE(net::UnsiContext::equals(udp, tcp));
    EXPECT_TRUE(net::UnsiContext::equals(udp, udp));
    int64_t built = reinterpret_cast<int64_t>(&udp);
    EXPECT_EQ(engine->getInstanceId(built), -1);
    EXPECT_FALSE(engine->contextEquals(built, built));
    EXPECT_EQ(engine->cloneContext(built), 0);
    EXPECT_FALSE(engine->dataDeparture(nullptr, built, 0, nullptr, 0));
    engine->stop();
    expectEmpty(engine.engine);
}

// Context values outside their life are no context: one kept after its report,
// a released clone, a clone after stop, numbers that never were contexts.
TEST(AsyncEngine, UnknownContextsAreRefused) {
    testsupport::Watchdog dog("contexts");
    EngineHold engine;
    RecordingInput input;
    Peer sink({"sink"});
    int port = sink.port();
    std::atomic<int64_t> kept{0}, clone{0}, released{0};
    input.onNew = [&](qostl::qoIAsyncDirectOutput* out, int64_t context) {
        kept = context;
        clone = out->cloneContext(context);
        released = out->cloneContext(context);
        EXPECT_TRUE(static_cast<qoUnsi*>(out)->contextEquals(context, clone));
        return true;
    };
    ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, 0));
    ASSERT_NE(engine->newInstance(nullptr, "127.0.0.1", port, 1), 0);
    ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "new") == 1; }));
    engine->releaseContext(released);
    uint8_t address[16];
    uint32_t length = 0;
    EXPECT_TRUE(engine->contextRemoteAddress(clone, address, &length));
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(address[4], 127);
    struct Case {
        const char* what;
        int64_t value;
    } cases[] = {{"kept", kept}, {"released", released}, {"zero", 0}, {"number", 12345}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(engine->getInstanceId(c.value), -1);
        EXPECT_FALSE(engine->dataDeparture(nullptr, c.value, 0, address, 1));
        EXPECT_FALSE(engine->contextRemoteAddress(c.value, address, &length));
        EXPECT_FALSE(engine->contextEquals(c.value, clone));
        engine->deleteInstance(nullptr, c.value);
        engine->releaseContext(c.value);
    }
    EXPECT_EQ(input.count("delete"), 0u);
    EXPECT_NE(engine->getInstanceId(clone), -1);
    engine->stop();
    EXPECT_EQ(engine->getInstanceId(clone), -1);
    engine->releaseContext(clone);
    expectEmpty(engine.engine);
}

// Stop always ends: a connect kept pending by a full backlog is reported once as
// failed; a peer that stopped reading cannot hold it; a second stop does nothing;
// a restart takes a new mode and port.
TEST(AsyncEngine, StopEndsEverything) {
    testsupport::Watchdog dog("stop");
    EngineHold engine;
    RecordingInput input;
    Peer backlog({"backlog", "--hold", "20"});
    int full = backlog.port();
    ASSERT_NE(full, 0);
    ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, 0));
    ASSERT_NE(engine->newInstance(nullptr, "127.0.0.1", full, 42), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine->stop();
    std::vector<Event> ev = input.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].what, "notify");
    EXPECT_EQ(ev[0].type, net::UNSI_CONNECT);
    EXPECT_EQ(ev[0].tag, 42);
    EXPECT_FALSE(ev[0].success);
    expectEmpty(engine.engine);
    engine->stop();

    // A peer that reads nothing: sends pile up behind a full window.
    RecordingInput second;
    Peer silent({"silent", "--hold", "30"});
    int port = silent.port();
    std::atomic<int64_t> clone{0};
    second.onNew = [&](qostl::qoIAsyncDirectOutput* out, int64_t context) {
        clone = out->cloneContext(context);
        return true;
    };
    int listen = freePort();
    ASSERT_TRUE(engine->start(&second, net::QOUNSI_TCP | net::QOUNSI_UDP, listen));
    ASSERT_NE(engine->newInstance(nullptr, "127.0.0.1", port, 1), 0);
    ASSERT_TRUE(second.waitFor([](auto& ev) { return countOf(ev, "new") == 1; }));
    std::vector<uint8_t> block(8192, 0x5A);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(engine->dataDeparture(nullptr, clone, i, block.data(), 8192));
    }
    engine->stop();
    EXPECT_EQ(second.count("delete"), 1u);
    expectEmpty(engine.engine);
}

// A start that fails (its port in use) leaves no thread behind; a later start works.
TEST(AsyncEngine, FailedStartLeavesNothing) {
    testsupport::Watchdog dog("failed start");
    Peer sink({"sink"});
    int taken = sink.port();
    ASSERT_NE(taken, 0);
    int before = threadCount();
    EngineHold engine;
    RecordingInput input;
    engine->setWorkers(4);
    EXPECT_FALSE(engine->start(&input, net::QOUNSI_TCP, taken));
    int after = threadCount();
    for (int i = 0; i < 100 && after != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = threadCount();
    }
    EXPECT_EQ(after, before);
    expectEmpty(engine.engine);
    int port = freePort();
    ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, port));
    Peer peer({"send", "--port", std::to_string(port), "--bytes", "10"});
    EXPECT_EQ(peer.wait(), 0);
    ASSERT_TRUE(input.waitFor([](auto& ev) { return countOf(ev, "delete") == 1; }));
    engine->stop();
}
