// The /_system_ natives called directly: the table of open files, the ranges of
// reads and writes, the event-log source through the platform's seam.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "classlib/registration.h"
#include "classlib/system_files.h"
#include "native_test_support.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "vm/array.h"

#include "bound_natives.h"

namespace {

namespace fs = std::filesystem;

using classlibtest::NativeTest;

// Gives each test a directory of its own on top of the base fixture. The base is set up first and
// torn down last, because the helpers here need its context and machine.
class SystemNatives : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "tmv-system-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs a writable buffer that ends in a zero
        // byte, which the vector's copy of the characters lacks until one is pushed.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        dir = buffer.data();
    }
    void TearDown() override {
        // The overload with an error code does not throw when the removal fails, so the base
        // teardown below still runs.
        std::error_code ec;
        fs::remove_all(dir, ec);
        NativeTest::TearDown();
    }

    vm::Value& text(vm::Value& cell, const std::string& s) {
        EXPECT_TRUE(cell.setString(ctx, s.data(), s.size()));
        return cell;
    }
    vm::Value& byteArray(vm::Value& cell, int64_t n) {
        vm::Array* array = machine.newArray();
        EXPECT_TRUE(array->initWithCount(ctx, vm::TYPE_BYTE, n));
        cell.setObject(array);
        // Drops the reference held by this function; the cell's own keeps the array alive after
        // the return.
        vm::releaseRef(array);
        return cell;
    }
    static vm::Value& number(vm::Value& cell, int64_t v) {
        cell.setLong(v);
        return cell;
    }
    // openFile through the native; the handle.
    int64_t open(const std::string& name, const std::string& mode) {
        vm::Value args[2];
        text(args[0], (dir / name).string());
        text(args[1], mode);
        vm::Value result;
        classlib::systemOpenFile(ctx, nullptr, args, 2, &result);
        // The payload is unsigned; the cast brings back the sign, so that a handle can be compared
        // with the signed numbers the tests use.
        return static_cast<int64_t>(result.payload);
    }

    fs::path dir;
};

// A close racing a use: the handle leaves the table at once, but its descriptor
// stays open (and its number unused) until the use has ended.
TEST_F(SystemNatives, CloseWaitsForTheUseInProgress) {
    platform::FileHandle handle = static_cast<platform::FileHandle>(open("held", "w"));
    ASSERT_NE(handle, platform::NO_FILE);
    classlib::FileTable& table = classlib::openFiles();
    {
        // The use has to begin before the close. The inner scope then ends it at a known point,
        // between the two size checks.
        classlib::FileTable::Use use(table, handle);
        ASSERT_TRUE(use.valid());
        EXPECT_TRUE(table.close(handle));
        EXPECT_FALSE(table.contains(handle));
        EXPECT_FALSE(table.close(handle));
        // A use begun after the close is refused, although the first one still keeps the
        // descriptor open.
        classlib::FileTable::Use late(table, handle);
        EXPECT_FALSE(late.valid());
        int64_t size = -1;
        // Asks the platform by number and not through the table, so the answer tells whether the
        // descriptor itself is open.
        EXPECT_TRUE(platform::fileSize(handle, &size)) << "descriptor closed under its use";
    }
    int64_t size = -1;
    EXPECT_FALSE(platform::fileSize(handle, &size)) << "descriptor left open after the last use";
}

// Threads using a handle while another closes it and opens the next file (which
// gets the same descriptor number back): every use that the table lets through
// finds its descriptor open, never one closed or reused under it.
TEST_F(SystemNatives, UsesRacingCloseNeverSeeAClosedDescriptor) {
    classlib::FileTable& table = classlib::openFiles();
    std::atomic<uint64_t> current{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> uses{0};
    std::atomic<int64_t> bad{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            while (!stop.load()) {
                platform::FileHandle handle = current.load();
                classlib::FileTable::Use use(table, handle);
                // Not a failure: a thread can load a handle just before the main thread closes it,
                // and then finds it gone from the table. It goes round again for the next one.
                if (!use.valid()) {
                    continue;
                }
                int64_t size = -1;
                // The file holds the 3 bytes written in round 0 and is not written again, so
                // another size means that the handle no longer stands for this file.
                if (!platform::fileSize(handle, &size) || size != 3) {
                    ++bad;
                }
                ++uses;
            }
        });
    }
    std::string path = (dir / "race").string();
    for (int round = 0; round < 2000; ++round) {
        // Opened past the native, so the table does not know the handle until enter is called
        // below.
        platform::FileHandle handle = platform::openFile(
            path.c_str(), platform::FILE_ACCESS_READ | platform::FILE_ACCESS_WRITE,
            platform::FileDisposition::OPEN_ALWAYS);
        ASSERT_NE(handle, platform::NO_FILE);
        if (round == 0) {
            ASSERT_EQ(platform::writeFile(handle, "abc", 3), 3);
        }
        // The order matters: the content is written first, then the handle is entered, then
        // published. A user thread can therefore not meet the file while it is still empty.
        ASSERT_TRUE(table.enter(handle));
        current.store(handle);
        std::this_thread::yield();
        // A use may still be running here. Its descriptor then stays open, and the open of the
        // next round gets a different number.
        ASSERT_TRUE(table.close(handle));
    }
    stop = true;
    for (std::thread& user : users) {
        user.join();
    }
    EXPECT_EQ(bad.load(), 0) << "of " << uses.load() << " uses";
}

// Numbers that openFile never gave out are refused by every file native, and a
// descriptor of the runtime (standard output, 2) is never closed or moved.
TEST_F(SystemNatives, HandlesNotOpenedAreRefused) {
    // A number that was valid once: it is opened and closed through the natives, so the loop below
    // also covers a handle used after its close.
    int64_t closed = open("closed", "w");
    ASSERT_NE(closed, 0);
    vm::Value one;
    number(one, closed);
    vm::Value result;
    classlib::systemCloseFile(ctx, nullptr, &one, 1, &result);
    ASSERT_EQ(result.typeCode(), vm::TYPE_BOOL);
    ASSERT_EQ(result.payload, 1u);

    // One closed handle, two descriptors that the process has open but the table never gave out,
    // one number far too large and one below zero.
    for (int64_t handle : {closed, int64_t{2}, int64_t{1}, int64_t{12345}, int64_t{-1}}) {
        vm::Value h;
        number(h, handle);
        vm::Value rw[4];
        number(rw[0], handle);
        // Offset 0 and length 4 fit the 4-byte array exactly, so a refusal comes from the handle
        // and not from the range check.
        byteArray(rw[1], 4);
        number(rw[2], 0);
        number(rw[3], 4);
        struct Case {
            const char* name;
            void (*native)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
            vm::Value* args;
            int32_t argc;
            uint8_t type;
            int64_t expect;
        } cases[] = {
            {"closeFile", classlib::systemCloseFile, &h, 1, vm::TYPE_BOOL, 0},
            {"getFileSeek", classlib::systemGetFileSeek, &h, 1, vm::TYPE_LONG, -1},
            {"fileLength", classlib::systemFileLength, &h, 1, vm::TYPE_LONG, -1},
            {"readFile", classlib::systemReadFile, rw, 4, vm::TYPE_LONG, 0},
            {"writeFile", classlib::systemWriteFile, rw, 4, vm::TYPE_LONG, 0},
        };
        for (const Case& c : cases) {
            vm::Value out;
            // A value that no case expects, so a native that returns without setting its result
            // fails the checks below.
            out.setLong(777);
            c.native(ctx, nullptr, c.args, c.argc, &out);
            EXPECT_EQ(takeRaised(), "") << c.name << " " << handle;
            EXPECT_EQ(out.typeCode(), c.type) << c.name << " " << handle;
            EXPECT_EQ(static_cast<int64_t>(out.payload), c.expect) << c.name << " " << handle;
        }
        // seekFile stands apart from the table because it takes three arguments, with an int
        // between the two longs.
        vm::Value seek[3];
        number(seek[0], handle);
        seek[1].setInt(0);
        number(seek[2], 0);
        vm::Value out;
        classlib::systemSeekFile(ctx, nullptr, seek, 3, &out);
        EXPECT_EQ(static_cast<int64_t>(out.payload), -1) << "seekFile " << handle;
    }
    int64_t size = -1;
    EXPECT_TRUE(platform::fileSize(2, &size)) << "standard output was closed";
}

// Offsets and lengths whose sum passes 2^63 raise the range error instead of
// wrapping round to a small sum; the edges just inside the array pass.
TEST_F(SystemNatives, RangesNeverOverflow) {
    int64_t handle = open("ranges", "w");
    ASSERT_NE(handle, 0);
    constexpr int64_t MAX = INT64_MAX;
    // The array has 4 bytes, so a range passes when neither number is negative and offset plus
    // length is at most 4. 4 and 0 end exactly at the edge and pass; 5 and 0 raise although they
    // would move nothing. 1 and MAX would wrap to the lowest negative number, which looks smaller
    // than 4. MAX and -MAX sum to 0 without any overflow, so the sign of the length needs a check
    // of its own.
    struct Case {
        int64_t offset;
        int64_t length;
        bool raises;
    } cases[] = {
        {0, 4, false},    {4, 0, false}, {2, 2, false},     {2, 3, true},
        {-1, 1, true},    {0, -1, true}, {1, MAX, true},    {MAX, 1, true},
        {MAX, MAX, true}, {5, 0, true},  {MAX, -MAX, true}, {4, MAX, true},
    };
    for (const Case& c : cases) {
        vm::Value rw[4];
        number(rw[0], handle);
        byteArray(rw[1], 4);
        number(rw[2], c.offset);
        number(rw[3], c.length);
        for (auto native : {classlib::systemReadFile, classlib::systemWriteFile}) {
            vm::Value out;
            native(ctx, nullptr, rw, 4, &out);
            std::string raised = takeRaised();
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix and leaves the message after the bar open.
            EXPECT_EQ(raised.rfind("/IndexOutOfBoundsException|", 0) == 0, c.raises)
                << c.offset << "+" << c.length << " " << raised;
        }
        // Only the refused ranges go to consoleRead: one that passes, such as 0 and 4, would go on
        // to wait for a line on standard input.
        if (c.raises) {
            vm::Value read[3];
            read[0].assign(rw[1]);
            number(read[1], c.offset);
            number(read[2], c.length);
            vm::Value out;
            classlib::systemConsoleRead(ctx, nullptr, read, 3, &out);
            EXPECT_EQ(takeRaised().rfind("/IndexOutOfBoundsException|", 0), 0u)
                << "consoleRead " << c.offset << "+" << c.length;
        }
    }
}

// consoleRead of length 0 reads nothing and answers -1.
TEST_F(SystemNatives, ConsoleReadOfLengthZeroIsMinusOne) {
    vm::Value read[3];
    // Offset 0 lies inside the array, so the -1 is a plain answer and not a range error, as the
    // empty raised text confirms.
    byteArray(read[0], 4);
    number(read[1], 0);
    number(read[2], 0);
    vm::Value out;
    classlib::systemConsoleRead(ctx, nullptr, read, 3, &out);
    EXPECT_EQ(takeRaised(), "");
    EXPECT_EQ(static_cast<int64_t>(out.payload), -1);
}

// A reader waiting for a line holds only the input lock: console writes of
// other threads complete meanwhile. Standard input is a pipe for the test.
TEST_F(SystemNatives, ConsoleWritesGoOnWhileAReaderWaits) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Keeps the real standard input under another number, so that it can be put back once the
    // reader has ended.
    int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);

    std::atomic<bool> readDone{false};
    // A plain variable is enough, since it is read after the join. The flag above is atomic
    // because it is read while the reader may still be running.
    int64_t count = 0;
    vm::Value read[3];
    byteArray(read[0], 16);
    number(read[1], 0);
    number(read[2], 16);
    std::thread reader([&] {
        vm::Value out;
        classlib::systemConsoleRead(ctx, nullptr, read, 3, &out);
        count = static_cast<int64_t>(out.payload);
        readDone = true;
    });
    // Give the reader time to start waiting; the checks below hold either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vm::Value line;
    text(line, "[a console line while a reader waits]\n");
    vm::Value written;
    classlib::systemConsoleWrite(ctx, nullptr, &line, 1, &written);
    EXPECT_EQ(written.payload, 1u);
    EXPECT_GE(classlib::stdoutWrite("[and one through stdoutWrite]\n"), 0);
    // Nothing has been written to the pipe yet and its write end is open, so the reader has
    // neither a line nor an end of input to return with.
    EXPECT_FALSE(readDone.load()) << "the reader came back before its line was written";

    ASSERT_EQ(write(fds[1], "typed\n", 6), 6);
    reader.join();
    // Closed after the join, so it is the newline that ends the read and not the end of the input.
    close(fds[1]);
    dup2(savedInput, 0);
    close(savedInput);
    EXPECT_EQ(count, 6);
    auto* array = static_cast<vm::Array*>(read[0].objectPayload());
    // The count of 6 takes in the newline. The seventh byte is compared too, to show that a zero
    // follows the line in the array; the explicit length keeps that zero in the expected string.
    EXPECT_EQ(std::string(static_cast<const char*>(array->dataPointer()), 7),
              std::string("typed\n\0", 7));
}

// A backend that records what the event log was asked to do.
struct Recorded {
    std::vector<std::string> calls;
    int opened = 0;
    bool refuseOpen = false;
};
// Global because the backend is a set of plain function pointers, which carry no state of their
// own. The test resets it before use.
Recorded recorded;

void* recordOpen(const char* name) {
    if (recorded.refuseOpen) {
        recorded.calls.push_back(std::string("refused ") + name);
        return nullptr;
    }
    recorded.calls.push_back(std::string("open ") + name);
    // The source is a running number dressed as a pointer and is never dereferenced. It starts at
    // 1, so it differs from the null that stands for a refusal.
    return reinterpret_cast<void*>(static_cast<intptr_t>(++recorded.opened));
}
void recordReport(void* source, int32_t type, int32_t id, const char* text) {
    recorded.calls.push_back("report " + std::to_string(reinterpret_cast<intptr_t>(source)) +
                             " type " + std::to_string(type) + " id " + std::to_string(id) + " " +
                             text);
}
void recordClose(void* source) {
    recorded.calls.push_back("close " + std::to_string(reinterpret_cast<intptr_t>(source)));
}
const platform::EventLogBackend RECORDER = {recordOpen, recordReport, recordClose};

// The level table, the identifier, the replaced source closed, null content.
TEST_F(SystemNatives, EventLogThroughThePlatformSeam) {
    recorded = Recorded{};
    platform::setEventLogBackend(&RECORDER);
    auto setup = [&](const char* name) {
        vm::Value cell;
        // A null name leaves the cell null, which is how the test passes a null String to the
        // native; log does the same for its content.
        if (name != nullptr) {
            text(cell, name);
        }
        vm::Value out;
        classlib::systemSetupLogSource(ctx, nullptr, &cell, 1, &out);
        return out.payload == 1;
    };
    auto log = [&](int32_t level, const char* content, bool flag) {
        vm::Value args[4];
        text(args[0], "tag");
        args[1].setInt(level);
        if (content != nullptr) {
            text(args[2], content);
        }
        args[3].setBool(flag);
        vm::Value out;
        classlib::systemLog(ctx, nullptr, args, 4, &out);
    };
    // No source is set up yet, so this leaves no record; the first expected call is the open that
    // follows.
    log(9, "before any source", true);
    EXPECT_TRUE(setup("first"));
    log(9, "nine", true);
    log(0, "emergency", true);
    log(4, "warning", true);
    // The false flag keeps this message out of the event log.
    log(7, "not for the log", false);
    // Null content is reported as nilptr, and the negative level goes through unchanged as the
    // identifier, with type 4.
    log(-1, nullptr, true);
    EXPECT_TRUE(setup("second"));
    log(3, "", true);
    // The old source is closed before the new one is opened. After the refusal there is thus no
    // source at all, and the log call that follows records nothing.
    recorded.refuseOpen = true;
    EXPECT_FALSE(setup("third"));
    log(2, "no source", true);
    // A null name succeeds without an open, and there is no source left to close, so the record
    // does not grow.
    EXPECT_TRUE(setup(nullptr));
    platform::setEventLogBackend(nullptr);

    std::vector<std::string> expect = {
        "open first",
        "report 1 type 4 id 9 nine",
        "report 1 type 1 id 0 emergency",
        "report 1 type 2 id 4 warning",
        "report 1 type 4 id -1 nilptr",
        "close 1",
        "open second",
        "report 2 type 1 id 3 ",
        "close 2",
        "refused third",
    };
    // Comparing the whole list checks the order as well, and that the calls meant to be silent
    // added nothing.
    EXPECT_EQ(recorded.calls, expect);
}

}  // namespace
