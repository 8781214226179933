/*
 * Checks that a debugger request in the last argument is parsed and removed. readDebuggerArgument
 * returns the count left to the program and fills the request: -xdbg: selects the pipe mode,
 * -xdbn: the TCP mode, and the text after the colon gives the number. Without a match the count
 * stays and the mode is DEBUGGER_NONE.
 */
#include <gtest/gtest.h>

#include <vector>

#include "exec/startup.h"

namespace {

using exec::DebuggerRequest;

struct Case {
    std::vector<const char*> args;
    int32_t count;
    int32_t mode;
    int32_t number;
};

TEST(CommandLine, LastDebugArgumentIsRemovedAndRead) {
    // Letter case is ignored, blanks and a sign may precede the digits, and reading stops at the
    // first other character: 55abc gives 55, and no digits give 0. Values outside 32 bits end at
    // INT32_MIN or INT32_MAX.
    const Case cases[] = {
        {{"prog", "-xdbg:12"}, 1, exec::DEBUGGER_PIPE, 12},
        {{"prog", "-XDBN:9000"}, 1, exec::DEBUGGER_TCP, 9000},
        {{"prog", "-XdBg:7"}, 1, exec::DEBUGGER_PIPE, 7},
        {{"prog", "a", "-xdbn:  +42"}, 2, exec::DEBUGGER_TCP, 42},
        {{"prog", "-xdbg:\t-3"}, 1, exec::DEBUGGER_PIPE, -3},
        {{"prog", "-xdbg:55abc"}, 1, exec::DEBUGGER_PIPE, 55},
        {{"prog", "-xdbg:"}, 1, exec::DEBUGGER_PIPE, 0},
        {{"prog", "-xdbn:port"}, 1, exec::DEBUGGER_TCP, 0},
        {{"prog", "-xdbg:-"}, 1, exec::DEBUGGER_PIPE, 0},
        {{"prog", "-xdbg:99999999999"}, 1, exec::DEBUGGER_PIPE, INT32_MAX},
        {{"prog", "-xdbg:-99999999999"}, 1, exec::DEBUGGER_PIPE, INT32_MIN},
        {{"-xdbg:4"}, 0, exec::DEBUGGER_PIPE, 4},
    };
    for (const Case& c : cases) {
        DebuggerRequest request;
        int32_t count = exec::readDebuggerArgument(static_cast<int32_t>(c.args.size()),
                                                   c.args.data(), &request);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(request.mode, c.mode);
        EXPECT_EQ(request.number, c.number);
    }
}

TEST(CommandLine, OtherArgumentsAreLeftToTheProgram) {
    const Case cases[] = {
        {{"prog"}, 1, exec::DEBUGGER_NONE, 0},
        {{"prog", "-xdbg:5", "x"}, 3, exec::DEBUGGER_NONE, 0},
        {{"prog", "-xdbg5"}, 2, exec::DEBUGGER_NONE, 0},
        {{"prog", "-xdb"}, 2, exec::DEBUGGER_NONE, 0},
        {{"prog", " -xdbg:5"}, 2, exec::DEBUGGER_NONE, 0},
        {{"prog", "-xdbx:5"}, 2, exec::DEBUGGER_NONE, 0},
    };
    for (const Case& c : cases) {
        // Both fields start at 7, so the values expected below must come from the reader.
        DebuggerRequest request{7, 7};
        int32_t count = exec::readDebuggerArgument(static_cast<int32_t>(c.args.size()),
                                                   c.args.data(), &request);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(request.mode, c.mode);
        EXPECT_EQ(request.number, c.number);
    }
}

TEST(CommandLine, NoArgumentsGiveNoRequest) {
    DebuggerRequest request{1, 1};
    // With a count of 0 the null array must not be read.
    EXPECT_EQ(exec::readDebuggerArgument(0, nullptr, &request), 0);
    EXPECT_EQ(request.mode, exec::DEBUGGER_NONE);
}

}  // namespace
