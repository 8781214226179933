// The natives of /ZipArchive, /ZipEntry and /ZipFile: the foundation's zip engine
// bound to script objects, reading and writing through script /Stream objects.
//
// An archive's entries and readers point into it, so each keeps the archive
// object alive (entries through their holder's owner, readers through a Value of
// their own) and is checked against the archive before every use: the archive's
// epoch changes when close frees its records, and finish removes its peer. A
// stale entry raises, a stale reader reads -6. Natives that call into the script
// Stream mark the peers busy, so a Stream method that closes the archive or the
// reader meanwhile leaves them alone instead of freeing what is in use.

#include <cstdint>
#include <cstring>
#include <new>

#include "classlib/pattern_support.h"
#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/zip.h"
#include "net/scriptstream.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/value.h"

namespace classlib {

namespace {

constexpr uint32_t ZIP_ARCHIVE_CLASS = 48;
constexpr uint32_t ZIP_FILE_CLASS = 49;
constexpr uint32_t ZIP_ENTRY_CLASS = 50;

constexpr char STALE_ENTRY[] = "zip entry is no longer valid: its archive was closed";

enum class ArchiveMode : uint8_t { UNBOUND, READING, WRITING };

struct ZipArchivePeer {
    qostl::qoZipArchive archive;
    net::InternalStream stream;
    ArchiveMode mode = ArchiveMode::UNBOUND;
    // Changes whenever close frees the entry records.
    uint64_t epoch = 1;
    int32_t busy = 0;
};

struct ZipFilePeer {
    qostl::ZipCodec codec;
    // The data source of a new entry.
    net::InternalStream stream;
    // The /ZipArchive whose Stream a reader reads through, and its epoch then.
    vm::Value archive;
    uint64_t epoch = 0;
    bool reader = false;
    int32_t busy = 0;
};

// The holder of a /ZipEntry: the record and the archive object, with the epoch
// of the archive when the entry was handed out.
struct ZipEntryPeer : net::NativeHandleHolder {
    uint64_t epoch = 0;
};

template <typename T>
T* newPeer() {
    void* block = qostl::qoAlloc(sizeof(T));
    return block == nullptr ? nullptr : new (block) T();
}

template <typename T>
void freePeer(T* peer) {
    peer->~T();
    qostl::qoFree(peer);
}

void freeFilePeer(ZipFilePeer* peer) {
    peer->codec.closeRead();
    peer->archive.clear();
    freePeer(peer);
}

// Marks a peer busy for a scope.
template <typename T>
class BusyHold {
public:
    explicit BusyHold(T* peer) : peer_(peer) { ++peer_->busy; }
    ~BusyHold() { --peer_->busy; }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

private:
    T* peer_;
};

ZipArchivePeer* archivePeer(vm::Value* self) {
    return static_cast<ZipArchivePeer*>(peerOfClass(self, ZIP_ARCHIVE_CLASS, 0));
}

ZipFilePeer* filePeer(vm::Value* self) {
    return static_cast<ZipFilePeer*>(peerOfClass(self, ZIP_FILE_CLASS, 0));
}

ZipEntryPeer* entryPeer(vm::Value* self) {
    return static_cast<ZipEntryPeer*>(peerOfClass(self, ZIP_ENTRY_CLASS, 0));
}

// The archive peer behind an entry or a reader, while it still holds the records
// they were made from; null once the archive was closed or finished.
ZipArchivePeer* liveArchive(vm::Value& archiveCell, uint64_t epoch) {
    ZipArchivePeer* peer = archivePeer(&archiveCell);
    return peer != nullptr && peer->epoch == epoch ? peer : nullptr;
}

// The record of a live entry; null after raising.
qostl::ZipRecord* entryRecord(vm::Context* ctx, ZipEntryPeer* entry) {
    if (entry == nullptr || liveArchive(entry->owner, entry->epoch) == nullptr) {
        exec::throwIllegalArgument(ctx, STALE_ENTRY);
        return nullptr;
    }
    return static_cast<qostl::ZipRecord*>(entry->native);
}

// A new instance of the class whose simple name is given, with the peer stored
// in its "object", into the result; false after raising.
bool resultObject(vm::Context* ctx, const char* simpleName, const void* peer, vm::Value* result) {
    char path[16] = "/";
    std::strncat(path, simpleName, sizeof path - 2);
    vm::Class* cls = builtinClass(ctx, path);
    if (cls == nullptr) {
        qostl::qoString text;
        text.initFromCString("can not found class ");
        text.appendCString(simpleName);
        exec::throwIllegalArgumentString(ctx, text);
        text.destroy();
        return false;
    }
    vm::Value instance;
    if (!newInstanceOf(ctx, cls, instance)) {
        instance.clear();
        exec::throwOutOfMemory(ctx);
        return false;
    }
    setPeer(&instance, peer);
    result->moveFrom(instance);
    return true;
}

// A new /ZipEntry over the record of the archive in self.
void entryResult(vm::Context* ctx, vm::Value* self, ZipArchivePeer* archive,
                 qostl::ZipRecord* record, vm::Value* result) {
    auto* entry = newPeer<ZipEntryPeer>();
    if (entry == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    entry->native = record;
    entry->owner.assign(*self);
    entry->epoch = archive->epoch;
    if (!resultObject(ctx, "ZipEntry", entry, result)) {
        entry->owner.clear();
        freePeer(entry);
    }
}

// Writes a String cell's bytes into a record string; a null text gives the
// empty one.
bool assignText(qostl::qoString& target, vm::Value* cell) {
    StringArg text(cell);
    return target.assignBytes(text.data(), text.length());
}

void stringResult(vm::Context* ctx, const qostl::qoString& text, vm::Value* result) {
    if (!result->setQoString(ctx, text)) {
        exec::throwOutOfMemory(ctx);
    }
}

// Close of the engine: a writer writes its central directory (a failure to do so
// is not reported), both free their records, and the entries handed out go stale.
void closeArchive(ZipArchivePeer* peer) {
    peer->archive.close();
    peer->epoch += 1;
    peer->mode = ArchiveMode::UNBOUND;
}

bool isNullArg(vm::Value* cell) {
    return cell == nullptr || cell->isNull();
}

// The peer of open and create and the Stream in their argument; null after
// raising when either is missing.
ZipArchivePeer* archiveAndStream(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                                 vm::Value*& stream) {
    ZipArchivePeer* peer = archivePeer(self);
    stream = argumentAt(args, argc, 0);
    if (peer == nullptr || isNullArg(stream)) {
        exec::throwIllegalArgument(ctx, "stream is nilptr");
        return nullptr;
    }
    return peer;
}

}  // namespace

// ---- /ZipArchive ----

void zipArchiveConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    if (archivePeer(self) == nullptr) {
        auto* peer = newPeer<ZipArchivePeer>();
        if (peer == nullptr) {
            exec::throwOutOfMemory(ctx);
            return;
        }
        setPeer(self, peer);
    }
    result->assign(*self);
}

void zipArchiveOpen(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    vm::Value* stream = nullptr;
    ZipArchivePeer* peer = archiveAndStream(ctx, self, args, argc, stream);
    if (peer == nullptr) {
        return;
    }
    // An archive already reading or writing keeps its records and its Stream.
    if (peer->mode != ArchiveMode::UNBOUND || peer->busy != 0) {
        result->setBool(false);
        return;
    }
    if (!peer->stream.bind(*stream, ctx)) {
        qostl::qoString text;
        text.initFromCString("not zip file");
        exec::throwIllegalArgumentString(ctx, text);
        text.destroy();
        return;
    }
    bool opened;
    {
        BusyHold<ZipArchivePeer> busy(peer);
        opened = peer->archive.open(&peer->stream);
    }
    if (opened) {
        peer->mode = ArchiveMode::READING;
    }
    result->setBool(opened);
}

void zipArchiveCreate(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    vm::Value* stream = nullptr;
    ZipArchivePeer* peer = archiveAndStream(ctx, self, args, argc, stream);
    if (peer == nullptr) {
        return;
    }
    if (peer->mode != ArchiveMode::UNBOUND || peer->busy != 0 || !peer->stream.bind(*stream, ctx)) {
        result->setBool(false);
        return;
    }
    peer->archive.beginWrite(&peer->stream);
    peer->mode = ArchiveMode::WRITING;
    result->setBool(true);
}

void zipArchiveGetEntriesCount(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                               vm::Value* result) {
    ZipArchivePeer* peer = archivePeer(self);
    result->setInt(peer == nullptr ? 0 : static_cast<int32_t>(peer->archive.entryCount()));
}

void zipArchiveGetEntry(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    ZipArchivePeer* peer = archivePeer(self);
    int64_t index = -1;
    argumentAt(args, argc, 0)->getLong(index);
    if (peer == nullptr || index < 0 || uint64_t(index) >= peer->archive.entryCount()) {
        result->clear();
        return;
    }
    entryResult(ctx, self, peer, peer->archive.entryAt(uint64_t(index)), result);
}

void zipArchiveFindEntry(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    if (!name.present()) {
        exec::throwIllegalArgument(ctx, "entry name is null");
        return;
    }
    ZipArchivePeer* peer = archivePeer(self);
    // The engine looks names up up to their first zero byte, so a name with one
    // inside would find another entry.
    qostl::ZipRecord* record = peer != nullptr && name.cLength() == name.length()
                                   ? peer->archive.findEntry(name.data())
                                   : nullptr;
    if (record == nullptr) {
        result->clear();
        return;
    }
    entryResult(ctx, self, peer, record, result);
}

void zipArchiveClose(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ZipArchivePeer* peer = archivePeer(self);
    if (peer != nullptr && peer->busy == 0) {
        closeArchive(peer);
    }
}

void zipArchiveFinish(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ZipArchivePeer* peer = archivePeer(self);
    if (peer == nullptr || peer->busy != 0) {
        return;
    }
    closeArchive(peer);
    setPeer(self, nullptr);
    freePeer(peer);
}

void zipArchiveCreateEntry(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                           vm::Value* result) {
    vm::Value* fileCell = argumentAt(args, argc, 0);
    if (isNullArg(fileCell)) {
        qostl::qoString text;
        text.initFromCString("file is nilptr");
        exec::throwIllegalArgumentString(ctx, text);
        text.destroy();
        return;
    }
    ZipFilePeer* file = filePeer(fileCell);
    if (file == nullptr) {
        exec::throwIllegalArgument(ctx, "file is nilptr");
        return;
    }
    ZipArchivePeer* peer = archivePeer(self);
    // Only a writing archive has a target, and only a described entry has data
    // of its own; a reader's record belongs to another archive.
    if (peer == nullptr || peer->mode != ArchiveMode::WRITING || peer->busy != 0 || file->reader ||
        file->busy != 0) {
        result->setBool(false);
        return;
    }
    // The source ZipFile is held by the argument for the whole call.
    bool written;
    {
        BusyHold<ZipArchivePeer> busyArchive(peer);
        BusyHold<ZipFilePeer> busyFile(file);
        written = peer->archive.writeEntry(file->codec);
    }
    result->setBool(written);
}

void zipArchiveSetComment(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value*) {
    ZipArchivePeer* peer = archivePeer(self);
    if (peer != nullptr && !assignText(peer->archive.comment, argumentAt(args, argc, 0))) {
        exec::throwOutOfMemory(ctx);
    }
}

void zipArchiveGetComment(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                          vm::Value* result) {
    ZipArchivePeer* peer = archivePeer(self);
    if (peer == nullptr) {
        result->clear();
        return;
    }
    stringResult(ctx, peer->archive.comment, result);
}

// Frees the peer without closing: an unfinished writer gets no central
// directory, and the records are freed with the engine archive.
void zipArchiveFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ZipArchivePeer* peer = archivePeer(self);
    if (peer != nullptr) {
        setPeer(self, nullptr);
        freePeer(peer);
    }
}

// ---- /ZipEntry ----

void zipEntryConstruct(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value*) {
    qostl::qoString text;
    text.initFromCString("this class can not instance");
    exec::throwIllegalArgumentString(ctx, text);
    text.destroy();
}

void zipEntryGetFile(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    ZipEntryPeer* entry = entryPeer(self);
    qostl::ZipRecord* record = entryRecord(ctx, entry);
    if (record == nullptr) {
        return;
    }
    ZipArchivePeer* archive = liveArchive(entry->owner, entry->epoch);
    if (archive->busy != 0) {
        exec::throwIllegalArgument(ctx, "FMT ERROR");
        return;
    }
    auto* file = newPeer<ZipFilePeer>();
    if (file == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    int32_t opened;
    {
        BusyHold<ZipArchivePeer> busy(archive);
        opened = record->openLocal(file->codec);
    }
    if (opened != 0) {
        freeFilePeer(file);
        qostl::qoString text;
        text.initFromCString("FMT ERROR");
        exec::throwIllegalArgumentString(ctx, text);
        text.destroy();
        return;
    }
    file->reader = true;
    file->archive.assign(entry->owner);
    file->epoch = entry->epoch;
    if (!resultObject(ctx, "ZipFile", file, result)) {
        freeFilePeer(file);
    }
}

void zipEntryIsDirectory(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    if (qostl::ZipRecord* record = entryRecord(ctx, entryPeer(self))) {
        result->setBool(qostl::ZipEntryRecord::isDirectory(*record));
    }
}

namespace {

void setEntryText(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  const char* nullText, bool isName) {
    ZipEntryPeer* entry = entryPeer(self);
    vm::Value* text = argumentAt(args, argc, 0);
    if (entry == nullptr || isNullArg(text)) {
        exec::throwIllegalArgument(ctx, nullText);
        return;
    }
    qostl::ZipRecord* record = entryRecord(ctx, entry);
    if (record == nullptr) {
        return;
    }
    // The archive's name index keeps the old name.
    if (!assignText(isName ? record->name : record->comment, text)) {
        exec::throwOutOfMemory(ctx);
    }
}

}  // namespace

void zipEntrySetComment(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value*) {
    setEntryText(ctx, self, args, argc, "comment is nilptr", false);
}

void zipEntrySetName(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value*) {
    setEntryText(ctx, self, args, argc, "name is nilptr", true);
}

void zipEntryGetComment(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    if (qostl::ZipRecord* record = entryRecord(ctx, entryPeer(self))) {
        stringResult(ctx, record->comment, result);
    }
}

void zipEntryGetName(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    if (qostl::ZipRecord* record = entryRecord(ctx, entryPeer(self))) {
        stringResult(ctx, record->name, result);
    }
}

void zipEntryFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ZipEntryPeer* entry = entryPeer(self);
    if (entry != nullptr) {
        setPeer(self, nullptr);
        entry->owner.clear();
        freePeer(entry);
    }
}

// ---- /ZipFile ----

void zipFileConstruct(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    vm::Value* source = argumentAt(args, argc, 1);
    bool directory = false;
    argumentAt(args, argc, 2)->getBool(directory);
    int64_t time = longArg(systemArg(args, argc, 3));
    auto raise = [ctx](const char* message) {
        qostl::qoString text;
        text.initFromCString(message);
        exec::throwIllegalArgumentString(ctx, text);
        text.destroy();
    };
    if (!name.present()) {
        raise("name is null");
        return;
    }
    if (!directory && (isNullArg(source) || source->typeCode() != vm::TYPE_OBJECT)) {
        raise("Stream is null");
        return;
    }
    ZipFilePeer* old = filePeer(self);
    if (old != nullptr && old->busy != 0) {
        result->assign(*self);
        return;
    }
    auto* file = newPeer<ZipFilePeer>();
    if (file == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    if ((!directory && !file->stream.bind(*source, ctx)) ||
        !file->codec.initLocal(name.data(), name.length(), directory ? nullptr : &file->stream,
                               directory, time)) {
        freeFilePeer(file);
        exec::throwOutOfMemory(ctx);
        return;
    }
    // A constructor run again replaces the description.
    setPeer(self, file);
    if (old != nullptr) {
        freeFilePeer(old);
    }
    result->assign(*self);
}

void zipFileOpen(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    ZipFilePeer* file = filePeer(self);
    ZipArchivePeer* archive =
        file != nullptr && file->reader ? liveArchive(file->archive, file->epoch) : nullptr;
    // A described entry has no archive data; a reader of a closed archive none left.
    if (archive == nullptr || archive->busy != 0 || file->busy != 0) {
        result->setBool(false);
        return;
    }
    bool opened;
    {
        BusyHold<ZipArchivePeer> busyArchive(archive);
        BusyHold<ZipFilePeer> busyFile(file);
        opened = file->codec.openRead();
    }
    result->setBool(opened);
}

void zipFileEof(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    ZipFilePeer* file = filePeer(self);
    result->setBool(file != nullptr && file->codec.atEnd());
}

void zipFileClose(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ZipFilePeer* file = filePeer(self);
    if (file != nullptr && file->busy == 0) {
        file->codec.closeRead();
    }
}

void zipFileRead(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                 vm::Value* result) {
    vm::Value& bufferCell = systemArg(args, argc, 0);
    ByteArrayArg buffer(bufferCell);
    if (buffer.array() == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    int64_t offset = intArg(systemArg(args, argc, 1));
    int64_t length = intArg(systemArg(args, argc, 2));
    if (!checkRange(ctx, buffer.array(), offset, length)) {
        return;
    }
    ZipFilePeer* file = filePeer(self);
    ZipArchivePeer* archive =
        file != nullptr && file->reader ? liveArchive(file->archive, file->epoch) : nullptr;
    if (archive == nullptr || archive->busy != 0 || file->busy != 0 || !file->codec.isOpen) {
        result->setInt(-6);
        return;
    }
    int32_t delivered;
    {
        BusyHold<ZipArchivePeer> busyArchive(archive);
        BusyHold<ZipFilePeer> busyFile(file);
        delivered = file->codec.read(buffer.bytes() + offset, static_cast<uint32_t>(length));
    }
    result->setInt(delivered);
}

// Ends an open reader's inflate state, frees its buffers and drops its Stream
// and archive references.
void zipFileFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ZipFilePeer* file = filePeer(self);
    if (file != nullptr) {
        setPeer(self, nullptr);
        freeFilePeer(file);
    }
}

}  // namespace classlib
