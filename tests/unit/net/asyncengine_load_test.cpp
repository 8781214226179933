// Many connections from a Python asyncio client, echoed by the input: every byte
// comes back in order on its own connection, each connection is reported new
// and deleted once, and every pool is empty after stop.
#include <gtest/gtest.h>

#include <atomic>

#include "support/watchdog.h"
#include "tests/unit/net/engine_support.h"

using namespace enginetest;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int CONNECTIONS = 100;
constexpr int MESSAGES = 20;
#else
constexpr int CONNECTIONS = 1000;
constexpr int MESSAGES = 100;
#endif

}  // namespace

TEST(AsyncEngineLoad, EchoEveryByteOnItsConnection) {
    testsupport::Watchdog dog("echo load", std::chrono::seconds(60));
    needDescriptors(2 * CONNECTIONS + 256);
    struct Case {
        const char* name;
        int churn;  // connections open at once; 0: all
    } cases[] = {{"concurrent", 0}, {"churn", 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::qoUnsi* engine = net::qoUnsi::create();
        RecordingInput input;
        std::atomic<int64_t> echoed{0};
        input.onData = [&](qostl::qoIAsyncDirectOutput* out, int64_t context, uint8_t* bytes,
                           int32_t length) {
            // The receive buffer is reused at once: the send must not need it.
            if (out->dataDeparture(nullptr, context, length, bytes, length)) {
                echoed += length;
            }
        };
        int port = freePort();
        ASSERT_TRUE(engine->start(&input, net::QOUNSI_TCP, port));
        Peer client({"client", "--port", std::to_string(port), "--connections",
                     std::to_string(CONNECTIONS), "--messages", std::to_string(MESSAGES), "--churn",
                     std::to_string(c.churn), "--size", "16", "--limit", "50"});
        std::string result = client.line(55);
        int64_t total = int64_t(CONNECTIONS) * MESSAGES * 16;
        EXPECT_EQ(result, "ok " + std::to_string(total));
        EXPECT_EQ(client.wait(), 0);
        ASSERT_TRUE(input.waitFor(
            [](auto& ev) { return countOf(ev, "delete") == size_t(CONNECTIONS); }, 30));
        EXPECT_EQ(input.count("new"), size_t(CONNECTIONS));
        EXPECT_EQ(echoed.load(), total);
        engine->stop();
        net::qoUnsi::Census census = engine->census();
        EXPECT_EQ(census.ioContexts, 0u);
        EXPECT_EQ(census.receiveBuffers, 0u);
        EXPECT_EQ(census.connections, 0u);
        EXPECT_EQ(census.sockets, 0u);
        net::qoUnsi::destroy(engine);
    }
}
