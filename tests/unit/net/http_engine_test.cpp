// The HTTP request engine against the local Python server of
// tests/support/http_peer.py (plain and, with a throw-away certificate, TLS).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/stream.h"
#include "net/httpengine.h"
#include "unit/foundation/peer_tools.h"

namespace {

// A running http_peer.py; its standard input is held open until the end.
class HttpPeer {
public:
    HttpPeer(const peer::TempFolder& folder, const std::string& name, const std::string& extra) {
        std::string portFile = folder.file(name + ".port");
        // exec lets python3 take the place of the shell, so the process pclose waits for is the
        // server itself.
        std::string command = "exec python3 " + peer::quote(peer::supportScript("http_peer.py")) +
                              " --port-file " + peer::quote(portFile) + " " + extra + " >/dev/null";
        pipe_ = popen(command.c_str(), "w");
        // Looks for the port in the file for up to 200 rounds of 50 ms, about 10 seconds; port_
        // stays 0 when none came.
        for (int i = 0; pipe_ != nullptr && i < 200 && port_ == 0; ++i) {
            std::ifstream in(portFile);
            if (!(in >> port_)) {
                port_ = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~HttpPeer() {
        if (pipe_ != nullptr) {
            pclose(pipe_);
        }
    }
    int port() const { return port_; }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

// The servers and their folder are shared by the whole suite. They are static because
// SetUpTestSuite runs before there is a fixture object.
class HttpEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new peer::TempFolder();
        plain = new HttpPeer(*folder, "plain", "");
        std::string cert = folder->file("cert.pem");
        std::string key = folder->file("key.pem");
        peer::run(
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=wrong.example -days 1 "
            "-keyout " +
            peer::quote(key) + " -out " + peer::quote(cert));
        tls = new HttpPeer(*folder, "tls", "--tls " + peer::quote(cert) + " " + peer::quote(key));
    }
    static void TearDownTestSuite() {
        // pclose waits for the servers here, so they have ended before the folder with their files
        // goes.
        delete tls;
        delete plain;
        delete folder;
    }
    void SetUp() override { ASSERT_NE(plain->port(), 0) << "the HTTP peer did not start"; }

    static std::string base() { return "http://127.0.0.1:" + std::to_string(plain->port()); }

    // The whole body, read in pieces of the given size.
    static std::string readAll(net::HttpRequest& request, size_t piece = 4096) {
        std::string out;
        std::vector<char> buffer(piece);
        // The count bounds the loop at 1048576 reads. A negative result ends it just as 0 does,
        // and what came before is still returned.
        for (int i = 0; i < 1 << 20; ++i) {
            int64_t n = request.readData(buffer.data(), int64_t(buffer.size()));
            if (n <= 0) {
                break;
            }
            out.append(buffer.data(), size_t(n));
        }
        return out;
    }

    // The first 16 hex digits of the SHA-256 of the text, from Python.
    static std::string sha16(const std::string& text) {
        std::string out;
        // printf %s adds no newline, so the hash covers the text alone. The text is an argument of
        // a shell command and cannot hold a zero byte.
        peer::run("printf %s " + peer::quote(text) +
                      " | python3 -c 'import hashlib,sys; "
                      "print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest()[:16], end=\"\")'",
                  &out);
        return out;
    }

    static std::string firstLine(const std::string& text) {
        return text.substr(0, text.find('\n'));
    }

    static peer::TempFolder* folder;
    static HttpPeer* plain;
    static HttpPeer* tls;
};

peer::TempFolder* HttpEngine::folder = nullptr;
HttpPeer* HttpEngine::plain = nullptr;
HttpPeer* HttpEngine::tls = nullptr;

// Keys go by length first and then by character: b comes before aa, and p before q though q was
// put first. Space, #, control characters and 0x7F are escaped, while %, &, = and bytes from 0x80
// up pass unchanged. A field put twice keeps its last value, and with no field left there is no
// question mark.
TEST_F(HttpEngine, GetSendsFieldsAsQueryInKeyOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::string> removed;
        const char* requestLine;
    } const cases[] = {
        {{{"b", "2"}, {"aa", "1"}}, {}, "GET /echo?b=2&aa=1 HTTP/1.1"},
        {{{"q", "a b#c"}, {"p", "%41&x=y"}}, {}, "GET /echo?p=%41&x=y&q=a%20b%23c HTTP/1.1"},
        {{{"k", "\x01\x7f\xc3\xa9"}}, {}, "GET /echo?k=%01%7F\xc3\xa9 HTTP/1.1"},
        {{{"b", "2"}, {"aa", "1"}}, {"b", "aa"}, "GET /echo HTTP/1.1"},
        {{{"b", "1"}, {"b", "2"}}, {}, "GET /echo?b=2 HTTP/1.1"},
    };
    for (const Case& c : cases) {
        net::HttpRequest request;
        for (const auto& [name, value] : c.fields) {
            request.putField(name, value);
        }
        for (const std::string& name : c.removed) {
            EXPECT_TRUE(request.removeField(name));
        }
        ASSERT_TRUE(request.get(base() + "/echo", false));
        EXPECT_EQ(request.responseCode(), 200);
        EXPECT_EQ(firstLine(readAll(request)), c.requestLine);
    }
}

TEST_F(HttpEngine, HeadersUserAgentAndCookieReachTheServer) {
    net::HttpRequest request;
    request.putHeader("X-A: 22");
    request.putHeader("X-B: 1");
    request.putHeader("X-C: gone");
    request.removeHeader("X-C: gone");
    request.setUserAgent("tmv-test/1");
    request.setCookie("a=1; b=2");
    ASSERT_TRUE(request.get(base() + "/echo", false));
    std::string text = readAll(request);
    size_t b = text.find("\nX-B: 1\n");
    size_t a = text.find("\nX-A: 22\n");
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(a, std::string::npos) << text;
    // X-B was put second and still comes first: as with field keys the shorter entry leads, 6
    // characters against 7.
    EXPECT_LT(b, a);
    EXPECT_EQ(text.find("X-C"), std::string::npos);
    EXPECT_NE(text.find("\nUser-Agent: tmv-test/1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCookie: a=1; b=2\n"), std::string::npos) << text;
}

// get returns before the server has answered; responseCode and length then wait for the response,
// so no pause is needed between the calls.
TEST_F(HttpEngine, StatusAndLengthWaitForTheResponse) {
    {
        net::HttpRequest request;
        ASSERT_TRUE(request.get(base() + "/204", false));
        EXPECT_EQ(request.responseCode(), 204);
    }
    {
        net::HttpRequest request;
        ASSERT_TRUE(request.get(base() + "/chunked", false));
        // A chunked response announces no length, hence -1.
        EXPECT_EQ(request.length(), -1);
        EXPECT_EQ(request.responseCode(), 200);
        EXPECT_EQ(readAll(request, 1 << 16), "one,two,three");
        EXPECT_EQ(readAll(request), "");
    }
    {
        net::HttpRequest request;
        ASSERT_TRUE(request.get(base() + "/big?n=1000", false));
        EXPECT_EQ(request.length(), 1000);
    }
}

TEST_F(HttpEngine, ReadDataHandsOverOneChunkAtATime) {
    net::HttpRequest request;
    ASSERT_TRUE(request.get(base() + "/slow", false));
    char buffer[100];
    for (int i = 0; i < 3; ++i) {
        // The buffer has room for 100 bytes, yet each call returns with the 5 of one chunk instead
        // of waiting for more.
        ASSERT_EQ(request.readData(buffer, 100), 5) << i;
        EXPECT_EQ(std::string(buffer, 5), "slow!");
    }
    EXPECT_EQ(request.readData(buffer, 100), 0);
    EXPECT_EQ(request.readData(buffer, 100), 0);
}

TEST_F(HttpEngine, LargeBodyArrivesByteExact) {
    constexpr int64_t size = 64 << 20;
    net::HttpRequest request;
    ASSERT_TRUE(request.get(base() + "/big?n=" + std::to_string(size), false));
    ASSERT_EQ(request.length(), size);
    // 100000 is no multiple of the 16064-byte block, so the reads end at changing places in the
    // pattern, and at carries the position from one read to the next.
    std::vector<char> buffer(100000);
    int64_t at = 0;
    int64_t mismatches = 0;
    for (int i = 0; i < 1 << 22; ++i) {
        int64_t n = request.readData(buffer.data(), int64_t(buffer.size()));
        if (n <= 0) {
            break;
        }
        for (int64_t k = 0; k < n; ++k, ++at) {
            // The peer repeats a block of 251 * 64 bytes in which byte i is i*7 mod 251.
            int64_t inBlock = (at % (1 << 20)) % (251 * 64);
            // The pattern starts over at each MiB: byte 1048576 has inBlock 0 and value 0, while
            // without the inner remainder it would be 4416 and 39. Counting the mismatches gives
            // one failure at the end, not one for each byte.
            mismatches += uint8_t(buffer[size_t(k)]) != uint8_t((inBlock * 7) % 251);
        }
    }
    EXPECT_EQ(at, size);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(HttpEngine, ResetUnblocksAWaitingReaderAndEndsAHungTransfer) {
    {
        net::HttpRequest request;
        ASSERT_TRUE(request.get(base() + "/slow", false));
        char buffer[100];
        ASSERT_EQ(request.readData(buffer, 100), 5);
        int64_t second = -1;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            request.reset();
        });
        // Waits for the next chunk until the reset cancels the transfer.
        second = request.readData(buffer, 100);
        reader.join();
        // 5 is possible when the chunk came in before the reset.
        EXPECT_TRUE(second == 0 || second == 5);
        EXPECT_EQ(request.readData(buffer, 100), 0);
        // Idle again: a new request runs.
        ASSERT_TRUE(request.get(base() + "/204", false));
        EXPECT_EQ(request.responseCode(), 204);
    }
    {
        net::HttpRequest request;
        ASSERT_TRUE(request.get(base() + "/hang", false));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // After the reset there is no transfer to wait for, so responseCode gives 0 instead of
        // blocking on a server that stays silent.
        request.reset();
        EXPECT_EQ(request.responseCode(), 0);
    }
    {
        // Dropped while the server never answers.
        net::HttpRequest request;
        // Nothing is checked here: the test passes when the destructor stops the running transfer
        // and returns.
        ASSERT_TRUE(request.get(base() + "/hang", false));
    }
    {
        // Dropped in the middle of a POST whose body the server never reads.
        std::vector<char> big(8 << 20, 'p');
        // big and stream are declared before request and so destroyed after it, since the transfer
        // may read them until the destructor has stopped it. The false given to putPart leaves the
        // stream with the test.
        qostl::qoByteStream stream(big.data(), big.size(), true);
        net::HttpRequest request;
        ASSERT_TRUE(request.putPart("big", "big.bin", "application/octet-stream", &stream, false));
        ASSERT_TRUE(request.post(base() + "/hang", false));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The curl command sends the same request as the engine: request line and
// header lines as the echo server saw them.
TEST_F(HttpEngine, RequestMatchesTheCurlCommand) {
    if (!peer::haveTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    net::HttpRequest request;
    request.putField("b", "2");
    request.putField("aa", "1");
    request.putHeader("X-B: 1");
    request.setUserAgent("same-agent");
    request.setCookie("k=v");
    ASSERT_TRUE(request.get(base() + "/echo", false));
    std::string ours = readAll(request);
    std::string theirs;
    // The address lists b before aa, the order in which the engine sends its fields. The echoed
    // text is compared whole, so a header that one side adds, drops or moves fails the test.
    ASSERT_EQ(peer::run("curl -s -A same-agent -b k=v -H 'X-B: 1' " +
                            peer::quote(base() + "/echo?b=2&aa=1"),
                        &theirs),
              0);
    EXPECT_EQ(ours, theirs);
}

TEST_F(HttpEngine, PostSendsFieldsAndPartsAsMultipart) {
    std::string path = folder->file("upload.txt");
    ASSERT_TRUE(peer::writeFile(path, "file-bytes", 10));
    const char bytes[] = "byte-part";
    net::HttpRequest request;
    request.putField("plain", "one");
    request.putField("plain", "two");
    request.putField("zz", "last");
    std::u16string wide(path.begin(), path.end());
    auto* fileStream = new qostl::qoFileInputStream(wide.c_str());
    ASSERT_TRUE(fileStream->open());
    // The last argument gives the stream to the request, which frees it. The file name is cut to
    // what follows the last slash or backslash, here up.txt.
    EXPECT_TRUE(request.putPart("file", "C:\\dir\\up.txt", "text/x-test", fileStream, true));
    qostl::qoByteStream byteStream(bytes, 9, false);
    EXPECT_TRUE(request.putPart("data", "a/b/data.bin", "", &byteStream, false));
    EXPECT_FALSE(request.putPart("none", "x", "", nullptr, false));
    ASSERT_TRUE(request.post(base() + "/form", false));
    EXPECT_EQ(request.responseCode(), 200);
    // An answer line holds name, file name, content type, length and the start of the SHA-256.
    // Fields have - as file name; zz precedes plain because the shorter key goes first, and plain
    // has 3 bytes because "two" replaced "one".
    std::string text = readAll(request);
    // Fields, then parts, each in key order.
    EXPECT_EQ(text,
              "zz|-||4|3547cb112ac4489a\n"
              "plain|-||3|3fc4ccfe745870e2\n"
              "data|data.bin||9|5f2ec370e645d345\n"
              "file|up.txt|text/x-test|10|13015a3cf02c05da\n")
        << text;
}

// A stream part is read on the transfer thread, from where the stream stands;
// replacing a part that owns its stream closes and frees it (ASan sees a leak).
TEST_F(HttpEngine, StreamPartsAreSentFromTheirPosition) {
    struct CountingStream : qostl::qoByteStream {
        using qostl::qoByteStream::qoByteStream;
        int32_t read(void* destination, uint32_t count) override {
            reader = std::this_thread::get_id();
            return qostl::qoByteStream::read(destination, count);
        }
        std::thread::id reader;
    };
    CountingStream stream("0123456789", 10, false);
    // Leaves the stream at byte 3, so 7 of the 10 bytes remain to be sent.
    stream.seek(0, 3);
    net::HttpRequest request;
    auto* owned = new qostl::qoByteStream("old", 3, false);
    ASSERT_TRUE(request.putPart("s", "s.bin", "application/x-s", owned, true));
    ASSERT_TRUE(request.putPart("s", "s.bin", "application/x-s", &stream, false));
    ASSERT_TRUE(request.post(base() + "/form", false));
    std::string text = readAll(request);
    // sha256("3456789")
    EXPECT_EQ(text, "s|s.bin|application/x-s|7|" + sha16("3456789") + "\n") << text;
    EXPECT_NE(stream.reader, std::this_thread::get_id());
}

// A part whose stream gives out before the length it had when the post began
// cannot be sent as announced: the transfer fails instead of leaving the
// server waiting for the rest of the body.
TEST_F(HttpEngine, StreamEndingBeforeItsLengthFailsThePost) {
    struct ShortStream : qostl::qoistream {
        explicit ShortStream(std::string bytes) : content(std::move(bytes)) {}
        int32_t read(void* destination, uint32_t count) override {
            size_t n = std::min<size_t>(count, content.size() - at);
            std::memcpy(destination, content.data() + at, n);
            at += n;
            return int32_t(n);
        }
        int64_t position() override { return int64_t(at); }
        // Fixed at 100, so shorter content breaks the announced length.
        int64_t length() override { return 100; }
        std::string content;
        size_t at = 0;
    };
    struct Case {
        size_t bytes;
        // 0 stands for a transfer that failed without a response. With 99 of the 100 bytes the
        // post still fails; with exactly 100 the server answers 200.
        int32_t code;
    } const cases[] = {{0, 0}, {10, 0}, {99, 0}, {100, 200}};
    for (const Case& c : cases) {
        std::string content(c.bytes, 'x');
        ShortStream stream(content);
        net::HttpRequest request;
        ASSERT_TRUE(request.putPart("s", "s.bin", "", &stream, false));
        ASSERT_TRUE(request.post(base() + "/form", false));
        EXPECT_EQ(request.responseCode(), c.code) << c.bytes;
        std::string answer = c.code == 0 ? "" : "s|s.bin||100|" + sha16(content) + "\n";
        EXPECT_EQ(readAll(request), answer) << c.bytes;
    }
}

// The transfer thread reads the parts while a post runs: replacing or removing
// one then is refused and leaves the stream being read alone (ASan sees a use
// after free otherwise); fields and headers may change, since libcurl copied them.
TEST_F(HttpEngine, PartsStayWhileAPostRuns) {
    struct WatchedStream : qostl::qoByteStream {
        using qostl::qoByteStream::qoByteStream;
        int32_t read(void* destination, uint32_t count) override {
            int32_t n = qostl::qoByteStream::read(destination, count);
            taken += n;
            return n;
        }
        // Atomic because the transfer thread adds to it while the test polls it.
        std::atomic<int64_t> taken{0};
    };
    std::vector<char> bytes(32 << 20, 'b');
    auto* big = new WatchedStream(bytes.data(), bytes.size(), false);
    net::HttpRequest request;
    // The request owns big from here, so the test may read big->taken until the part is replaced
    // below, which frees it.
    ASSERT_TRUE(request.putPart("big", "big.bin", "application/octet-stream", big, true));
    request.putField("f", "1");
    // The server reads the body as it comes and never answers.
    ASSERT_TRUE(request.post(base() + "/hang", false));
    // Waits up to 20 seconds for the first read, so that the changes below meet a post whose
    // stream is in use.
    for (int i = 0; i < 2000 && big->taken == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(big->taken, 0);
    qostl::qoByteStream other("other", 5, false);
    EXPECT_FALSE(request.putPart("big", "other.bin", "", &other, false));
    EXPECT_FALSE(request.removePart("big"));
    EXPECT_TRUE(request.removeField("f"));
    // removeField takes out parts as well as fields, so it too has to refuse this name during the
    // post; after the reset the same call succeeds.
    EXPECT_FALSE(request.removeField("big"));
    request.putField("g", "2");
    // Lets the transfer thread go on reading, so a stream freed by the calls above would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    request.reset();
    // Idle again: parts change as before.
    EXPECT_TRUE(request.putPart("big", "other.bin", "", &other, false));
    // other is declared after request and destroyed before it, so the part that points to it is
    // taken out first.
    EXPECT_TRUE(request.removeField("big"));
}

TEST_F(HttpEngine, TlsChecksAndProtocols) {
    ASSERT_NE(tls->port(), 0);
    std::string url = "https://127.0.0.1:" + std::to_string(tls->port()) + "/echo";
    struct Case {
        std::string url;
        bool skipTlsChecks;
        int32_t code;
        bool body;
    } const cases[] = {
        {url, true, 200, true},
        {url, false, 0, false},
        {"file:///etc/hostname", true, 0, false},
        {"ftp://127.0.0.1/", true, 0, false},
        {"http://127.0.0.1:" + std::to_string(plain->port()) + "/a b", false, 0, false},
    };
    for (const Case& c : cases) {
        net::HttpRequest request;
        // get returns true even for an address that cannot work; the failure shows as code 0 and
        // an empty body. The same certificate is accepted with skipTlsChecks and refused without
        // it. The space in the last address is not escaped, unlike one in a field, and that
        // request fails.
        ASSERT_TRUE(request.get(c.url, c.skipTlsChecks)) << c.url;
        EXPECT_EQ(request.responseCode(), c.code) << c.url;
        EXPECT_EQ(!readAll(request).empty(), c.body) << c.url;
    }
}

TEST_F(HttpEngine, ProxyGetsTheAbsoluteFormWithCredentials) {
    net::HttpRequest request;
    std::string host = "127.0.0.1";
    // The plain server plays the proxy. Names under .invalid do not resolve, so the answer has to
    // come through the proxy, and the server sees the full address in the request line.
    request.setProxy(&host, uint16_t(plain->port()), 0, "user", "secret");
    ASSERT_TRUE(request.get("http://example.invalid/path?x", false));
    std::string text = readAll(request);
    EXPECT_EQ(firstLine(text), "GET http://example.invalid/path?x HTTP/1.1");
    // base64("user:secret")
    EXPECT_NE(text.find("\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\n"), std::string::npos)
        << text;
}

}  // namespace
