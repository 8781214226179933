/*
 * Runs a GET or POST on a detached thread and lets other threads read the answer as it arrives.
 * get and post build a new easy handle, set its options and call start, which marks the request
 * running and launches run. Inside run, libcurl calls onBody, which publishes each chunk for
 * readData and waits until it is used up; release then marks the end. All of this meets under
 * cond_: state_, the chunk fields, the status and cancelled_. Whoever changes one of them wakes
 * the waiters, and the handle, lists and parts may be freed only after state_ has left 1.
 */
#include "net/httpengine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/printf.h"

namespace net {

namespace {

// libcurl's global state is made once, at start-up, before any thread runs.
const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);

// The largest body chunk that libcurl hands over at once.
constexpr long CHUNK_BYTES = 256 * 1024;

// Rounds of yielding before a hand-off wait sleeps.
constexpr int SPIN_ROUNDS = 64;

// Creating easy handles is serialised for the whole process.
std::mutex handleLock;

// The header keeps libcurl's objects as void pointers, so they are cast back here.
CURL* easy(void* handle) {
    return static_cast<CURL*>(handle);
}

// Bytes that libcurl refuses in a URL, and '#', which would end the query.
bool needsEncoding(unsigned char byte) {
    return byte <= 0x20 || byte == 0x7F || byte == '#';
}

// A space, one byte, leaves as three: '%' and two hex digits. A '%' passes unchanged, so text that
// is percent-encoded already is not encoded twice.
void appendQueryText(std::string& out, const std::string& text) {
    for (unsigned char byte : text) {
        if (needsEncoding(byte)) {
            out += '%';
            out += qostl::upperHexDigit(byte >> 4);
            out += qostl::upperHexDigit(byte);
        } else {
            out += char(byte);
        }
    }
}

// Clearing the pointer makes a second call harmless. A stream the part does not own is only
// forgotten.
void freeOwnedStream(HttpPart& part) {
    if (part.ownsStream && part.stream != nullptr) {
        part.stream->close();
        delete part.stream;
    }
    part.stream = nullptr;
}

}  // namespace

HttpRequest::~HttpRequest() {
    reset();
}

void HttpRequest::setProxy(const std::string* host, uint16_t port, int32_t type,
                           const std::string& user, const std::string& password) {
    // Clearing the host is enough: setCommonOptions looks at the other proxy values only when
    // there is a host.
    if (host == nullptr) {
        proxyHost_.clear();
        return;
    }
    proxyHost_ = *host;
    proxyPort_ = port;
    proxyType_ = type;
    proxyUser_ = user;
    proxyPassword_ = password;
}

void HttpRequest::putField(const std::string& name, const std::string& value) {
    fields_[name] = value;
}

bool HttpRequest::putPart(const std::string& name, const std::string& fileName,
                          const std::string& contentType, qostl::qoistream* stream,
                          bool ownsStream) {
    // A running post reads its parts on the transfer thread: they stay as they are.
    if (stream == nullptr || running()) {
        return false;
    }
    HttpPart part;
    // "C:\a\b.txt" becomes "b.txt", and a name without a separator stays whole. The local
    // directory is thus not sent to the server.
    size_t cut = fileName.find_last_of("\\/");
    part.fileName = cut == std::string::npos ? fileName : fileName.substr(cut + 1);
    part.contentType = contentType;
    part.stream = stream;
    part.ownsStream = ownsStream;
    auto found = parts_.find(name);
    if (found != parts_.end()) {
        freeOwnedStream(found->second);
        found->second = part;
    } else {
        parts_.emplace(name, part);
    }
    return true;
}

bool HttpRequest::removeField(const std::string& name) {
    // The field goes first and its result is kept, then removePart is the left operand: it must
    // run even when a field was already removed.
    bool removed = fields_.erase(name) != 0;
    return removePart(name) || removed;
}

bool HttpRequest::removePart(const std::string& name) {
    auto found = parts_.find(name);
    if (found == parts_.end() || running()) {
        return false;
    }
    freeOwnedStream(found->second);
    parts_.erase(found);
    return true;
}

std::string HttpRequest::queryText() const {
    std::string text;
    for (const auto& [name, value] : fields_) {
        // The first field gets '?', later ones '&'. With key order by length, fields aa=2 and b=1
        // give "?b=1&aa=2".
        text += text.empty() ? '?' : '&';
        appendQueryText(text, name);
        text += '=';
        appendQueryText(text, value);
    }
    return text;
}

bool HttpRequest::running() {
    cond_.acquire();
    bool busy = state_ == 1;
    cond_.release();
    return busy;
}

bool HttpRequest::createHandle() {
    // Each request starts from a new handle, so no option of the last one, such as skipped TLS
    // checks, carries over. Cleanup is also when libcurl writes the cookie output file. The caller
    // must have checked that no transfer runs.
    if (handle_ != nullptr) {
        curl_easy_cleanup(easy(handle_));
        handle_ = nullptr;
    }
    if (globalInit != CURLE_OK) {
        return false;
    }
    std::lock_guard<std::mutex> hold(handleLock);
    handle_ = curl_easy_init();
    return handle_ != nullptr;
}

// Needs the handle from createHandle. libcurl keeps a pointer to the list and does not copy it, so
// headerList_ must live until the transfer has ended.
bool HttpRequest::buildHeaderList() {
    if (headerList_ != nullptr) {
        curl_slist_free_all(static_cast<curl_slist*>(headerList_));
        headerList_ = nullptr;
    }
    if (headers_.empty()) {
        return true;
    }
    curl_slist* list = nullptr;
    for (const std::string& line : headers_) {
        // A failed append returns null and leaves the old list as it was. Assigning the result
        // straight to list would lose the only pointer to it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return false;
        }
        list = grown;
    }
    headerList_ = list;
    return curl_easy_setopt(easy(handle_), CURLOPT_HTTPHEADER, list) == CURLE_OK;
}

bool HttpRequest::setCommonOptions(bool skipTlsChecks) {
    CURL* h = easy(handle_);
    // The chain stops at the first option that fails. The callbacks get this request as their
    // data, so it must outlive the transfer. NOSIGNAL matters because libcurl runs off the main
    // thread here, and signals belong to the whole process. A total timeout of 0 means no limit,
    // since a slow reader may hold the transfer for any time; a connect timeout of 0 leaves
    // libcurl's default.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
              // Only HTTP and HTTPS, also after a redirect: a URL from outside
              // input must not read local files or reach other protocols.
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpRequest::onBody) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              // Larger chunks mean fewer hand-offs between the two threads.
              curl_easy_setopt(h, CURLOPT_BUFFERSIZE, CHUNK_BYTES) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeout_)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L) == CURLE_OK &&
              // The progress callback lets a cancel reach a transfer that waits
              // inside libcurl for the server.
              curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpRequest::onProgress) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpRequest::onHeader) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, this) == CURLE_OK;
    // Both checks are on by default in a new handle, so they are touched only to turn them off:
    // first the certificate chain, then the host name.
    if (ok && skipTlsChecks) {
        ok = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
    }
    if (ok && !userAgent_.empty()) {
        ok = curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent_.c_str()) == CURLE_OK;
    }
    if (ok && !cookie_.empty()) {
        ok = curl_easy_setopt(h, CURLOPT_COOKIE, cookie_.c_str()) == CURLE_OK;
    }
    if (ok && !cookieInput_.empty()) {
        ok = curl_easy_setopt(h, CURLOPT_COOKIEFILE, cookieInput_.c_str()) == CURLE_OK;
    }
    if (ok && !cookieOutput_.empty()) {
        ok = curl_easy_setopt(h, CURLOPT_COOKIEJAR, cookieOutput_.c_str()) == CURLE_OK;
    }
    if (ok && !proxyHost_.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, proxyHost_.c_str());
        // Port 0 means none was given; libcurl then uses a port in the host text or its own
        // default.
        if (proxyPort_ != 0) {
            curl_easy_setopt(h, CURLOPT_PROXYPORT, long(proxyPort_));
        }
        if (!proxyUser_.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
        }
        if (!proxyPassword_.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
        }
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, long(proxyType_));
    }
    return ok;
}

bool HttpRequest::get(const std::string& url, bool skipTlsChecks) {
    if (running() || !createHandle()) {
        return false;
    }
    // A new easy handle does a GET unless told otherwise, so only the URL carries the fields.
    // Parts are not sent.
    url_ = url + queryText();
    if (!buildHeaderList() || !setCommonOptions(skipTlsChecks)) {
        return false;
    }
    return start();
}

bool HttpRequest::post(const std::string& url, bool skipTlsChecks) {
    if (running() || !createHandle()) {
        return false;
    }
    if (mime_ != nullptr) {
        curl_mime_free(static_cast<curl_mime*>(mime_));
    }
    curl_mime* mime = curl_mime_init(easy(handle_));
    // Stored before it is filled: if a later step fails, the next post or reset frees the
    // half-built form.
    mime_ = mime;
    if (mime == nullptr) {
        return false;
    }
    // libcurl copies these names and values, so fields_ may change once the form is built.
    for (const auto& [name, value] : fields_) {
        curl_mimepart* part = curl_mime_addpart(mime);
        if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
            curl_mime_data(part, value.data(), value.size()) != CURLE_OK) {
            return false;
        }
    }
    // The read callback gets the address of the map's own entry. Map entries do not move, but one
    // must not be removed or replaced during the transfer, which is why putPart and removePart
    // refuse then.
    for (auto& [name, upload] : parts_) {
        // A stream is sent from where it stands, up to its end.
        int64_t size = upload.stream->length() - upload.stream->position();
        // A stream of 1000 bytes standing at 200 announces 800. A negative difference counts as
        // empty, since a negative size would tell libcurl that the length is unknown.
        upload.size = size < 0 ? 0 : size;
        upload.readSoFar = 0;
        upload.ended = false;
        curl_mimepart* part = curl_mime_addpart(mime);
        if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
            curl_mime_type(part, upload.contentType.c_str()) != CURLE_OK ||
            curl_mime_filename(part, upload.fileName.c_str()) != CURLE_OK ||
            curl_mime_data_cb(part, upload.size, &HttpRequest::onPartRead, nullptr, nullptr,
                              &upload) != CURLE_OK) {
            return false;
        }
    }
    url_ = url;
    if (!buildHeaderList() || curl_easy_setopt(easy(handle_), CURLOPT_MIMEPOST, mime) != CURLE_OK ||
        !setCommonOptions(skipTlsChecks)) {
        return false;
    }
    return start();
}

bool HttpRequest::start() {
    cond_.acquire();
    if (state_ == 1) {
        cond_.release();
        return false;
    }
    // Set before the thread exists, so a reader that calls right after get or post waits instead
    // of taking the request for finished.
    state_ = 1;
    statusReported_ = false;
    cancelled_ = false;
    responseCode_ = 0;
    contentLength_ = -1;
    chunk_ = nullptr;
    chunkLength_ = 0;
    chunkOffset_ = 0;
    cond_.release();
    if (!qostl::startDetachedThread(this)) {
        // No thread will ever call release, so the running state is taken back here and anyone who
        // began waiting on it is woken.
        cond_.acquire();
        state_ = 0;
        cond_.wakeAll();
        cond_.release();
        return false;
    }
    return true;
}

// The caller holds cond_. It runs on the first body chunk, or from release when the answer had no
// body, and later calls change nothing. The length stays -1 when the server gave none.
void HttpRequest::reportStatusLocked() {
    if (statusReported_) {
        return;
    }
    long code = 0;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy(handle_), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
        curl_easy_getinfo(easy(handle_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
        statusReported_ = true;
        responseCode_ = int32_t(code);
        contentLength_ = length;
        cond_.wakeAll();
    }
}

// The data belongs to libcurl and is valid only until this returns. The callback therefore
// publishes the pointer and stays until readData has cleared it or a cancel arrives.
size_t HttpRequest::onBody(char* data, size_t size, size_t count, void* raw) {
    auto* self = static_cast<HttpRequest*>(raw);
    size_t total = size * count;
    self->cond_.acquire();
    self->reportStatusLocked();
    if (!self->cancelled_) {
        while (self->chunk_ != nullptr && !self->cancelled_) {
            self->cond_.wait();
        }
        if (!self->cancelled_ && total != 0) {
            self->chunk_ = data;
            self->chunkLength_ = total;
            self->chunkOffset_ = 0;
            self->cond_.wakeAll();
            // The lock must be given up in each round, or the reader could not take the chunk.
            // After SPIN_ROUNDS rounds the thread sleeps instead of using the processor.
            for (int round = 0; round < SPIN_ROUNDS && self->chunk_ != nullptr && !self->cancelled_;
                 ++round) {
                self->cond_.release();
                std::this_thread::yield();
                self->cond_.acquire();
            }
            while (self->chunk_ != nullptr && !self->cancelled_) {
                self->cond_.wait();
            }
        }
    }
    bool cancelled = self->cancelled_;
    // The pointer must be withdrawn under the lock before returning, as a reader would otherwise
    // copy from memory that libcurl uses again.
    if (cancelled) {
        self->chunk_ = nullptr;
        self->chunkLength_ = 0;
    }
    self->cond_.release();
    // A count other than the one offered makes libcurl end the transfer with a write error.
    return cancelled ? 0 : total;
}

// The lines are dropped, but their full size must be returned, or libcurl would abort.
size_t HttpRequest::onHeader(char*, size_t size, size_t count, void*) {
    return size * count;
}

int HttpRequest::onProgress(void* raw, int64_t, int64_t, int64_t, int64_t) {
    // Read without the lock, which is why cancelled_ is atomic. Any value but 0 aborts the
    // transfer.
    return static_cast<HttpRequest*>(raw)->cancelled_ ? 1 : 0;
}

size_t HttpRequest::onPartRead(char* buffer, size_t size, size_t count, void* raw) {
    auto* part = static_cast<HttpPart*>(raw);
    int64_t want = int64_t(size * count);
    // Never more than was announced: with size 800, 700 sent and room for 256, it asks for 100. At
    // 800 the next call returns 0, which ends the part.
    want = std::min(want, part->size - part->readSoFar);
    if (want <= 0 || part->ended) {
        return 0;
    }
    int32_t got = part->stream->read(buffer, uint32_t(std::min<int64_t>(want, INT32_MAX)));
    // The part's length went out in the request: a stream that ends before it
    // would leave the server waiting for the rest, so the transfer fails.
    if (got <= 0 || got > want) {
        part->ended = true;
        return CURL_READFUNC_ABORT;
    }
    part->readSoFar += got;
    return size_t(got);
}

void HttpRequest::run() {
    // Blocks for the whole transfer, and the callbacks run inside it on this thread. The lock must
    // not be held here, because onBody takes it.
    result_ = int32_t(curl_easy_perform(easy(handle_)));
}

void HttpRequest::release() {
    cond_.acquire();
    state_ = 2;
    // This must come before the lock is let go: once state_ is 2, a waiting reset may free the
    // handle that the status is read from.
    if (!cancelled_) {
        reportStatusLocked();
    }
    chunk_ = nullptr;
    chunkLength_ = 0;
    cond_.wakeAll();
    cond_.release();
}

void HttpRequest::cancel() {
    // Ends the job as release does, so threads waiting for state_ to leave 1 wake on this path
    // too.
    release();
}

int32_t HttpRequest::responseCode() {
    cond_.acquire();
    // Also ends when the transfer finishes or is cancelled without a status; the code is then
    // still the 0 that start set.
    while (state_ == 1 && !statusReported_ && !cancelled_) {
        cond_.wait();
    }
    int32_t code = responseCode_;
    cond_.release();
    return code;
}

int64_t HttpRequest::length() {
    cond_.acquire();
    while (state_ == 1 && !statusReported_ && !cancelled_) {
        cond_.wait();
    }
    int64_t length = contentLength_ < 0 ? -1 : contentLength_;
    cond_.release();
    return length;
}

int64_t HttpRequest::available(bool wait) {
    cond_.acquire();
    // Without wait, 0 may only mean that no chunk is there yet. With wait, it means that the
    // transfer has ended, was cancelled or is not running.
    while (wait && chunk_ == nullptr && state_ == 1 && !cancelled_) {
        cond_.wait();
    }
    int64_t left = chunk_ == nullptr ? 0 : int64_t(chunkLength_ - chunkOffset_);
    cond_.release();
    return left;
}

int64_t HttpRequest::readData(void* buffer, int64_t n) {
    cond_.acquire();
    // The next chunk usually follows at once: a few rounds of yielding before
    // sleeping save the two threads a wake-up each per chunk.
    for (int round = 0; round < SPIN_ROUNDS && chunk_ == nullptr && state_ == 1 && !cancelled_;
         ++round) {
        cond_.release();
        std::this_thread::yield();
        cond_.acquire();
    }
    while (chunk_ == nullptr && state_ == 1 && !cancelled_) {
        cond_.wait();
    }
    if (cancelled_ || chunk_ == nullptr || n <= 0) {
        cond_.release();
        return 0;
    }
    // One call never crosses a chunk. With 1000 bytes pending and n of 600, the calls return 600
    // and then 400, so a short count does not mean the end of the body.
    uint64_t m = std::min<uint64_t>(uint64_t(n), chunkLength_ - chunkOffset_);
    // Copied under the lock: a cancel could otherwise let onBody return and the data go during the
    // copy.
    std::memcpy(buffer, chunk_ + chunkOffset_, m);
    chunkOffset_ += m;
    // Only a fully read chunk is cleared, and that is what lets onBody return and libcurl fetch
    // more.
    if (chunkOffset_ == chunkLength_) {
        chunk_ = nullptr;
        chunkLength_ = 0;
        chunkOffset_ = 0;
        cond_.wakeAll();
    }
    cond_.release();
    return int64_t(m);
}

void HttpRequest::cancelTransfer() {
    cond_.acquire();
    cancelled_ = true;
    cond_.wakeAll();
    // The thread is detached and cannot be joined, so state_ stands in for that. Calling this from
    // the transfer thread would wait for itself. The flag stays set until the next start.
    while (state_ == 1) {
        cond_.wait();
    }
    cond_.release();
}

void HttpRequest::freeParts() {
    for (auto& [name, part] : parts_) {
        freeOwnedStream(part);
    }
    parts_.clear();
}

void HttpRequest::reset() {
    // Must come first: until it returns, the transfer thread may use the handle, the form, the
    // header list and the streams freed below.
    cancelTransfer();
    connectTimeout_ = 0;
    fields_.clear();
    if (mime_ != nullptr) {
        curl_mime_free(static_cast<curl_mime*>(mime_));
        mime_ = nullptr;
    }
    // After the form, whose read callbacks point into these parts.
    freeParts();
    headers_.clear();
    if (headerList_ != nullptr) {
        curl_slist_free_all(static_cast<curl_slist*>(headerList_));
        headerList_ = nullptr;
    }
    if (handle_ != nullptr) {
        curl_easy_cleanup(easy(handle_));
        handle_ = nullptr;
    }
    proxyHost_.clear();
    proxyPort_ = 0;
    proxyUser_.clear();
    proxyPassword_.clear();
    proxyType_ = 0;
    responseCode_ = 0;
    contentLength_ = -1;
    state_ = 0;
}

}  // namespace net
