// The agent's inspection commands: frames and locals (18), heap statistics (19,
// 20), the watch list (23), the object query (27), class statistics (28),
// evaluation (29), and the log event (21).

#include <cstring>

#include "classlib/json.h"
#include "classlib/json_document.h"
#include "debugger/agent.h"
#include "debugger/render.h"
#include "exec/debuginfo.h"
#include "exec/interpreter.h"
#include "exec/monitor.h"
#include "exec/threads.h"
#include "foundation/clock.h"
#include "foundation/printf.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/instance.h"
#include "vm/membertable.h"
#include "vm/pools.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace debugger {

namespace {

// Per-thread flag, so marking one thread leaves onAgentTask() unchanged for the others.
// AgentTaskMark is what sets and restores it.
thread_local bool agentTaskThread = false;

// Enclosing instances followed by one member lookup at most.
constexpr int32_t MAX_OUTWARD_STEPS = 64;
// A reply longer than this cannot be framed.
constexpr uint64_t MAX_REPLY_BYTES = 0xFFFFFFFFu - 4096;

// Request keys of the wrong JSON type read as absent.
const classlib::JsonItem* requestMember(const classlib::JsonHandle* document, const char* key) {
    // get() is reached only when the root is a JSON object. A null document, a null node and a
    // root of another type all read as an absent key, so the typed readers below need a single
    // null test.
    if (document == nullptr || document->node == nullptr ||
        document->node->type != classlib::JSON_OBJECT) {
        return nullptr;
    }
    return document->get(key).node;
}

// Yields 0 both for an absent key and for an explicit 0, and callers lean on that: a request
// without "frame" means level 0, the innermost frame, and one without "delete" means the watch
// list is being replaced.
int32_t requestInt(const classlib::JsonHandle* document, const char* key) {
    const classlib::JsonItem* item = requestMember(document, key);
    return item != nullptr && item->type == classlib::JSON_NUMBER ? item->valueint : 0;
}

// The result points into the document's own item, so it may be used only while the document lives.
// Null stands for absent or not a string.
const char* requestString(const classlib::JsonHandle* document, const char* key) {
    const classlib::JsonItem* item = requestMember(document, key);
    return item != nullptr && item->type == classlib::JSON_STRING ? item->valuestring : nullptr;
}

// "offset" and "end": absent or unparsable, -1.
int64_t requestPosition(const classlib::JsonHandle* document, const char* key) {
    // Positions travel as text: "120" is parsed to 120, while the JSON number 120 is not a string
    // and so reads as -1.
    int64_t value = -1;
    if (!parseInteger64(requestString(document, key), value)) {
        return -1;
    }
    return value;
}

// Copies a request key into the reply under the same name. A key that is absent or not a string is
// left out of the reply altogether.
void echoString(classlib::pujson& reply, const classlib::JsonHandle* document, const char* key) {
    const char* text = requestString(document, key);
    if (text != nullptr) {
        reply.putString(key, text);
    }
}

// Tries once and never waits, so a context whose lock is held elsewhere makes the command report
// failure instead of stalling. Each success must be matched by executionLock.release() on every
// path out.
bool tryLockExecution(vm::Context* ctx) {
    return ctx->executionLock.lock.tryLockExclusive();
}

// The name is terminated, but the text carries its own length and need not be. Lengths are
// compared first, so memcmp stays within both.
bool sameName(const char* name, const char* text, uint64_t length) {
    return text != nullptr && std::strlen(name) == length && std::memcmp(name, text, length) == 0;
}

// Watch names in list order: shorter first, equal lengths by bytes.
bool watchBefore(const qostl::qoString& a, const qostl::qoString& b) {
    // Length decides before content, so "z" comes before "ab", and "ab" before "ac". Two empty
    // names are equal, and the zero-length test keeps memcmp away from their data, which may be
    // null.
    if (a.length != b.length) {
        return a.length < b.length;
    }
    return a.length != 0 && std::memcmp(a.data, b.data, a.length) < 0;
}

// Appends a hit with error 0, leaving type and value to renderField. If the entry object cannot be
// created, nothing is appended, yet callers still count the name as found.
void appendFound(classlib::pujsonArray& out, const char* name, vm::Value& cell,
                 ObjectIdTable* ids) {
    classlib::pujson entry;
    if (!entry.resetToObject()) {
        return;
    }
    entry.putString("name", name);
    entry.putInt("error", 0);
    renderField(entry, cell, ids);
    out.appendNode(entry);
}

// For a name that was recognised but whose cell cannot be read. The entry keeps error 0, unlike
// appendNotFound, which reports -2 for a name that no lookup knew.
void appendUnknown(classlib::pujson& entry) {
    entry.putString("type", "/");
    entry.putString("value", "unknow");
}

void appendNotFound(classlib::pujsonArray& out, const char* name) {
    classlib::pujson entry;
    if (entry.resetToObject()) {
        entry.putString("name", name);
        entry.putInt("error", -2);
        out.appendNode(entry);
    }
}

void putCount(classlib::pujson& reply, const char* key, uint64_t value) {
    reply.putLong(key, static_cast<int64_t>(value));
}

// Sends the number as a decimal string instead of a JSON number. The longest 64-bit value takes 20
// characters with its sign, so 32 bytes leave room for the terminator.
void putDecimalText(classlib::pujson& reply, const char* key, uint64_t value) {
    char digits[32];
    qostl::formatIntoBuffer(digits, sizeof digits, "%lld", static_cast<long long>(value));
    reply.putString(key, digits);
}

// Holds a thread found by id for the command.
struct ThreadHold {
    vm::Context* ctx;
    // An id outside the 32-bit range gives a null ctx; narrowing it first could turn it into the
    // id of a different thread. Users must test ctx for null.
    explicit ThreadHold(int64_t id)
        : ctx(id >= INT32_MIN && id <= INT32_MAX ? exec::findThread(static_cast<int32_t>(id))
                                                 : nullptr) {}
    ~ThreadHold() {
        if (ctx != nullptr) {
            vm::releaseRef(ctx);
        }
    }
    // The destructor drops one reference, so a copy would drop it a second time.
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;
};

}  // namespace

bool onAgentTask() {
    return agentTaskThread;
}

// Saves the earlier value instead of assuming false, so marks can nest: when an inner mark ends
// inside an outer one, the flag stays true until the outer one ends too.
AgentTaskMark::AgentTaskMark() : was_(agentTaskThread) {
    agentTaskThread = true;
}

AgentTaskMark::~AgentTaskMark() {
    agentTaskThread = was_;
}

void DebuggeeAgent::releaseHeldIds() {
    if (ids_.size() == 0) {
        return;
    }
    // Declared before the attach scope and therefore destroyed after it, so the thread counts as
    // an agent task for the whole time it is attached, including while it detaches.
    AgentTaskMark mark;
    if (machine_ != nullptr) {
        exec::ThreadAttachScope attach(machine_);
        ids_.clear();
    } else {
        ids_.clear();
    }
}

// --- Frames ---------------------------------------------------------------------------

bool DebuggeeAgent::frameAddress(vm::Context* ctx, int64_t level, uint64_t& offset) {
    // Level 0 is the instruction being executed; level n is the n-th entry from the top of the
    // call stack. With 3 calls, level 1 reads entry 2, level 3 reads entry 0, and level 4 is
    // refused. The sign is tested before the cast, since a negative level would become a huge
    // unsigned one.
    uint64_t calls = ctx->callStack.size;
    if (level < 0 || static_cast<uint64_t>(level) > calls || codeBase_ == nullptr) {
        return false;
    }
    const uint8_t* address =
        level == 0 ? exec::currentInstructionAddress(ctx)
                   : ctx->codeBase + *ctx->callStack.at(calls - static_cast<uint64_t>(level));
    // Stack entries are offsets from the context's code base, but debug records are looked up
    // relative to the agent's codeBase_, so the address is rebased here.
    offset = static_cast<uint64_t>(address - codeBase_);
    return true;
}

// Goes from frame to code offset, from there to the line record, and through its method key to the
// method record. Any step that fails gives an empty record, which tests false. Both callers hold
// the context's execution lock, since the call stack is read on the way.
exec::MethodDebugRecord DebuggeeAgent::methodRecordAt(vm::Context* ctx, int64_t level) {
    uint64_t offset = 0;
    if (debugInfo_ == nullptr || !frameAddress(ctx, level, offset)) {
        return exec::MethodDebugRecord();
    }
    exec::LineRecord line = debugInfo_->findLineRecord(offset);
    if (!line || !line.isInsideMethod()) {
        return exec::MethodDebugRecord();
    }
    return debugInfo_->findMethodRecord(line.methodKey());
}

// Replies with the frame's variables and, nested under "watch", the watch list evaluated for the
// same frame. The error stays -1 when the thread is not found, its lock is busy or the level has
// no method record, but the reply is still sent.
void DebuggeeAgent::frameCommand(uint32_t tag, const classlib::JsonHandle* document) {
    int64_t level = requestInt(document, "frame");
    ThreadHold thread(static_cast<int32_t>(tag));
    vm::Context* ctx = thread.ctx;
    int32_t error = -1;
    int32_t count = 0;
    classlib::pujson reply;
    classlib::pujsonArray stack;
    if (!reply.resetToObject() || !stack.resetToArray()) {
        return;
    }
    if (ctx != nullptr && tryLockExecution(ctx)) {
        exec::MethodDebugRecord record = methodRecordAt(ctx, level);
        if (record) {
            error = 0;
            // Counts the locals only, not "this", which is placed first in the array. A method
            // with 2 locals reports count 2 and sends 3 stack entries.
            count = static_cast<int32_t>(record.localCount());
            classlib::pujson self;
            if (self.resetToObject()) {
                self.putString("name", "this");
                renderField(self, ctx->thisValue, &ids_);
                stack.appendNode(self);
            }
            for (uint32_t i = 0; i < record.localCount(); ++i) {
                classlib::pujson entry;
                if (!entry.resetToObject()) {
                    break;
                }
                const char* name = record.localName(i);
                entry.putString("name", name != nullptr ? name : "");
                vm::Value* cell = ctx->frameLocal(i, static_cast<uint64_t>(level));
                if (cell != nullptr) {
                    renderField(entry, *cell, &ids_);
                } else {
                    // A local without a cell still gets an entry, so local i stays at position i +
                    // 1 of the array.
                    entry.putString("type", "/");
                    entry.putString("value", "");
                }
                stack.appendNode(entry);
            }
        }
        // Released before watchList runs, because watchRegister and watchLocal each try to take
        // this same lock themselves.
        ctx->executionLock.release();
    }
    reply.putInt("count", count);
    reply.insertNode("stack", stack);
    reply.putInt("error", error);
    classlib::pujson watch;
    classlib::pujsonArray results;
    if (watch.resetToObject() && results.resetToArray()) {
        watchList(ctx, level, results);
        watch.insertNode("watch", results);
        // Repeats the outcome of the frame lookup. Whether a single watch was found is told by the
        // error inside its own entry.
        watch.putInt("error", error);
        reply.insertNode("watch", watch);
    }
    sendDebugJson(18, tag, reply);
}

// --- Watch lookups ---------------------------------------------------------------------

bool DebuggeeAgent::watchMember(vm::Object* object, const char* name, classlib::pujsonArray& out,
                                int32_t depth) {
    // The depth limit ends the walk even if enclosing links form a loop. The first call passes 0,
    // so at most 65 objects are visited.
    if (object == nullptr || depth > MAX_OUTWARD_STEPS) {
        return false;
    }
    // An instance holds no tables that are searched here; the lookup continues in its nested
    // object, which must be a class to go on.
    if (object->kind() == vm::KIND_INSTANCE) {
        object = static_cast<vm::Instance*>(object)->nested();
        if (object == nullptr) {
            return false;
        }
    }
    if (object->kind() != vm::KIND_CLASS) {
        return false;
    }
    auto* cls = static_cast<vm::Class*>(object);
    bool found = false;
    auto search = [&](vm::MemberTable* table) {
        if (table == nullptr || table->names == nullptr) {
            return;
        }
        // Cells and names are separate arrays with separate lengths, so the index is kept below
        // both. The loop does not stop at a hit: every cell with this name is reported.
        for (uint64_t i = 0; i < table->cells.size && i < table->nameCount; ++i) {
            vm::Value* cell = table->cells.data[i];
            if (cell != nullptr && sameName(name, table->names[i].text, table->names[i].length)) {
                appendFound(out, name, *cell, &ids_);
                found = true;
            }
        }
    };
    if (cls->isInstanceObject()) {
        search(cls->fieldTable());
        search(cls->staticTable());
        vm::Object* parent = cls->parentLink();
        if (parent != nullptr && parent->kind() == vm::KIND_INSTANCE) {
            // The recursive call stands before "|| found", so the enclosing instance is searched
            // even after a hit here, and the earlier hit is not lost. One name can thus yield
            // several entries, nearest object first.
            found = watchMember(static_cast<vm::Instance*>(parent)->enclosing(), name, out,
                                depth + 1) ||
                    found;
        }
    } else {
        // A class that is not an instance object offers only its statics.
        search(cls->staticTable());
    }
    return found;
}

// Looks up the fixed register names first, then members of "this". A null context or a busy lock
// returns false, which callers treat as "not found here" and move on to the next lookup.
bool DebuggeeAgent::watchRegister(vm::Context* ctx, const char* name, classlib::pujsonArray& out) {
    if (ctx == nullptr || !tryLockExecution(ctx)) {
        return false;
    }
    static const char* const REGISTER_NAMES[] = {"eax", "ebx", "ecx", "edx", "exf"};
    bool found = false;
    bool named = false;
    for (int32_t r = 0; r < 5; ++r) {
        if (std::strcmp(name, REGISTER_NAMES[r]) == 0) {
            appendFound(out, name, ctx->registers[r], &ids_);
            found = named = true;
        }
    }
    if (!named && std::strcmp(name, "ef") == 0) {
        appendFound(out, name, ctx->pendingException, &ids_);
        found = named = true;
    }
    if (!named && std::strcmp(name, "cf") == 0) {
        vm::Value compare;
        // Only the low byte is shown, so a compare result of -1 appears as byte 255.
        compare.setByte(static_cast<uint8_t>(ctx->compareResult & 0xFF));
        appendFound(out, name, compare, &ids_);
        found = named = true;
    }
    vm::Value& self = ctx->thisValue;
    // objectPayload() is used below only if this holds, that is, for an object type with a
    // non-zero payload.
    bool hasThis = self.typeCode() == vm::TYPE_OBJECT && self.payload != 0;
    if (!named && std::strcmp(name, "this") == 0) {
        if (hasThis) {
            appendFound(out, name, self, &ids_);
            found = true;
        }
        // Set even when there is no object, so that "this" is never looked up as a member name.
        // The function then returns false and the caller's other lookups still run.
        named = true;
    }
    if (!named && hasThis && self.objectPayload()->kind() != vm::KIND_ARRAY) {
        found = watchMember(self.objectPayload(), name, out, 0);
    }
    ctx->executionLock.release();
    return found;
}

// Finds a local by name in the method at the given level. The first match wins, so of two locals
// sharing a name the one with the lower index is shown.
bool DebuggeeAgent::watchLocal(vm::Context* ctx, int64_t level, const char* name,
                               classlib::pujsonArray& out) {
    if (ctx == nullptr || !tryLockExecution(ctx)) {
        return false;
    }
    bool found = false;
    exec::MethodDebugRecord record = methodRecordAt(ctx, level);
    // An empty record tests false and skips the loop, so a frame without debug information simply
    // finds nothing.
    for (uint32_t i = 0; record && i < record.localCount(); ++i) {
        uint32_t length = 0;
        const char* local = record.localName(i, &length);
        if (!sameName(name, local, length)) {
            continue;
        }
        classlib::pujson entry;
        if (entry.resetToObject()) {
            vm::Value* cell = ctx->frameLocal(i, static_cast<uint64_t>(level));
            if (cell != nullptr) {
                renderField(entry, *cell, &ids_);
            } else {
                appendUnknown(entry);
            }
            entry.putString("name", name);
            entry.putInt("error", 0);
            out.appendNode(entry);
        }
        // True even if the entry could not be built or had no cell: the name belongs to a local,
        // and a global of the same name must not be shown in its place.
        found = true;
        break;
    }
    ctx->executionLock.release();
    return found;
}

// Walks the global name records one by one until a name matches. From then on the result is true
// whatever happens to the cell, which keeps callers from adding a not-found entry as well.
bool DebuggeeAgent::watchGlobal(vm::Context* ctx, const char* name, classlib::pujsonArray& out) {
    if (ctx == nullptr || debugInfo_ == nullptr) {
        return false;
    }
    const exec::DebugInfo::RecordMap& globals = debugInfo_->globalNameRecords();
    for (auto it = globals.begin(); it != globals.end(); ++it) {
        exec::GlobalNameRecord record(it.value());
        if (!sameName(name, record.name(), record.nameLength())) {
            continue;
        }
        uint64_t offset = record.codeOffset();
        classlib::pujson entry;
        if (!entry.resetToObject()) {
            return true;
        }
        entry.putString("name", name);
        entry.putInt("error", 0);
        // Only a whole, aligned cell inside the image is read.
        bool inside = codeBase_ != nullptr &&
                      codeLength_ >= static_cast<int32_t>(sizeof(vm::Value)) &&
                      offset <= static_cast<uint64_t>(codeLength_) - sizeof(vm::Value) &&
                      ((reinterpret_cast<uintptr_t>(codeBase_) + offset) & 7) == 0;
        // The length test comes before the subtraction, which would otherwise wrap for a tiny
        // image. If a cell took 16 bytes, an image of 100 bytes would allow offsets up to 84, and
        // with an aligned base the last one accepted would be 80.
        if (inside) {
            auto* cell = reinterpret_cast<vm::Value*>(const_cast<uint8_t*>(codeBase_) + offset);
            renderField(entry, *cell, &ids_);
        } else {
            appendUnknown(entry);
        }
        out.appendNode(entry);
        return true;
    }
    return false;
}

// Evaluates the watches in list order, holding watchLock_ throughout so the list cannot change
// under the loop. Execution locks are taken inside it, but only by trying, so this never waits for
// one while holding the list.
void DebuggeeAgent::watchList(vm::Context* ctx, int64_t level, classlib::pujsonArray& out) {
    watchLock_.acquire();
    for (uint64_t i = 0; i < watches_.size; ++i) {
        const char* name = watches_.data[i].data != nullptr ? watches_.data[i].data : "";
        // The order decides which meaning wins: register or member of "this", then local, then
        // global. A member "x" therefore hides a local "x" here, whereas evaluateCommand asks for
        // locals first.
        if (!watchRegister(ctx, name, out) && !watchLocal(ctx, level, name, out) &&
            !watchGlobal(ctx, name, out)) {
            appendNotFound(out, name);
        }
    }
    watchLock_.release();
}

// Without "delete", the names given replace the whole list, and a request with no names empties
// it; the new list is then evaluated and sent. With "delete", the names are taken out and no reply
// follows.
void DebuggeeAgent::watchListCommand(uint32_t tag, const classlib::JsonHandle* document) {
    const classlib::JsonItem* names = requestMember(document, "names");
    if (names != nullptr && names->type != classlib::JSON_ARRAY) {
        names = nullptr;
    }
    bool remove = requestInt(document, "delete") != 0;
    watchLock_.acquire();
    if (!remove) {
        watches_.clear(false);
    }
    for (const classlib::JsonItem* item = names != nullptr ? names->child : nullptr;
         item != nullptr; item = item->next) {
        if (item->type != classlib::JSON_STRING || item->valuestring == nullptr) {
            continue;
        }
        qostl::qoString name;
        name.assignCString(item->valuestring);
        if (name.data == nullptr) {
            name.assignCString("");
        }
        // Binary search for the name's place in list order.
        uint64_t low = 0;
        uint64_t high = watches_.size;
        // Ends with low at the first entry not ordered before the name. For "b" in {"a", "z",
        // "ab"}: mid 1 is "z", so high becomes 1; mid 0 is "a", so low becomes 1. That entry is
        // "z", not "b", so "b" would be inserted at 1.
        while (low < high) {
            uint64_t mid = low + (high - low) / 2;
            if (watchBefore(watches_.data[mid], name)) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        // The entry at low is not before the name; if the name is not before it either, the two
        // are equal. This keeps the list sorted and free of duplicates, which the search relies
        // on.
        bool present = low < watches_.size && !watchBefore(name, watches_.data[low]);
        if (remove && present) {
            watches_.eraseRange(low, 1);
        } else if (!remove && !present) {
            watches_.insert(low, &name, 1);
        }
        name.destroy();
    }
    // Must be released here, since watchList below acquires the same lock.
    watchLock_.release();
    if (remove) {
        return;
    }
    ThreadHold thread(static_cast<int32_t>(tag));
    classlib::pujson reply;
    classlib::pujsonArray results;
    if (!reply.resetToObject() || !results.resetToArray()) {
        return;
    }
    // An unknown thread gives a null context, which all three lookups turn down, so each watch is
    // reported with error -2.
    watchList(thread.ctx, requestInt(document, "frame"), results);
    reply.insertNode("watch", results);
    reply.putInt("error", 0);
    sendDebugJson(23, tag, reply);
}

// Takes its thread from "tid" in the request body, unlike the frame and watch commands, which use
// the tag. The reply has no overall error; success or failure is in the entries under "watch".
void DebuggeeAgent::evaluateCommand(const classlib::JsonHandle* document) {
    ThreadHold thread(requestInt(document, "tid"));
    int64_t level = requestInt(document, "frame");
    const char* name = requestString(document, "name");
    if (name == nullptr) {
        name = "";
    }
    classlib::pujson reply;
    classlib::pujsonArray results;
    if (!reply.resetToObject() || !results.resetToArray()) {
        return;
    }
    // Stops at the first kind of lookup that knows the name, locals before registers and members,
    // so a local named "eax" is shown in preference to the register.
    if (!watchLocal(thread.ctx, level, name, results) &&
        !watchRegister(thread.ctx, name, results) && !watchGlobal(thread.ctx, name, results)) {
        appendNotFound(results, name);
    }
    reply.insertNode("watch", results);
    echoString(reply, document, "queryid");
    echoString(reply, document, "param");
    sendDebugJson(29, 0, reply);
}

// --- Object query -----------------------------------------------------------------------

void DebuggeeAgent::objectQuery(const classlib::JsonHandle* document) {
    classlib::pujson reply;
    if (!reply.resetToObject()) {
        return;
    }
    int64_t id = 0;
    vm::Value held;
    // The id arrives as text and must be positive and still present in ids_, where earlier
    // renderings registered it. Otherwise the reply carries error -1 with no type or value.
    bool found = parseInteger64(requestString(document, "id"), id) && id > 0 &&
                 ids_.find(static_cast<uint64_t>(id), held);
    int32_t error = -1;
    if (found) {
        classlib::pujson rendering;
        qostl::qoString type;
        qostl::qoString text;
        if (rendering.resetToObject()) {
            renderValueRef(held, type, rendering, false, true, requestPosition(document, "offset"),
                           requestPosition(document, "end"), &ids_);
            // The rendering is flattened to text and sent as one string. Type and text together
            // must stay below 4294963199 bytes; if they do not, both are left out and the error
            // stays -1.
            if (rendering.toText(text, false) == classlib::JsonStatus::OK && text.data != nullptr &&
                text.length + type.length < MAX_REPLY_BYTES) {
                reply.putString("type", type.data != nullptr ? type.data : "");
                reply.putString("value", text.data);
                error = 0;
            }
        }
        // Both strings are declared outside the rendering branch so that they are freed here
        // whether or not it succeeded.
        type.destroy();
        text.destroy();
    }
    reply.putInt("error", error);
    echoString(reply, document, "queryid");
    echoString(reply, document, "param");
    echoString(reply, document, "id");
    sendDebugJson(27, 0, reply);
}

// --- Statistics ---------------------------------------------------------------------------

void DebuggeeAgent::heapStatistics(bool collect) {
    if (machine_ == nullptr) {
        return;
    }
    if (collect) {
        // Finalisers run here, on the connection task, and pass over the debugger.
        AgentTaskMark mark;
        exec::ThreadAttachScope attach(machine_);
        machine_->collectGarbage();
    }
    vm::MemoryStats stats{};
    // Read after the attach scope above has closed, so with collect set the figures show the heap
    // as the collection left it.
    machine_->getMemoryStats(stats);
    vm::RuntimeCounters& g = vm::runtimeCounters();
    classlib::pujson reply;
    if (!reply.resetToObject()) {
        return;
    }
    reply.putInt("error", 0);
    // Most keys come in pairs, a count and the bytes per item, to be multiplied by the reader: 10
    // items of 64 bytes make 640. "au" and "js" are byte totals already.
    putCount(reply, "lc", stats.rwLocks);
    putCount(reply, "ls", sizeof(qostl::qoSrwLock));
    putCount(reply, "dc", stats.monitorRecords);
    putCount(reply, "ds", sizeof(exec::MonitorRecord));
    putCount(reply, "ac", stats.arrayBlocks);
    putCount(reply, "as", vm::POOL_BLOCK_BYTES[vm::POOL_ARRAY]);
    putCount(reply, "au", stats.arrayStorageBytes);
    putCount(reply, "bc", stats.instanceBlocks);
    putCount(reply, "bs", vm::POOL_BLOCK_BYTES[vm::POOL_INSTANCE]);
    putCount(reply, "cc", stats.classBlocks);
    putCount(reply, "cs", vm::POOL_BLOCK_BYTES[vm::POOL_CLASS]);
    putCount(reply, "sc", stats.closesureBlocks);
    putCount(reply, "ss", vm::POOL_BLOCK_BYTES[vm::POOL_CLOSESURE]);
    putCount(reply, "cxc", stats.contextBlocks);
    putCount(reply, "cxs", vm::POOL_BLOCK_BYTES[vm::POOL_CONTEXT]);
    putCount(reply, "oc", stats.objectBlocks);
    putCount(reply, "os", vm::POOL_BLOCK_BYTES[vm::POOL_OBJECT]);
    putCount(reply, "js", stats.jsonNodeBytes);
    int64_t textBytes = g.stringBufferBytes.load(std::memory_order_relaxed);
    int64_t textBuffers = g.stringBufferCount.load(std::memory_order_relaxed);
    // The counters are signed and read separately without ordering, so the two may be slightly out
    // of step. A negative reading is sent as 0.
    putCount(reply, "ts", textBytes > 0 ? static_cast<uint64_t>(textBytes) : 0);
    putCount(reply, "tc", textBuffers > 0 ? static_cast<uint64_t>(textBuffers) : 0);
    putDecimalText(reply, "heap", stats.heapBytesInUse);
    putDecimalText(reply, "uheap", stats.heapBytesFree);
    sendDebugJson(19, 0, reply);
}

// Counts objects by kind, by generation and, for live instances, by class. The collector section
// covers only the counting; the reply is built and sent after it is left.
void DebuggeeAgent::classStatistics() {
    if (machine_ == nullptr) {
        return;
    }
    uint64_t kinds[6] = {0, 0, 0, 0, 0, 0};
    uint64_t generations[4] = {0, 0, 0, 0};
    // Name record address -> instances, so classes come in the order of their
    // name records in memory.
    qostl::qoMap<uint64_t, uint64_t> perClass;
    vm::Collector& collector = machine_->collector();
    collector.enterSection();
    const vm::CollectorList& all = collector.allObjects();
    for (const vm::CollectorNode* node = all.first(); node != all.end(); node = node->next) {
        vm::gcObject* object = node->object;
        if (object == nullptr) {
            continue;
        }
        int32_t kind = object->kind();
        // Guards the array index. An object of a kind outside 0 to 5 is missing from the kind
        // counts but can still be counted by generation.
        if (kind >= 0 && kind < 6) {
            ++kinds[kind];
        }
        if (object->generation < 4) {
            ++generations[object->generation];
        }
        if (kind != vm::KIND_CLASS || object->loadState() != vm::STATE_LIVE) {
            continue;
        }
        auto* cls = static_cast<vm::Class*>(object);
        if (!cls->isInstanceObject()) {
            continue;
        }
        vm::Object* parent = cls->parentLink();
        // Follows nested objects through a chain of instances until something else turns up. The
        // step limit ends a looped chain, and whatever is left must pass the class test below to
        // be counted.
        for (int32_t step = 0;
             parent != nullptr && parent->kind() == vm::KIND_INSTANCE && step < MAX_OUTWARD_STEPS;
             ++step) {
            parent = static_cast<vm::Instance*>(parent)->nested();
        }
        if (parent == nullptr || parent->kind() != vm::KIND_CLASS) {
            continue;
        }
        auto* owner = static_cast<vm::Class*>(parent);
        if (owner->isInstanceObject() || owner->nameRecord() == nullptr) {
            continue;
        }
        // Classes are told apart by the address of the name record, not by its text, so equal
        // names stored at different addresses are counted separately.
        auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner->nameRecord()));
        auto found = perClass.findNode(key);
        if (found != nullptr) {
            ++found->value;
        } else {
            perClass.insert(key, 1);
        }
    }
    collector.leaveSection();

    classlib::pujson reply;
    classlib::pujsonArray classes;
    if (reply.resetToObject() && classes.resetToArray()) {
        // Indexed by kind number, so the order must follow the kind constants. Some keys also
        // occur in heapStatistics with another meaning: "lc" counts locks there and objects of
        // kind 5 here.
        static const char* const KIND_KEYS[6] = {"oc", "cc", "sc", "ic", "ac", "lc"};
        for (int32_t k = 0; k < 6; ++k) {
            putCount(reply, KIND_KEYS[k], kinds[k]);
        }
        static const char* const GENERATION_KEYS[4] = {"yg", "sg", "og", "fg"};
        for (int32_t k = 0; k < 4; ++k) {
            putCount(reply, GENERATION_KEYS[k], generations[k]);
        }
        for (auto it = perClass.begin(); it != perClass.end(); ++it) {
            classlib::pujson entry;
            if (!entry.resetToObject()) {
                break;
            }
            // Name records are the classes' path texts, which live as long as the
            // program.
            entry.putString("type",
                            reinterpret_cast<const char*>(static_cast<uintptr_t>(it.key())));
            putCount(entry, "count", it.value());
            classes.appendNode(entry);
        }
        reply.insertNode("classes", classes);
        sendDebugJson(28, 0xFFFFFFFFu, reply);
    }
    // Outside the branch above, so the map is freed even when the reply could not be created.
    perClass.destroy();
}

// --- Log records ---------------------------------------------------------------------------

void DebuggeeAgent::sendLog(const char* thread, const char* tag, int32_t level,
                            const char* content) {
    // Records are dropped, not queued, while no debugger is connected.
    if (!isConnected()) {
        return;
    }
    classlib::pujson record;
    if (!record.resetToObject()) {
        return;
    }
    qostl::qoString time;
    time.formatTime("%Y-%m-%d %H:%M:%S", qostl::wallClockMillis());
    record.putString("content", content != nullptr ? content : "nilptr");
    record.putString("tag", tag != nullptr ? tag : "nilptr");
    record.putString("time", time.data != nullptr ? time.data : "");
    record.putString("thread", thread != nullptr ? thread : "");
    // The level is sent as a single bit: 0 becomes 1 and 3 becomes 8. The mask keeps the shift in
    // range, so 33 acts like 1 and gives 2.
    record.putInt("level", static_cast<int32_t>(1u << (static_cast<uint32_t>(level) & 31)));
    sendDebugJson(21, 0xFFFFFFFFu, record);
    time.destroy();
}

}  // namespace debugger
