// The source excerpt of the unhandled-exception report over a debug section
// built record by record and a real source file.

#include "exec/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exec/debuginfo.h"
#include "foundation/qostring.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/virtualmachine.h"

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    std::memcpy(b.data() + b.size() - 4, &v, 4);
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    b.resize(b.size() + 8);
    std::memcpy(b.data() + b.size() - 8, &v, 8);
}

struct LineAt {
    uint64_t pc;
    uint32_t file, line, column;
};

// Section 162 with the file names and line records.
std::vector<uint8_t> section(const std::vector<std::string>& files,
                             const std::vector<LineAt>& lines) {
    std::vector<uint8_t> b;
    put32(b, 162);
    for (uint64_t count :
         {uint64_t(files.size()), uint64_t(lines.size()), uint64_t(0), uint64_t(0)}) {
        put32(b, 0);
        put64(b, count);
    }
    for (const std::string& name : files) {
        put32(b, static_cast<uint32_t>(name.size() + 1));
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(0);
    }
    for (const LineAt& l : lines) {
        put64(b, l.pc);
        put64(b, (uint64_t(l.file) << 48) | (uint64_t(l.line) << 24) | l.column);
        put64(b, ~uint64_t(0));
    }
    return b;
}

class SourceExcerptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of its own: two build trees may run this test at once.
        std::string folder = ::testing::TempDir() + "tmv_excerpt_XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        dir = folder;
        path = dir + "/source.txt";
        // Three lines and an empty one between the second and the third.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("first\nsecond\n\nfourth\n", file);
        std::fclose(file);
        bytes = section({path, "/no/such/file"},
                        {{0, 0, 1, 6}, {4, 0, 1, 5}, {8, 0, 0, 0}, {12, 1, 3, 2}, {16, 7, 0, 0}});
        ASSERT_GT(info.load(code, bytes.data(), bytes.size()), 0);
        excerpt.initFromCString("old");
    }
    void TearDown() override {
        excerpt.destroy();
        info.clearSourceCache();
        std::remove(path.c_str());
        if (!dir.empty()) {
            rmdir(dir.c_str());
        }
    }

    std::string dir;
    std::string path;
    uint8_t code[32] = {};
    std::vector<uint8_t> bytes;
    exec::DebugInfo info;
    qostl::qoString excerpt;
};

TEST_F(SourceExcerptTest, FailingLineTakesTheMarkerOnlyWhenItsColumnLiesInsideIt) {
    struct Case {
        uint64_t pc;
        int32_t lines;
        std::string text;
    } cases[] = {
        // Column 6 of "second" is its end: the plain form.
        {0, 10,
         "@ line:2 row:7\n...\n0001 :     first\n0002 :     second\n0003 :     \n"
         "0004 :     fourth\n...\n"},
        {4, 10,
         "@ line:2 row:6\n...\n0001 :     first\n0002 :===> secon ->> d\n0003 :     \n"
         "0004 :     fourth\n...\n"},
        // Column 0 gives an empty head; a two-line window starts one line before
        // the failing one, which the first line does not have.
        {8, 2, "@ line:1 row:1\n...\n0001 :===>  ->> first\n...\n"},
    };
    for (const Case& c : cases) {
        const char* name = nullptr;
        ASSERT_TRUE(
            exec::appendSourceExcerpt(nullptr, &info, excerpt, code + c.pc, c.lines, &name));
        std::string expected = c.text;
        expected.replace(0, 1, path);
        EXPECT_EQ(std::string(excerpt.data, excerpt.length), expected) << "pc " << c.pc;
        EXPECT_STREQ(name, path.c_str());
    }
}

TEST_F(SourceExcerptTest, UnreadableFileGivesTheNoticeWithoutALineEnd) {
    const char* name = nullptr;
    ASSERT_TRUE(exec::appendSourceExcerpt(nullptr, &info, excerpt, code + 12, 10, &name));
    EXPECT_EQ(std::string(excerpt.data, excerpt.length),
              std::string("/no/such/file line:4 row:3\n") + exec::SOURCE_UNREADABLE);
}

TEST_F(SourceExcerptTest, NoRecordOrNoFileNameLeavesTheBufferUntouched) {
    // pc 2 begins no source position; pc 16 names a file index beyond the list.
    for (uint64_t pc : {uint64_t(2), uint64_t(16)}) {
        const char* name = "kept";
        EXPECT_FALSE(exec::appendSourceExcerpt(nullptr, &info, excerpt, code + pc, 10, &name));
        EXPECT_STREQ(name, "kept");
        EXPECT_EQ(std::string(excerpt.data, excerpt.length), "old");
    }
}

}  // namespace

namespace {

// A connected debugger that ends the process at the first stop, with 5 when it
// was handed the thread's pending exception as an exception stop, else 6.
class StoppingAgent : public vm::XDebuggeeClient {
public:
    void destroy() override {}
    void setMachine(vm::VirtualMachine*) override {}
    void setProgram(vm::Context*, exec::DebugInfo*) override {}
    void waitForDebuggee(int32_t, int32_t) override {}
    void buildDebugMaps() override {}
    void sendDebugMessage(const char*) override {}
    uint32_t debugHook(vm::Context*, uint32_t opcodeWord) override { return opcodeWord; }
    void suspendForDebugger(vm::Context* ctx, bool breakpoint, vm::Value* exception) override {
        std::fflush(nullptr);
        std::_Exit(!breakpoint && exception == &ctx->pendingException ? 5 : 6);
    }
    bool checkStep(vm::Context*, int32_t) override { return false; }
    void reportThreads(vm::Context*, vm::Value*, int32_t, int32_t) override {}
    bool isConnected() override { return true; }
};

TEST(UnhandledReportDebugger, ConnectedDebuggerStopsTheThreadBeforeAnythingIsWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StoppingAgent agent;
            vm::VirtualMachine machine;
            if (!machine.init()) {
                std::_Exit(7);
            }
            machine.setDebuggerAgent(&agent);
            vm::Context* ctx = machine.newContext();
            exec::reportUnhandledException(ctx);
            std::_Exit(8);
        },
        ::testing::ExitedWithCode(5), "^$");
}

}  // namespace
