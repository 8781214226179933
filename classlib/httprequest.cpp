// The natives of /HttpRequest: the HTTP request engine bound to a script object.
// Each object keeps its peer in member "object": the engine and the upload
// streams made for byte and /Stream parts, which live until the finaliser (file
// streams belong to their parts).

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "classlib/pattern_support.h"
#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/stream.h"
#include "foundation/textconv.h"
#include "net/httpengine.h"
#include "net/scriptstream.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/value.h"

namespace classlib {

namespace {

// The class number under which httpPeer looks up the peer of an /HttpRequest object.
constexpr uint32_t HTTP_REQUEST_CLASS = 20;

// The peer owns the streams in uploads: the engine reads them, but only httpRequestFinalize
// deletes them. The struct is built in a block from qoAlloc, so it must be ended by an explicit
// destructor call and qoFree, never by delete.
struct HttpPeer {
    net::HttpRequest request;
    std::mutex uploadsLock;
    std::vector<qostl::qoistream*> uploads;
};

// Null when the object has no peer. Natives that take texts or data mostly raise for that, while
// the transfers and the state queries answer with a plain value.
HttpPeer* httpPeer(vm::Value* self) {
    return static_cast<HttpPeer*>(peerOfClass(self, HTTP_REQUEST_CLASS, 0));
}

// The script's bytes through UTF-16 and back, as libcurl gets them: valid UTF-8
// stays as it is, invalid bytes become U+FFFD.
std::string textOf(const StringArg& text) {
    // The upper bound keeps the int32_t arithmetic below in range: the longest accepted text has
    // 536870911 bytes, and three times that is 1610612733, still below INT32_MAX. Longer text is
    // treated as empty, not cut.
    if (text.length() == 0 || text.length() > uint64_t(INT32_MAX / 4)) {
        return std::string();
    }
    int32_t length = int32_t(text.length());
    // One unit for each input byte is enough, since UTF-8 never needs more UTF-16 units than it
    // has bytes: a three-byte character gives one unit, a four-byte character two.
    std::u16string wide(size_t(length), u'\0');
    int32_t units = qostl::ansiToWide(text.data(), length, wide.data(), length);
    if (units <= 0) {
        return std::string();
    }
    // Three bytes for each unit is the most UTF-8 can need: a single unit takes at most three, and
    // a surrogate pair takes four for its two units.
    std::string out(size_t(units) * 3, '\0');
    int32_t bytes = qostl::wideToAnsi(wide.data(), units, out.data(), units * 3);
    // Cuts the buffer to the bytes really written, so no padding zeros are left in the result; a
    // failed conversion gives an empty string.
    out.resize(bytes > 0 ? size_t(bytes) : 0);
    return out;
}

// Raises /IllegalArgumentException with a plain C text. It returns normally to its caller, so each
// caller has to return right after it. The message is a qoString that must be destroyed by hand
// once the exception has been raised.
void raise(vm::Context* ctx, const char* text) {
    qostl::qoString message;
    message.initFromCString(text);
    exec::throwIllegalArgumentString(ctx, message);
    message.destroy();
}

// Makes the peer the owner of the stream. Call it only for a stream the engine has accepted, and
// only once for each, since the finaliser deletes every entry. The lock keeps two threads from
// appending at the same time.
void keepUpload(HttpPeer* peer, qostl::qoistream* stream) {
    std::lock_guard<std::mutex> hold(peer->uploadsLock);
    peer->uploads.push_back(stream);
}

// The setters' common form: a text into the engine, true.
template <typename Set>
void setText(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result,
             Set set) {
    HttpPeer* peer = httpPeer(self);
    StringArg text(argumentAt(args, argc, 0));
    // Only a null text raises. An empty string is a valid value and reaches the engine as empty
    // text.
    if (peer == nullptr || !text.present()) {
        raise(ctx, "args is nilptr");
        return;
    }
    set(peer->request, textOf(text));
    result->setBool(true);
}

// The arguments every part native shares: name, file name, optional content type.
struct PartArgs {
    StringArg name;
    StringArg fileName;
    StringArg contentType;
    // Reads slots 0 to 2; the native's own data follows in slot 3. The callers insist on name and
    // file name but do not test the content type.
    PartArgs(vm::Value* args, int32_t argc)
        : name(argumentAt(args, argc, 0)),
          fileName(argumentAt(args, argc, 1)),
          contentType(argumentAt(args, argc, 2)) {}
};

// Hands a stream the peer keeps to the engine; frees it when it is refused.
void putKeptPart(HttpPeer* peer, PartArgs& part, qostl::qoistream* stream, vm::Value* result) {
    // The final false tells the engine that the part does not own the stream. A refused stream has
    // not entered uploads yet, so deleting it here cannot clash with the finaliser.
    if (!peer->request.putPart(textOf(part.name), textOf(part.fileName), textOf(part.contentType),
                               stream, false)) {
        delete stream;
        result->setBool(false);
        return;
    }
    keepUpload(peer, stream);
    result->setBool(true);
}

// Shared body of get and post: slot 0 is the URL, slot 1 the connect timeout, slot 2 the switch
// that skips the TLS checks. A missing URL raises, while a missing peer or a failed transfer gives
// false.
void transfer(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result,
              bool post) {
    StringArg url(argumentAt(args, argc, 0));
    if (!url.present()) {
        raise(ctx, "url is nilptr");
        return;
    }
    HttpPeer* peer = httpPeer(self);
    if (peer == nullptr) {
        result->setBool(false);
        return;
    }
    // Starts as false, so the TLS checks stay on unless the argument sets the switch to true.
    bool skipTlsChecks = false;
    argumentAt(args, argc, 2)->getBool(skipTlsChecks);
    // The timeout has to be in the engine before get or post starts the transfer below.
    peer->request.setConnectTimeout(intArg(*argumentAt(args, argc, 1)));
    std::string target = textOf(url);
    result->setBool(post ? peer->request.post(target, skipTlsChecks)
                         : peer->request.get(target, skipTlsChecks));
}

}  // namespace

void httpRequestConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                          vm::Value* result) {
    // An object that already has a peer keeps it, with its fields and uploads, so a repeated call
    // neither leaks nor resets the engine. Either way the object itself becomes the result.
    if (httpPeer(self) == nullptr) {
        void* block = qostl::qoAlloc(sizeof(HttpPeer));
        if (block == nullptr) {
            exec::throwOutOfMemory(ctx);
            return;
        }
        // Constructs the peer in place in the allocated block; httpRequestFinalize undoes the two
        // steps in reverse order.
        setPeer(self, new (block) HttpPeer());
    }
    result->assign(*self);
}

void httpRequestGet(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    transfer(ctx, self, args, argc, result, false);
}

void httpRequestPost(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                     vm::Value* result) {
    transfer(ctx, self, args, argc, result, true);
}

void httpRequestSetProxy(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    StringArg host(argumentAt(args, argc, 0));
    StringArg user(argumentAt(args, argc, 3));
    StringArg password(argumentAt(args, argc, 4));
    if (!host.present()) {
        raise(ctx, "host is nilptr");
        return;
    }
    // A user without a password is accepted, but a password without a user is refused.
    if (password.present() && !user.present()) {
        raise(ctx, "invalid args");
        return;
    }
    HttpPeer* peer = httpPeer(self);
    if (peer != nullptr) {
        std::string hostText = textOf(host);
        peer->request.setProxy(&hostText, uint16_t(intArg(*argumentAt(args, argc, 1))),
                               intArg(*argumentAt(args, argc, 2)), textOf(user), textOf(password));
    }
    result->setBool(true);
}

// Opens the file itself and passes the open stream to the engine. Missing arguments raise, while
// an unusable path, a file that does not open or a refused part gives false.
void httpRequestPutFieldFile(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    PartArgs part(args, argc);
    StringArg path(argumentAt(args, argc, 3));
    if (peer == nullptr || !part.name.present() || !part.fileName.present() || !path.present()) {
        raise(ctx, "args is invalid");
        return;
    }
    std::string pathText = textOf(path);
    if (!isPathText(path) || pathText.empty()) {
        result->setBool(false);
        return;
    }
    // The first call has no buffer and only asks for the size, with -1 marking the text as
    // zero-terminated. The second call fills a buffer of that size. The fallback size of 1 keeps
    // the string valid when the first call fails, which the next test then reports as false.
    int32_t units = qostl::ansiToWide(pathText.c_str(), -1, nullptr, 0);
    std::u16string wide(size_t(units > 0 ? units : 1), u'\0');
    if (units <= 0 || qostl::ansiToWide(pathText.c_str(), -1, wide.data(), units) <= 0) {
        result->setBool(false);
        return;
    }
    auto* stream = new qostl::qoFileInputStream(wide.c_str());
    if (stream == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    // The file is opened before the engine hears of it, so one that cannot be opened adds no part
    // to the request.
    if (!stream->open()) {
        delete stream;
        result->setBool(false);
        return;
    }
    // The final true makes the part the owner of the stream, so it must not go through keepUpload
    // as well, or it would be deleted twice. Ownership passes only on success; after a refusal the
    // stream is closed and deleted here.
    if (!peer->request.putPart(textOf(part.name), textOf(part.fileName), textOf(part.contentType),
                               stream, true)) {
        stream->close();
        delete stream;
        result->setBool(false);
        return;
    }
    result->setBool(true);
}

void httpRequestPutFieldBytes(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                              vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    PartArgs part(args, argc);
    ByteArrayArg data(*argumentAt(args, argc, 3));
    if (peer == nullptr || !part.name.present() || !part.fileName.present() ||
        data.array() == nullptr) {
        raise(ctx, "args is invalid");
        return;
    }
    // The stream covers the array's whole length; this native takes no offset or length. If the
    // part is accepted, the peer keeps the stream object until the finaliser.
    auto* stream = new qostl::qoByteStream(data.bytes(), data.array()->length(), false);
    if (stream == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    putKeptPart(peer, part, stream, result);
}

// A plain text field: no stream is made, so nothing enters uploads. Name and value must be
// present, but either may be an empty string.
void httpRequestPutField(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    StringArg name(argumentAt(args, argc, 0));
    StringArg value(argumentAt(args, argc, 1));
    if (peer == nullptr || !name.present() || !value.present()) {
        raise(ctx, "args is invalid");
        return;
    }
    peer->request.putField(textOf(name), textOf(value));
    result->setBool(true);
}

void httpRequestPutFieldStream(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                               vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    PartArgs part(args, argc);
    vm::Value* cell = argumentAt(args, argc, 3);
    // Here the cell is only required not to be null; whether the value can serve as a stream is
    // left to bind below.
    if (peer == nullptr || !part.name.present() || !part.fileName.present() || cell->isNull()) {
        raise(ctx, "args is invalid");
        return;
    }
    auto* stream = new net::InternalStream();
    if (stream == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    // Binding comes before the engine sees the stream, so a value that cannot be bound adds no
    // part. The unbound stream is not yet owned by anyone else and is freed before the exception
    // is raised.
    if (!stream->bind(*cell, ctx)) {
        delete stream;
        raise(ctx, "args is invalid");
        return;
    }
    putKeptPart(peer, part, stream, result);
}

void httpRequestRemoveField(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                            vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    StringArg name(argumentAt(args, argc, 0));
    if (peer == nullptr || !name.present()) {
        raise(ctx, "args is invalid");
        return;
    }
    // The engine's answer is the result. A stream made for a removed byte or /Stream part stays in
    // uploads, so its memory is released only by the finaliser.
    result->setBool(peer->request.removeField(textOf(name)));
}

void httpRequestSetCookie(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    // The lambda is the only thing that differs between the setters from here to
    // httpRequestRemoveHeader: setText checks the peer and the text, converts the text and sets
    // the result.
    setText(ctx, self, args, argc, result,
            [](net::HttpRequest& r, const std::string& t) { r.setCookie(t); });
}

void httpRequestSetCookieInputFile(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                                   vm::Value* result) {
    setText(ctx, self, args, argc, result,
            [](net::HttpRequest& r, const std::string& t) { r.setCookieInputFile(t); });
}

void httpRequestSetCookieOutputFile(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                    int32_t argc, vm::Value* result) {
    setText(ctx, self, args, argc, result,
            [](net::HttpRequest& r, const std::string& t) { r.setCookieOutputFile(t); });
}

void httpRequestSetUserAgent(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    setText(ctx, self, args, argc, result,
            [](net::HttpRequest& r, const std::string& t) { r.setUserAgent(t); });
}

void httpRequestPutHeader(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    setText(ctx, self, args, argc, result,
            [](net::HttpRequest& r, const std::string& t) { r.putHeader(t); });
}

void httpRequestRemoveHeader(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    // The result is true whenever the arguments are valid; it does not tell whether the engine had
    // such a header.
    setText(ctx, self, args, argc, result,
            [](net::HttpRequest& r, const std::string& t) { r.removeHeader(t); });
}

void httpRequestGetResponseCode(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                                vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    result->setInt(peer == nullptr ? 0 : peer->request.responseCode());
}

void httpRequestAvailable(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    // Without a true argument the engine is asked not to wait.
    bool wait = false;
    argumentAt(args, argc, 0)->getBool(wait);
    result->setLong(peer == nullptr ? 0 : peer->request.available(wait));
}

void httpRequestGetLength(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    // Without a peer the length is -1, whereas httpRequestAvailable and httpRequestGetResponseCode
    // give 0.
    result->setLong(peer == nullptr ? -1 : peer->request.length());
}

void httpRequestReadData(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    ByteArrayArg buffer(*argumentAt(args, argc, 0));
    if (peer == nullptr || buffer.array() == nullptr) {
        raise(ctx, "args is nilptr");
        return;
    }
    int64_t n = int64_t(buffer.array()->length());
    int64_t offset = intArg(*argumentAt(args, argc, 1));
    int64_t length = intArg(*argumentAt(args, argc, 2));
    // The offset must name an existing byte, so an empty array is refused even for a read of
    // length 0.
    if (offset < 0 || offset >= n) {
        exec::throwIndexOutOfBounds(ctx, buffer.array(), offset);
        return;
    }
    // The range may end exactly at the array's end: with 100 bytes and offset 90, length 10 passes
    // and length 11 raises. The exception names both offset and length, unlike the datagram
    // natives, which name one number.
    if (length < 0 || length > n || offset + length > n) {
        exec::throwIndexOutOfBoundsRange(ctx, buffer.array(), offset, length);
        return;
    }
    result->setLong(peer->request.readData(buffer.bytes() + offset, length));
}

void httpRequestReset(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    HttpPeer* peer = httpPeer(self);
    if (peer != nullptr) {
        // Only the engine is reset. The streams in uploads stay alive, so an object that is reused
        // many times gathers them until it is finalised.
        peer->request.reset();
    }
    result->setBool(true);
}

// Ends the peer in a fixed order: stop the engine, delete the kept streams, clear the member, then
// destroy and free the peer. A second call finds no peer and returns at once.
void httpRequestFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    HttpPeer* peer = httpPeer(self);
    if (peer == nullptr) {
        return;
    }
    // The transfer ends before the streams a running post may still read go.
    peer->request.reset();
    for (qostl::qoistream* stream : peer->uploads) {
        delete stream;
    }
    peer->uploads.clear();
    // Cleared before the memory goes, so the object never names a freed peer.
    setPeer(self, nullptr);
    // The destructor call and qoFree match the in-place construction in httpRequestConstruct. It
    // also destroys the engine, after the streams it was lent are gone, which is why the reset
    // above has to come first.
    peer->~HttpPeer();
    qostl::qoFree(peer);
}

}  // namespace classlib
