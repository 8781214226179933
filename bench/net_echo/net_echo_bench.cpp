// The echo benchmark's two programs in one: "serve PORT [WORKERS]" runs the
// engine with a C++ echo input until its standard input ends; "drive PORT SIZE
// SECONDS [CONNECTIONS] [DEPTH]" opens the connections, keeps DEPTH messages of
// SIZE bytes in flight on each and prints "messages N seconds T". run.py drives
// both against the C and Python servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/memory.h"
#include "net/asyncengine.h"

namespace {

// The first argument picks one of two roles on the loopback echo test. When serving, the engine
// passes arriving bytes to EchoInput, which hands them straight back to the output that came with
// the call; it has no fields, so one instance does for all connections. When driving, one thread
// per connection writes a batch, reads the same number of bytes back, compares them and counts,
// sharing only a stop flag and two totals with the others.
class EchoInput final : public qostl::qoIAsyncDirectInput {
public:
    void notify(qostl::qoIAsyncDirectOutput*, int32_t, int64_t, bool, int64_t, int32_t) override {}
    bool newInstance(qostl::qoIAsyncDirectOutput*, int32_t, int64_t, int64_t) override {
        return true;
    }
    bool dataArrives(qostl::qoIAsyncDirectOutput* out, int64_t context, uint8_t* bytes,
                     int32_t length) override {
        return out->dataDeparture(nullptr, context, 0, bytes, length);
    }
    bool deleteInstance(qostl::qoIAsyncDirectOutput*, int64_t) override { return true; }
    bool inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput*, int64_t) override { return false; }
    void release() override {}
};

// Blocks until standard input ends, so the parent stops the server by closing the pipe. The input
// object lives on this stack frame, and the engine is stopped and destroyed before the frame goes
// away. With workers at 0 the engine keeps its own setting.
int serve(int port, int workers) {
    net::qoUnsi* engine = net::qoUnsi::create();
    EchoInput input;
    engine->setBufferSize(8192);
    engine->setIdleTimeout(0);
    if (workers > 0) {
        engine->setWorkers(workers);
    }
    if (!engine->start(&input, net::QOUNSI_TCP, port)) {
        std::fprintf(stderr, "serve: cannot start on %d\n", port);
        return 1;
    }
    std::printf("ready\n");
    // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting
    // for this line would not see it.
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    engine->stop();
    net::qoUnsi::destroy(engine);
    return 0;
}

// A write may accept only part of the data, so this advances past what was taken and repeats until
// nothing is left; false means the connection failed midway.
bool fullWrite(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Depth is reached by batching: with size 128 and depth 16 each round writes 2048 bytes, waits for
// all 2048 to return and counts 16 messages. The clock starts before the connections are opened
// and stops after the joins, so the printed seconds exceed the requested ones.
int drive(int port, int size, double seconds, int connections, int depth) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> messages{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        // The loop variable is captured by value because it changes while the threads start; the
        // rest are locals that outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ++failures;
                close(fd);
                return;
            }
            size_t batch = size_t(size) * size_t(depth);
            std::vector<char> out(batch), in(batch);
            for (size_t k = 0; k < batch; ++k) {
                // The alphabet is shifted by the connection's index, so connection 0 starts with a
                // and connection 1 with b, and bytes echoed to a neighbour fail the comparison.
                out[k] = char('a' + (k + size_t(i)) % 26);
            }
            uint64_t mine = 0;
            // The flag is looked at only between rounds, so a round under way is finished and
            // counted.
            while (!stop.load(std::memory_order_relaxed)) {
                if (!fullWrite(fd, out.data(), batch)) {
                    ++failures;
                    break;
                }
                size_t got = 0;
                while (got < batch) {
                    ssize_t r = read(fd, in.data() + got, batch - got);
                    if (r <= 0) {
                        ++failures;
                        close(fd);
                        // Returning here skips the addition to the total, unlike the breaks in
                        // this loop, which still add the rounds completed before the failure.
                        return;
                    }
                    got += size_t(r);
                }
                if (std::memcmp(in.data(), out.data(), batch) != 0) {
                    ++failures;
                    break;
                }
                mine += uint64_t(depth);
            }
            // Added once per thread, which keeps the shared counter out of the measured loop.
            messages += mine;
            close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("messages %llu seconds %.3f failures %d\n",
                static_cast<unsigned long long>(messages.load()), elapsed, failures.load());
    // Any failed connection makes the exit status 1, even though the totals are still printed.
    return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before either role, ahead of the engine's creation.
    qostl::qoMemoryInit(0, 8, false, false);
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
        return serve(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
    }
    if (argc >= 5 && std::strcmp(argv[1], "drive") == 0) {
        return drive(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]),
                     argc > 5 ? std::atoi(argv[5]) : 64, argc > 6 ? std::atoi(argv[6]) : 16);
    }
    std::fprintf(stderr,
                 "usage: net_echo serve PORT [WORKERS] | drive PORT SIZE SECONDS [CONN] [DEPTH]\n");
    return 2;
}
