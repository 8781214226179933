#pragma once
// One HTTP or HTTPS request at a time through libcurl's easy interface. The
// transfer runs on a detached thread of its own and hands the response body to
// the reading thread chunk by chunk, without buffering it: the transfer thread
// waits until the reader has taken each chunk, so memory stays at one libcurl
// chunk. Settings are changed only while no transfer runs.
//
// Texts are bytes as libcurl takes them (UTF-8). Fields, parts and header lines
// are kept in key order: shorter first, equal lengths by bytes.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "foundation/locks.h"
#include "foundation/stream.h"
#include "foundation/threadpool.h"

namespace net {

struct HttpKeyOrder {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

// One upload part: a stream, its file name and content type. A part that owns
// its stream closes and frees it when the part goes.
struct HttpPart {
    qostl::qoistream* stream = nullptr;
    std::string fileName;
    std::string contentType;
    bool ownsStream = false;
    int64_t size = 0;
    int64_t readSoFar = 0;
    bool ended = false;
};

class HttpRequest final : public qostl::qoIThreadContext {
public:
    HttpRequest() = default;
    // Resets the request, which waits for a running transfer to end.
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // A null host clears the proxy.
    void setProxy(const std::string* host, uint16_t port, int32_t type, const std::string& user,
                  const std::string& password);
    void setUserAgent(const std::string& text) { userAgent_ = text; }
    void setCookie(const std::string& text) { cookie_ = text; }
    void setCookieInputFile(const std::string& text) { cookieInput_ = text; }
    void setCookieOutputFile(const std::string& text) { cookieOutput_ = text; }
    void setConnectTimeout(int32_t millis) { connectTimeout_ = millis < 0 ? 0 : millis; }

    // Inserts or replaces the field.
    void putField(const std::string& name, const std::string& value);
    // Inserts or replaces the part of that name; its file name is what follows the
    // last '\' or '/' of fileName. False, with nothing kept (the caller keeps the
    // stream), for a null stream or while a transfer runs, whose thread reads the
    // parts. A replaced part that owned its stream closes and frees it.
    bool putPart(const std::string& name, const std::string& fileName,
                 const std::string& contentType, qostl::qoistream* stream, bool ownsStream);
    // Removes the field and the part of that name; true when either was removed.
    // While a transfer runs the parts stay.
    bool removeField(const std::string& name);
    bool removePart(const std::string& name);
    void putHeader(const std::string& line) { headers_.insert(line); }
    void removeHeader(const std::string& line) { headers_.erase(line); }

    // Start the transfer; false when one is running, the handle cannot be made or
    // an option cannot be set. Without skipTlsChecks libcurl checks the server's
    // certificate and host name.
    bool get(const std::string& url, bool skipTlsChecks);
    bool post(const std::string& url, bool skipTlsChecks);

    // Wait for the status (or the end of the transfer) while one runs.
    int32_t responseCode();
    // The content length; -1 when unknown.
    int64_t length();
    // The bytes of the pending chunk not yet read; with wait, first waits for one.
    int64_t available(bool wait);
    // Up to n bytes of the pending chunk, waiting for one; 0 at the end of the body
    // or after cancellation.
    int64_t readData(void* buffer, int64_t n);
    // Cancels a running transfer, waits for it to end, and clears the request for
    // the next one (user agent and cookie settings stay).
    void reset();

    // The URL of the last get with its query, for tests.
    const std::string& url() const { return url_; }
    // Field text as a GET sends it: "?name=value&..." in key order, the bytes
    // that cannot stand in a URL and '#' percent-encoded; empty without fields.
    std::string queryText() const;

    // Job operations, on the transfer thread.
    void run() override;
    void release() override;
    void cancel() override;

private:
    bool running();
    bool createHandle();
    bool setCommonOptions(bool skipTlsChecks);
    bool buildHeaderList();
    bool start();
    void reportStatusLocked();
    void cancelTransfer();
    void freeParts();

    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, int64_t, int64_t, int64_t, int64_t);
    static size_t onPartRead(char* buffer, size_t size, size_t count, void* part);

    std::string proxyHost_;
    uint16_t proxyPort_ = 0;
    std::string proxyUser_;
    std::string proxyPassword_;
    int32_t proxyType_ = 0;
    std::string userAgent_;
    std::string cookie_;
    std::string cookieInput_;
    std::string cookieOutput_;
    std::string url_;

    std::map<std::string, std::string, HttpKeyOrder> fields_;
    std::map<std::string, HttpPart, HttpKeyOrder> parts_;
    std::set<std::string, HttpKeyOrder> headers_;

    int32_t responseCode_ = 0;
    int64_t contentLength_ = -1;
    int32_t result_ = 0;

    // The pending body chunk.
    const char* chunk_ = nullptr;
    uint64_t chunkLength_ = 0;
    uint64_t chunkOffset_ = 0;

    void* handle_ = nullptr;
    void* headerList_ = nullptr;
    void* mime_ = nullptr;

    qostl::qoSrwCondition cond_;
    int32_t state_ = 0;  // 0 idle, 1 running, 2 finished
    std::atomic<bool> cancelled_{false};
    bool statusReported_ = false;
    int32_t connectTimeout_ = 0;
};

}  // namespace net
