// The zip classes driven by whole programs on the real runtime: script /Stream
// classes over files (the /_system_ file natives) carry the archives, which the
// zip and unzip commands and Python's zipfile make and check. Each program notes
// what the natives answer through the harness's note native.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/foundation/peer_tools.h"
#include "unit/runtime/harness.h"

namespace runtimetest {
namespace {

// The stream class, the helpers every program uses and the stubs.
//
// /t/FileStream over a file handle (member 0). Member 1 is the number of bytes
// its writes may still take (-1: no limit); a write past it answers -1. With
// member 2 set to 1 every write raises /IllegalArgumentException "write refused".
constexpr const char PRELUDE[] = R"tasm(
fsRead: growFrame 3
        push member[0, 0]
        push local[0]
        push local[1]
        push local[2]
        callMethod @readFile, 4
        returnFromMethod
fsWrite: growFrame 4
        compare member[0, 2], 1
        jumpIfEqual @fsRaise
        compare member[0, 1], 0
        jumpIfLess @fsAll
        compare local[2], member[0, 1]
        jumpIfLessEqual @fsTake
        assign r0, -1
        returnFromMethod
fsTake: subAssign member[0, 1], local[2]
fsAll:  push member[0, 0]
        push local[0]
        push local[1]
        push local[2]
        callMethod @writeFile, 4
        returnFromMethod
fsRaise: newObject class[28]
        assign local[3], r0
        enterObject local[3]
        push "write refused"
        callMethod @excNew, 1
        leaveObject
        throwValue local[3]
fsSeek: growFrame 2
        push member[0, 0]
        push local[0]
        push local[1]
        callMethod @seekFile, 3
        returnFromMethod
fsPos:  growFrame 1
        push member[0, 0]
        callMethod @getFileSeek, 1
        returnFromMethod
fsLength: growFrame 1
        push member[0, 0]
        callMethod @fileLength, 1
        returnFromMethod
fsAvail: growFrame 1
        assign r0, 0
        returnFromMethod
fsClose: growFrame 1
        returnFromMethod
fsInit: assign member[0, 0], 0
        assign member[0, 1], -1
        assign member[0, 2], 0
        endInitializer

; openFs(path, mode): a FileStream over the opened file
openFs: growFrame 4
        push local[0]
        push local[1]
        callMethod @openFile, 2
        assign local[2], r0
        newObject @fsCell
        assign local[3], r0
        enterObject local[3]
        assign member[0, 0], local[2]
        leaveObject
        assign r0, local[3]
        returnFromMethod

; closeFs(stream)
closeFs: growFrame 1
        loadField local[0], 0, 0
        push r0
        callMethod @closeFile, 1
        returnFromMethod

; newArchive(): a constructed /ZipArchive
newArchive: growFrame 2
        newObject class[48]
        assign local[1], r0
        enterObject local[1]
        callMethod @zaNew, 0
        leaveObject
        assign r0, local[1]
        returnFromMethod

; newZipFile(name, stream, directory, time)
newZipFile: growFrame 5
        newObject class[49]
        assign local[4], r0
        enterObject local[4]
        push local[0]
        push local[1]
        push local[2]
        push local[3]
        callMethod @zfNew, 4
        leaveObject
        assign r0, local[4]
        returnFromMethod

; addEntry(archive, name, source path or null, directory, time): notes what
; createEntry answers
addEntry: growFrame 7
        assign local[5], null
        compare local[2], null
        jumpIfEqual @aeMake
        push local[2]
        push "r"
        callMethod @openFs, 2
        assign local[5], r0
aeMake: push local[1]
        push local[5]
        push local[3]
        push local[4]
        callMethod @newZipFile, 4
        assign local[6], r0
        enterObject local[0]
        push local[6]
        callMethod @zaCreateEntry, 1
        leaveObject
        push r0
        callMethod @note, 1
        compare local[5], null
        jumpIfEqual @aeDone
        push local[5]
        callMethod @closeFs, 1
aeDone: returnFromMethod

; dumpArchive(archive, out): notes the entry count, then per entry its name and
; directory flag and, for a file, what open answers and the last read result;
; the bytes read go to the out stream's file
dumpArchive: growFrame 9
        push class[2]
        push type[1]
        push 4096
        newArrayFromDims
        assign local[6], r0
        enterObject local[0]
        callMethod @zaCount, 0
        leaveObject
        assign local[2], r0
        push r0
        callMethod @note, 1
        assign local[3], 0
daLoop: compare local[3], local[2]
        jumpIfGreaterEqual @daDone
        enterObject local[0]
        push local[3]
        callMethod @zaGetEntry, 1
        leaveObject
        assign local[4], r0
        enterObject local[4]
        callMethod @zeGetName, 0
        leaveObject
        push r0
        callMethod @note, 1
        enterObject local[4]
        callMethod @zeIsDir, 0
        leaveObject
        assign local[8], r0
        push r0
        callMethod @note, 1
        compare local[8], true
        jumpIfEqual @daNext
        enterObject local[4]
        callMethod @zeGetFile, 0
        leaveObject
        assign local[5], r0
        enterObject local[5]
        callMethod @zfOpen, 0
        leaveObject
        push r0
        callMethod @note, 1
daRead: enterObject local[5]
        push local[6]
        push 0
        push 4096
        callMethod @zfRead, 3
        leaveObject
        assign local[7], r0
        compare local[7], 0
        jumpIfLessEqual @daEnd
        loadField local[1], 0, 0
        push r0
        push local[6]
        push 0
        push local[7]
        callMethod @writeFile, 4
        jump @daRead
daEnd:  push local[7]
        callMethod @note, 1
        enterObject local[5]
        callMethod @zfClose, 0
        leaveObject
daNext: addAssign local[3], 1
        jump @daLoop
daDone: returnFromMethod

; readAll(path, out): opens the archive at path through a new FileStream, notes
; what open answers and the comment, and dumps it
readAll: growFrame 4
        push local[0]
        push "r"
        callMethod @openFs, 2
        assign local[2], r0
        callMethod @newArchive, 0
        assign local[3], r0
        enterObject local[3]
        push local[2]
        callMethod @zaOpen, 1
        leaveObject
        push r0
        callMethod @note, 1
        enterObject local[3]
        callMethod @zaGetComment, 0
        leaveObject
        push r0
        callMethod @note, 1
        push local[3]
        push local[1]
        callMethod @dumpArchive, 2
        enterObject local[3]
        callMethod @zaFinish, 0
        leaveObject
        push local[2]
        callMethod @closeFs, 1
        returnFromMethod

.constants
        classcell fsCell
.end
.class FileStream cell=@fsCell path="/t/FileStream" init=@fsInit super=class[33]
        method read "/int@/t/FileStream/read(/byte[],/int,/int)" @fsRead
        method write "/int@/t/FileStream/write(/byte[],/int,/int)" @fsWrite
        method seek "/long@/t/FileStream/seek(/int,/long)" @fsSeek
        method getPosition "/long@/t/FileStream/getPosition()" @fsPos
        method length "/long@/t/FileStream/length()" @fsLength
        method available "/long@/t/FileStream/available(/bool)" @fsAvail
        method close "/void@/t/FileStream/close()" @fsClose
        field handle "/long@/t/FileStream/handle"
        field budget "/long@/t/FileStream/budget"
        field raising "/int@/t/FileStream/raising"
.end

.link
note:        nativeStub native[900, 14, 6], "/void@/T/note()"
excNew:      nativeStub native[28, 14, 1], "/Exception@/Exception/Exception(/String)"
openFile:    nativeStub native[11, 23, 4], "/long@/_system_/openFile#C(/String,/String)"
closeFile:   nativeStub native[11, 23, 5], "/bool@/_system_/closeFile#C(/long)"
seekFile:    nativeStub native[11, 23, 6], "/long@/_system_/seekFile#C(/long,/int,/long)"
getFileSeek: nativeStub native[11, 23, 7], "/long@/_system_/getFileSeek#C(/long)"
fileLength:  nativeStub native[11, 23, 8], "/long@/_system_/fileLength#C(/long)"
readFile:    nativeStub native[11, 23, 10], "/long@/_system_/readFile#C(/long,/byte[],/long,/long)"
writeFile:   nativeStub native[11, 23, 11], "/long@/_system_/writeFile#C(/long,/byte[],/long,/long)"
zaNew:       nativeStub native[48, 14, 0], "/ZipArchive/ZipArchive()"
zaOpen:      nativeStub native[48, 14, 1], "/bool@/ZipArchive/open(/Stream)"
zaCreate:    nativeStub native[48, 14, 2], "/bool@/ZipArchive/create(/Stream)"
zaCount:     nativeStub native[48, 14, 3], "/int@/ZipArchive/getEntriesCount()"
zaGetEntry:  nativeStub native[48, 14, 4], "/ZipEntry@/ZipArchive/getEntry(/int)"
zaFind:      nativeStub native[48, 14, 5], "/ZipEntry@/ZipArchive/findEntry(/String)"
zaClose:     nativeStub native[48, 14, 6], "/void@/ZipArchive/close()"
zaFinish:    nativeStub native[48, 14, 7], "/void@/ZipArchive/finish()"
zaCreateEntry: nativeStub native[48, 14, 8], "/bool@/ZipArchive/createEntry(/ZipFile)"
zaSetComment: nativeStub native[48, 14, 9], "/void@/ZipArchive/setComment(/String)"
zaGetComment: nativeStub native[48, 14, 10], "/String@/ZipArchive/getComment()"
zaFinalize:  nativeStub native[48, 14, 11], "/void@/ZipArchive/finalize()"
zfNew:       nativeStub native[49, 14, 0], "/ZipFile/ZipFile(/String,/Stream,/bool,/long)"
zfOpen:      nativeStub native[49, 14, 1], "/bool@/ZipFile/open()"
zfEof:       nativeStub native[49, 14, 2], "/bool@/ZipFile/eof()"
zfClose:     nativeStub native[49, 14, 3], "/void@/ZipFile/close()"
zfRead:      nativeStub native[49, 14, 4], "/int@/ZipFile/read(/byte[],/int,/int)"
zfFinalize:  nativeStub native[49, 14, 5], "/void@/ZipFile/finalize()"
zeNew:       nativeStub native[50, 14, 0], "/ZipEntry/ZipEntry()"
zeGetFile:   nativeStub native[50, 14, 1], "/ZipFile@/ZipEntry/getFile()"
zeIsDir:     nativeStub native[50, 14, 2], "/bool@/ZipEntry/isDirectory()"
zeSetComment: nativeStub native[50, 14, 3], "/void@/ZipEntry/setComment(/String)"
zeSetName:   nativeStub native[50, 14, 4], "/void@/ZipEntry/setName(/String)"
zeGetComment: nativeStub native[50, 14, 5], "/String@/ZipEntry/getComment()"
zeGetName:   nativeStub native[50, 14, 6], "/String@/ZipEntry/getName()"
)tasm";

// A program: its main (after the entry call) followed by the prelude.
std::string program(const std::string& main) {
    // The order is fixed. The main text comes first in the .code section, and PRELUDE continues
    // that same section with its methods before it switches to .constants, .class and .link. So
    // main has to define the label main and end in returnFromMethod, since the next code in the
    // text is fsRead.
    return "        callProgramEntry @main\n        endOfCode\n.code\n" + main + PRELUDE;
}

// A tasm string literal of a path (the test folders hold no quotes).
std::string literal(const std::string& text) {
    // Only the quotes are added and nothing is escaped, so a quote inside text would end the
    // literal early.
    return "\"" + text + "\"";
}

// Turns pairs of hex digits into bytes: "6869" gives "hi". A character that is no hex digit at the
// start of a pair makes stoi throw.
std::string unhex(const std::string& digits) {
    std::string out;
    // Comparing i + 1 with the size, and not i with size() - 1, keeps empty input out of the loop,
    // because size() is unsigned and would wrap. A single digit left at the end is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The main method of a program as a list of calls, each in a try block of its own
// so that what it answers, or what it raises, is noted and the program goes on.
class MainBuilder {
public:
    // VOID notes "void" after a return (a void native leaves R0 as it was).
    enum Note { VALUE, NULLNESS, NOTHING, VOID };

    // Locals 0 to base - 1 are the program's; each call gets a fresh local above
    // them for its result, since a local that once held a bool takes only bools.
    explicit MainBuilder(int base) : base_(base) {}

    // Calls the stub on the receiver (a local, or "" for a static call) and notes
    // the result as it is, as "null" / "object", or not at all; a raise is noted
    // as the exception. store, when given, receives the result.
    void call(const std::string& receiver, const std::string& stub,
              const std::vector<std::string>& args, Note note = VALUE,
              const std::string& store = "") {
        // The running number names everything that belongs to this call: the result local and the
        // labels x, y, n and m. With a base of 12 the first call uses local[12], x0 and y0, the
        // second local[13], x1 and y1, so no label or result local is used twice in one program.
        int n = labels_++;
        std::string result = "local[" + std::to_string(base_ + n) + "]";
        std::string caught = "x" + std::to_string(n);
        std::string done = "y" + std::to_string(n);
        // The receiver is entered before the try block and left at the done label, which both the
        // normal path and the catch path reach. Entering it inside the block would leave the
        // pairing open to where a raise happens.
        if (!receiver.empty()) {
            line("enterObject " + receiver);
        }
        // The arguments are pushed inside the try block, in the order given, and the count passed
        // to callMethod is taken from the same list, so the two cannot drift apart.
        line("addCatchClause class[10], @" + caught);
        line("enterTry 0");
        for (const std::string& a : args) {
            line("push " + a);
        }
        line("callMethod @" + stub + ", " + std::to_string(args.size()));
        // VOID stores a fixed text because R0 would still hold the answer of some earlier call. A
        // raise skips this line, so a void native that raises is noted as its exception and not as
        // "void".
        line("assign " + result + (note == VOID ? ", \"void\"" : ", r0"));
        line("leaveTry 0");
        line("endFinally");
        // The normal path jumps over the catch code. Both paths run an endFinally of their own
        // before they meet at the done label.
        line("jump @" + done);
        line("endFinally", caught);
        // The exception takes the place of the answer in the same local, so the code after the
        // done label treats both alike.
        line("assign " + result + ", exception");
        // The done label needs an instruction to stand on. With a receiver that is the
        // leaveObject; a static call has nothing to leave, so the result is assigned to itself,
        // which changes nothing.
        line(receiver.empty() ? "assign " + result + ", " + result : "leaveObject", done);
        // This runs after a raise too, so store then holds the exception and not the object the
        // program expects; later calls on that local would work on the exception. Since a local
        // that held a bool takes only bools, store should not be shared between bool results and
        // objects.
        if (!store.empty()) {
            line("assign " + store + ", " + result);
        }
        // NOTHING matches neither branch, so a raise under it leaves no mark in the trace. Use
        // VOID where a raise of a void native has to show.
        if (note == VALUE || note == VOID) {
            line("push " + result);
            line("callMethod @note, 1");
        } else if (note == NULLNESS) {
            line("compare " + result + ", null");
            line("jumpIfEqual @n" + std::to_string(n));
            line("push \"object\"");
            line("jump @m" + std::to_string(n));
            // Both branches push exactly one string and meet at label m, where a single note call
            // takes it.
            line("push \"null\"", "n" + std::to_string(n));
            line("callMethod @note, 1", "m" + std::to_string(n));
        }
    }
    // Appends one instruction, with a label in front or indented by eight spaces. Lines added
    // directly get no try block and no local of their own, so a raise in them is not caught by
    // this builder.
    void line(const std::string& text, const std::string& label = "") {
        body_ += (label.empty() ? std::string(8, ' ') : label + ": ") + text + "\n";
    }
    // Call this after the last call(), because the frame size is the base plus the number of calls
    // made so far. With base 8 and 30 calls it is growFrame 38, which covers local[8] to
    // local[37].
    std::string text() const {
        return "main:   growFrame " + std::to_string(base_ + labels_) + "\n" + body_ +
               "        assign r0, 0\n        returnFromMethod\n";
    }

private:
    // The instructions so far, without the growFrame line, whose size is known only at the end.
    std::string body_;
    // The first local for results; the locals below it belong to the program and are picked by
    // hand.
    int base_;
    // Counts the calls made: it numbers their labels and result locals and sizes the frame in
    // text().
    int labels_ = 0;
};

// Gives each test a work folder of its own for the sources, the archives and the data read back.
// The tests share one pattern: the peer script prepares files, a program built here runs on the
// runtime, and then its trace and the files it left are compared.
class ZipStreams : public RuntimeHarness {
protected:
    void SetUp() override {
        // The harness goes first, because dir_ is its member and create_directory below makes only
        // the last folder of the path, so dir_ has to exist by then.
        RuntimeHarness::SetUp();
        if (!peer::haveTool("python3") || !peer::haveTool("zip") || !peer::haveTool("unzip")) {
            // Leaves SetUp at once, so work_ stays unset. GoogleTest then skips the test body but
            // still calls TearDown.
            GTEST_SKIP() << "python3, zip and unzip are needed";
        }
        work_ = dir_ + "/zip";
        std::filesystem::create_directory(work_);
    }
    void TearDown() override {
        // With an error_code a failed removal is reported there instead of thrown, so the
        // harness's own TearDown still runs.
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
        RuntimeHarness::TearDown();
    }

    // A name may end in a slash: path("src/") keeps it, so that a file name can be appended
    // directly.
    std::string path(const std::string& name) const { return work_ + "/" + name; }
    // Only the script's path is quoted here. The arguments are passed on as they stand, so a
    // caller quotes those with spaces or other special characters.
    std::string peerCommand(const std::string& args) const {
        return "python3 " + peer::quote(peer::supportScript("zip_script_peer.py")) + " " + args;
    }
    // A std::string keeps zero bytes, so binary files can be compared with == and searched with
    // find.
    std::string bytesOf(const std::string& file) const {
        peer::Bytes b = peer::readFile(file);
        return std::string(b.begin(), b.end());
    }

    // The work folder, without a slash at the end; path() adds it.
    std::string work_;
};

// Round trip of four kinds of entry: text, a directory, random bytes and an empty file. One
// program writes the archive and reads it back through a new stream; unzip and zipfile then judge
// the same file, so an error shared by our writer and reader would still show.
TEST_F(ZipStreams, WrittenArchivePassesUnzipAndZipfileAndReadsBack) {
    // This makes the files under src/, so it has to run before the program opens them and before
    // they are compared below.
    ASSERT_EQ(peer::run(peerCommand("corpus " + peer::quote(work_))), 0);
    std::string src = path("src/");
    // The archive is closed before its stream, because close still writes the central directory
    // and the end record, which carries the comment set just before. In the second half the path
    // of out.zip is pushed ahead of the two arguments of openFs. It stays on the stack beneath
    // them and becomes the first argument of readAll, with local[3] as the second.
    std::string main = R"tasm(
main:   growFrame 6
        push )tasm" + literal(path("out.zip")) +
                       R"tasm(
        push "w"
        callMethod @openFs, 2
        assign local[1], r0
        callMethod @newArchive, 0
        assign local[2], r0
        enterObject local[2]
        push local[1]
        callMethod @zaCreate, 1
        leaveObject
        push r0
        callMethod @note, 1
        push local[2]
        push "text.txt"
        push )tasm" + literal(src + "text.txt") +
                       R"tasm(
        push false
        push long[1700000000000]
        callMethod @addEntry, 5
        push local[2]
        push "dir/"
        push null
        push true
        push long[1700000000000]
        callMethod @addEntry, 5
        push local[2]
        push "random.bin"
        push )tasm" + literal(src + "random.bin") +
                       R"tasm(
        push false
        push long[1700000000000]
        callMethod @addEntry, 5
        push local[2]
        push "empty.txt"
        push )tasm" + literal(src + "empty.txt") +
                       R"tasm(
        push false
        push long[1700000000000]
        callMethod @addEntry, 5
        enterObject local[2]
        push "archive comment"
        callMethod @zaSetComment, 1
        callMethod @zaClose, 0
        leaveObject
        push local[1]
        callMethod @closeFs, 1
        push )tasm" + literal(path("out.zip")) +
                       R"tasm(
        push )tasm" + literal(path("back.out")) +
                       R"tasm(
        push "w"
        callMethod @openFs, 2
        assign local[3], r0
        push local[3]
        callMethod @readAll, 2
        push local[3]
        callMethod @closeFs, 1
        assign r0, 0
        returnFromMethod
)tasm";
    run(program(main), 0);
    // The first true is create, the next four are the createEntry answers noted by addEntry, and
    // the sixth is open in readAll. After the comment and the count, a file gives its name, the
    // directory flag, the answer of open and the last read result, where 0 is a normal end. The
    // directory gives only name and flag, since dumpArchive does not open it.
    EXPECT_EQ(trace(),
              "true;true;true;true;true;true;archive comment;4;text.txt;false;true;0;dir/;true;"
              "random.bin;false;true;0;empty.txt;false;true;0;");
    std::string output;
    EXPECT_EQ(peer::run("unzip -t " + peer::quote(path("out.zip")), &output), 0) << output;
    // The script gets the archive, the expected comment and then one name=source pair for each
    // entry, with the word dir as the source of the directory. The comment is in quotes because it
    // holds a space.
    EXPECT_EQ(
        peer::run(peerCommand("check " + peer::quote(path("out.zip")) +
                              " 'archive comment' text.txt=" + src + "text.txt dir/=dir" +
                              " random.bin=" + src + "random.bin empty.txt=" + src + "empty.txt"),
                  &output),
        0);
    // The same string held the output of unzip -t before, so this also depends on run replacing
    // what is in it.
    EXPECT_EQ(output, "ok\n");
    // dumpArchive appends the data of all entries to one file in archive order. The directory and
    // the empty file add nothing, which leaves the text followed by the random bytes.
    EXPECT_EQ(bytesOf(path("back.out")), bytesOf(src + "text.txt") + bytesOf(src + "random.bin"));
}

// Archives of zip (stored, deflated, commented, directories, a stored inner zip)
// and of Python (duplicate names, a 40 KiB comment) read byte for byte.
TEST_F(ZipStreams, ReadsArchivesOfZipAndPython) {
    // Besides the archives this writes corpus.txt, the list of their names that drives the rest of
    // the test.
    ASSERT_EQ(peer::run(peerCommand("corpus " + peer::quote(work_))), 0);
    std::vector<std::string> archives;
    {
        std::string list = bytesOf(path("corpus.txt"));
        size_t at = 0;
        // Takes the names line by line: for "a\nb\n" the first round gives "a" and moves at to 2,
        // the second gives "b" and moves it to 4, where no newline is left. A last line without a
        // newline would be dropped.
        for (size_t end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
            archives.push_back(list.substr(at, end - at));
        }
    }
    // Without a lower bound, an empty or cut list would let the test pass with little or nothing
    // checked.
    ASSERT_GE(archives.size(), 7u);
    // All archives are read by one program, so a reader that leaves something behind can disturb
    // the next one and show up. local[1] is the out stream of the current archive and is used
    // again for each.
    std::string main = "main:   growFrame 2\n";
    std::string expected;
    std::string expectedData;
    for (const std::string& name : archives) {
        // The archive's path waits on the stack while openFs takes the two values above it, and
        // then serves as the first argument of readAll.
        main += "        push " + literal(path(name)) + "\n        push " +
                literal(path(name + ".out")) + "\n        push \"w\"\n" +
                "        callMethod @openFs, 2\n        assign local[1], r0\n" +
                "        push local[1]\n        callMethod @readAll, 2\n" +
                "        push local[1]\n        callMethod @closeFs, 1\n";
        std::string lines;
        // The script plays the part of readAll with Python's zipfile: it writes the data it
        // expects to the .want file and prints the comment in hex on the first line and the
        // expected trace on the second.
        ASSERT_EQ(peer::run(peerCommand("expect " + peer::quote(path(name)) + " " +
                                        peer::quote(path(name + ".want"))),
                            &lines),
                  0)
            << lines;
        // The comment comes in hex so that a line break inside it cannot be taken for the end of
        // the first line. For "6869\n1;a;\n" newline is 4 and the size 10, so the comment is "hi"
        // and the rest is the 4 characters "1;a;", without the final newline. The leading "true;"
        // is the answer of open. An archive without a comment gives an empty first line and so
        // "true;;".
        size_t newline = lines.find('\n');
        expected += "true;" + unhex(lines.substr(0, newline)) + ";" +
                    lines.substr(newline + 1, lines.size() - newline - 2);
    }
    main += "        assign r0, 0\n        returnFromMethod\n";
    run(program(main), 0);
    EXPECT_EQ(trace(), expected);
    // The trace shows only names, flags and results; the bytes themselves are compared here. The
    // scoped trace tells which archive failed.
    for (const std::string& name : archives) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bytesOf(path(name + ".out")), bytesOf(path(name + ".want")));
    }
}

// Garbage, a cut archive and zip64 archives are no archives; a changed data byte
// reads as -3 at the entry's end.
TEST_F(ZipStreams, DamagedArchives) {
    // Makes the six archives named below.
    ASSERT_EQ(peer::run(peerCommand("damaged " + peer::quote(work_))), 0);
    std::string main = "main:   growFrame 2\n";
    // The order matters: the expected trace lists four refused archives first and then the two
    // that open.
    for (const char* name : {"garbage.zip", "truncated.zip", "zip64.zip", "ffffffff.zip",
                             "flipped_stored.zip", "flipped_deflated.zip"}) {
        main += "        push " + literal(path(name)) + "\n        push " +
                literal(path(std::string(name) + ".out")) + "\n        push \"w\"\n" +
                "        callMethod @openFs, 2\n        assign local[1], r0\n" +
                "        push local[1]\n        callMethod @readAll, 2\n" +
                "        push local[1]\n        callMethod @closeFs, 1\n";
    }
    main += "        assign r0, 0\n        returnFromMethod\n";
    run(program(main), 0);
    // What readAll notes when open fails: false, an empty comment and a count of 0. The program
    // does not stop there, so this also shows that getComment, getEntriesCount and finish can be
    // called on an archive that did not open.
    std::string refused = "false;;0;";
    // A changed byte does not stop open, so both flipped archives still list two entries. Reading
    // text.txt ends in -3 instead of 0, while second.txt in the same archive reads to a normal
    // end: the damage stays within its entry. The result is the same for stored and deflated data.
    EXPECT_EQ(trace(), refused + refused + refused + refused +
                           "true;;2;text.txt;false;true;-3;second.txt;false;true;0;"
                           "true;;2;text.txt;false;true;-3;second.txt;false;true;0;");
}

// Lookups, errors and lifetimes: entries and readers of closed or finished
// archives, open twice, createEntry on a reader, the constructors' errors and
// the ranges of read.
TEST_F(ZipStreams, EntriesReadersAndArchivesAfterCloseAndFinish) {
    ASSERT_EQ(peer::run(peerCommand("corpus " + peer::quote(work_))), 0);
    const std::string stale =
        "/IllegalArgumentException|msg=zip entry is no longer valid: its archive was closed|"
        "code=null;";
    // Twelve locals are kept for the program, so the results start at local[12].
    MainBuilder m(12);
    // local[2] the archive's stream, local[3] the archive, local[4] a directory
    // entry, local[5] a file entry, local[6] its reader, local[7] a buffer,
    // local[8] a described entry, local[9] a scratch object
    m.call("", "openFs", {literal(path("dirs.zip")), "\"r\""}, MainBuilder::NOTHING, "local[2]");
    m.call("", "newArchive", {}, MainBuilder::NOTHING, "local[3]");
    // The buffer is made by plain lines, as no stub is called for it: a byte array of 4096, the
    // length that the range errors below report.
    m.line("push class[2]");
    m.line("push type[1]");
    m.line("push 4096");
    m.line("newArrayFromDims");
    m.line("assign local[7], r0");
    m.call("local[3]", "zaOpen", {"local[2]"});
    // An open archive refuses a second open and a create with false, and stays as it was: the
    // count that follows is still 4.
    m.call("local[3]", "zaOpen", {"local[2]"});
    m.call("local[3]", "zaCreate", {"local[2]"});
    m.call("local[3]", "zaCount", {});
    // With four entries the valid indexes are 0 to 3, so -1 and 4 are the nearest ones outside.
    // Both answer null and do not raise, as does a name that is not there; only a null name
    // raises.
    m.call("local[3]", "zaGetEntry", {"-1"}, MainBuilder::NULLNESS);
    m.call("local[3]", "zaGetEntry", {"4"}, MainBuilder::NULLNESS);
    m.call("local[3]", "zaFind", {"\"absent\""}, MainBuilder::NULLNESS);
    m.call("local[3]", "zaFind", {"null"});
    m.call("local[3]", "zaGetEntry", {"0"}, MainBuilder::NULLNESS, "local[4]");
    // Entry 0 is a directory, and asking it for a reader raises "FMT ERROR".
    m.call("local[4]", "zeGetFile", {});
    m.call("local[3]", "zaFind", {"\"dir/inner/deep.txt\""}, MainBuilder::NULLNESS, "local[5]");
    // Renaming changes what getName answers but not the lookup: findEntry still knows the entry by
    // its name in the archive. The entry found that way reports "renamed.txt", so the new name
    // belongs to the archive's entry and not just to the object it was set through.
    m.call("local[5]", "zeSetName", {"\"renamed.txt\""}, MainBuilder::NOTHING);
    m.call("local[5]", "zeGetName", {});
    m.call("local[3]", "zaFind", {"\"renamed.txt\""}, MainBuilder::NULLNESS);
    m.call("local[3]", "zaFind", {"\"dir/inner/deep.txt\""}, MainBuilder::NOTHING, "local[9]");
    m.call("local[9]", "zeGetName", {});
    m.call("local[5]", "zeSetComment", {"\"a comment\""}, MainBuilder::NOTHING);
    m.call("local[5]", "zeGetComment", {});
    m.call("local[5]", "zeSetComment", {"null"});
    m.call("local[5]", "zeSetName", {"null"});
    m.call("local[5]", "zeGetFile", {}, MainBuilder::NULLNESS, "local[6]");
    // A reader answers -6 until it has been opened.
    m.call("local[6]", "zfRead", {"local[7]", "0", "10"});
    m.call("local[6]", "zfOpen", {});
    // 4090 + 10 is 4100, past the 4096 bytes of the buffer. The next two try a negative offset and
    // a negative length; the message for the length of -1 says "request len = 0". None of these
    // errors spoils the reader, which still gives the full 100 bytes afterwards.
    m.call("local[6]", "zfRead", {"local[7]", "4090", "10"});
    m.call("local[6]", "zfRead", {"local[7]", "-1", "2"});
    m.call("local[6]", "zfRead", {"local[7]", "0", "-1"});
    m.call("local[6]", "zfRead", {"null", "0", "1"});
    m.call("local[6]", "zfRead", {"local[7]", "0", "100"});
    // A described entry: open has no data; a reading archive takes no entry.
    m.call("", "newZipFile", {"\"new.txt\"", "local[2]", "false", "long[0]"}, MainBuilder::NOTHING,
           "local[8]");
    m.call("local[8]", "zfOpen", {});
    m.call("local[3]", "zaCreateEntry", {"local[8]"});
    m.call("local[3]", "zaCreateEntry", {"null"});
    m.call("", "newZipFile", {"null", "local[2]", "false", "long[0]"});
    m.call("", "newZipFile", {"\"n\"", "null", "false", "long[0]"});
    // The object is made by hand to reach the constructor, which raises: a program gets its
    // entries from an archive and cannot build one.
    m.line("newObject class[50]");
    m.line("assign local[9], r0");
    m.call("local[9]", "zeNew", {});
    // After close: entries raise, the reader reads -6, nothing is found.
    m.call("local[3]", "zaClose", {}, MainBuilder::NOTHING);
    // These four calls give the four stale errors in a row. The entry object itself still exists,
    // but each of its methods finds the archive closed.
    m.call("local[5]", "zeGetName", {});
    m.call("local[5]", "zeIsDir", {});
    m.call("local[5]", "zeGetFile", {});
    m.call("local[5]", "zeSetComment", {"\"c\""});
    m.call("local[6]", "zfRead", {"local[7]", "0", "10"});
    m.call("local[6]", "zfOpen", {});
    // A closed archive acts as an empty one: lookups give null and the count is 0.
    m.call("local[3]", "zaFind", {"\"empty.txt\""}, MainBuilder::NULLNESS);
    m.call("local[3]", "zaCount", {});
    // Opened again, the old entry stays stale.
    m.call("local[3]", "zaOpen", {"local[2]"});
    m.call("local[3]", "zaCount", {});
    // Entries are tied to one opening, so the old object must be replaced by a newly fetched one,
    // as the next line does.
    m.call("local[5]", "zeGetName", {});
    m.call("local[3]", "zaGetEntry", {"2"}, MainBuilder::NOTHING, "local[5]");
    m.call("local[5]", "zeGetFile", {}, MainBuilder::NOTHING, "local[6]");
    m.call("local[6]", "zfOpen", {});
    // After finish: no peer.
    m.call("local[3]", "zaFinish", {}, MainBuilder::NOTHING);
    // The reader was open when finish was called, so this shows that finish cuts off a reader in
    // use: read gives -6, open and eof give false, and none of them raises.
    m.call("local[6]", "zfRead", {"local[7]", "0", "10"});
    m.call("local[6]", "zfOpen", {});
    m.call("local[6]", "zfEof", {});
    m.call("local[5]", "zeGetName", {});
    m.call("local[3]", "zaCount", {});
    m.call("local[3]", "zaGetEntry", {"0"}, MainBuilder::NULLNESS);
    m.call("local[3]", "zaFind", {"\"empty.txt\""}, MainBuilder::NULLNESS);
    // After finish the comment is null, while an archive that only failed to open gives an empty
    // string.
    m.call("local[3]", "zaGetComment", {});
    m.call("local[3]", "zaSetComment", {"\"x\""}, MainBuilder::NOTHING);
    m.call("local[3]", "zaCreateEntry", {"local[8]"});
    // Unlike close, finish is final. The stream passed here is valid and its file still open, yet
    // open and create both raise "stream is nilptr".
    m.call("local[3]", "zaOpen", {"local[2]"});
    m.call("local[3]", "zaCreate", {"local[2]"});
    // Closing, finishing and finalising once more has to be harmless. These calls note nothing;
    // the -6 of the read after them shows that the program got past them.
    m.call("local[3]", "zaClose", {}, MainBuilder::NOTHING);
    m.call("local[3]", "zaFinish", {}, MainBuilder::NOTHING);
    m.call("local[3]", "zaFinalize", {}, MainBuilder::NOTHING);
    m.call("local[6]", "zfFinalize", {}, MainBuilder::NOTHING);
    m.call("local[6]", "zfRead", {"local[7]", "0", "10"});
    m.call("", "closeFs", {"local[2]"}, MainBuilder::NOTHING);
    run(program(m.text()), 0);
    const std::string npe = "/NullPointerException|msg=null|code=null;";
    const std::string range =
        "/IndexOutOfBoundsException|msg=object = 0x? , type = 1, length "
        "of array  = 4096, access index = ";
    // The range errors contain the object's address, which differs from run to run. "object = 0x"
    // has 11 characters, so at + 11 is the first digit and at + 19 the place after eight digits:
    // "object = 0x12ab34cd , type" becomes "object = 0x? , type". The search goes on 12 characters
    // later, behind the question mark. An address of another width would not be masked correctly.
    std::string seen = trace();
    for (size_t at = 0; (at = seen.find("object = 0x", at)) != std::string::npos; at += 12) {
        seen = seen.substr(0, at + 11) + "?" + seen.substr(at + 19);
    }
    // The pieces follow the order of the calls above, leaving out those made with NOTHING. A call
    // added or moved there needs its piece added or moved here.
    EXPECT_EQ(seen,
              "true;false;false;4;null;null;null;"
              "/IllegalArgumentException|msg=entry name is null|code=null;object;"
              "/IllegalArgumentException|msg=FMT ERROR|code=null;object;renamed.txt;null;"
              "renamed.txt;a comment;"
              "/IllegalArgumentException|msg=comment is nilptr|code=null;"
              "/IllegalArgumentException|msg=name is nilptr|code=null;object;"
              "-6;true;" +
                  range + "4090, request len = 10|code=null;" + range +
                  "-1, request len = 2|code=null;" + range + "0, request len = 0|code=null;" + npe +
                  "100;false;false;"
                  "/IllegalArgumentException|msg=file is nilptr|code=null;"
                  "/IllegalArgumentException|msg=name is null|code=null;"
                  "/IllegalArgumentException|msg=Stream is null|code=null;"
                  "/IllegalArgumentException|msg=this class can not instance|code=null;" +
                  stale + stale + stale + stale + "-6;false;null;0;true;4;" + stale +
                  "true;-6;false;false;" + stale +
                  "0;null;null;null;false;"
                  "/IllegalArgumentException|msg=stream is nilptr|code=null;"
                  "/IllegalArgumentException|msg=stream is nilptr|code=null;-6;");
}

// Writers: create twice, open on a writer, an entry of a writer has no data to
// read, a writer finalised without close leaves no central directory, a Stream
// whose writes stop after N bytes, and one that raises at close.
TEST_F(ZipStreams, WritersThatFailOrAreNotClosed) {
    ASSERT_EQ(peer::run(peerCommand("corpus " + peer::quote(work_))), 0);
    std::string src = path("src/");
    // Eight locals are kept for the program; the four archives share local[2] to local[4], which
    // each round sets anew.
    MainBuilder m(8);
    // local[2] a stream, local[3] an archive, local[4] an entry
    for (const char* name : {"final.zip", "limited.zip", "short.zip", "raising.zip"}) {
        m.call("", "openFs", {literal(path(name)), "\"w\""}, MainBuilder::NOTHING, "local[2]");
        m.call("", "newArchive", {}, MainBuilder::NOTHING, "local[3]");
        // A std::string makes the comparisons below compare text and not pointers.
        std::string which = name;
        if (which == "limited.zip") {
            m.line("enterObject local[2]");
            // A budget of 100 bytes. The local header takes 30 bytes plus 8 for "text.txt", which
            // leaves 62. The data does not fit, and since a refused write takes nothing off the
            // budget, the 22 bytes of the end record can still be written at close.
            m.line("assign member[0, 1], 100");
            m.line("leaveObject");
        } else if (which == "short.zip") {
            // The entry (39 + 2 + 16 bytes) fits, the central record does not.
            m.line("enterObject local[2]");
            m.line("assign member[0, 1], 60");
            m.line("leaveObject");
        }
        m.call("local[3]", "zaCreate", {"local[2]"});
        if (which == "final.zip") {
            // An archive being written refuses create and open in the same way as one being read.
            m.call("local[3]", "zaCreate", {"local[2]"});
            m.call("local[3]", "zaOpen", {"local[2]"});
            // addEntry notes the answer of createEntry itself, so NOTHING keeps its own leftover
            // R0 out of the trace.
            m.call("", "addEntry",
                   {"local[3]", "\"text.txt\"", literal(src + "text.txt"), "false", "long[0]"},
                   MainBuilder::NOTHING);
            m.call("local[3]", "zaCount", {});
            m.call("local[3]", "zaGetEntry", {"0"}, MainBuilder::NOTHING, "local[4]");
            m.call("local[4]", "zeGetName", {});
            // A written entry can be listed and named, but asking it for a reader raises, as it
            // does for a directory.
            m.call("local[4]", "zeGetFile", {});
            // Finalising stands in for a writer that is dropped without close: it ends the
            // archive, so the count falls to 0 and the entry goes stale, but writes no central
            // directory.
            m.call("local[3]", "zaFinalize", {}, MainBuilder::NOTHING);
            m.call("local[3]", "zaCount", {});
            m.call("local[4]", "zeGetName", {});
        } else if (which == "limited.zip") {
            m.call("", "addEntry",
                   {"local[3]", "\"text.txt\"", literal(src + "text.txt"), "false", "long[0]"},
                   MainBuilder::NOTHING);
            m.call("local[3]", "zaCount", {});
            // VOID and not NOTHING, so that the trace proves that close did not raise although a
            // write had failed before.
            m.call("local[3]", "zaClose", {}, MainBuilder::VOID);
        } else if (which == "short.zip") {
            m.call("", "addEntry",
                   {"local[3]", "\"empty.txt\"", literal(src + "empty.txt"), "false", "long[0]"},
                   MainBuilder::NOTHING);
            // Only 60 - 57 = 3 bytes of the budget are left, too few for the central record and
            // for the end record. Close still returns normally; the loss shows only in the file.
            m.call("local[3]", "zaClose", {}, MainBuilder::VOID);
        } else {
            m.call("", "addEntry",
                   {"local[3]", "\"empty.txt\"", literal(src + "empty.txt"), "false", "long[0]"},
                   MainBuilder::NOTHING);
            m.line("enterObject local[2]");
            // Set only now, after the entry has been written, so that the first write to raise is
            // one made by close.
            m.line("assign member[0, 2], 1");
            m.line("leaveObject");
            m.call("local[3]", "zaClose", {}, MainBuilder::VOID);
            // The exception of close comes through to the program, but finish can still be called
            // afterwards and returns normally.
            m.call("local[3]", "zaFinish", {}, MainBuilder::VOID);
        }
        // The file is closed in each round before local[2] takes the next stream, and before the
        // bytes are examined below.
        m.call("", "closeFs", {"local[2]"}, MainBuilder::NOTHING);
    }
    run(program(m.text()), 0);
    // addEntry notes what createEntry answered; close and finish answer nothing.
    EXPECT_EQ(trace(),
              "true;false;false;true;1;text.txt;"
              "/IllegalArgumentException|msg=FMT ERROR|code=null;0;"
              "/IllegalArgumentException|msg=zip entry is no longer valid: its archive was "
              "closed|code=null;"
              "true;false;0;void;"
              "true;true;void;"
              "true;true;/IllegalArgumentException|msg=write refused|code=null;void;");
    // The entry that did not fit is not listed: the limited archive is its
    // partial local header (38 bytes) and an end record of no entries.
    std::string limited = bytesOf(path("limited.zip"));
    // 38 bytes of local header and 22 of end record. The offset checked next shows that nothing of
    // the entry's data lies between them.
    EXPECT_EQ(limited.size(), 60u);
    EXPECT_EQ(limited.find(std::string("PK\x05\x06", 4)), 38u);
    for (const char* name : {"final.zip", "short.zip", "raising.zip"}) {
        SCOPED_TRACE(name);
        std::string bytes = bytesOf(path(name));
        // The end record is what a reader looks for first, so without it unzip must reject the
        // file, even though the entry itself was written. The length is given to the string
        // because the signature consists of raw bytes.
        EXPECT_EQ(bytes.find(std::string("PK\x05\x06", 4)), std::string::npos);
        EXPECT_NE(peer::run("unzip -t " + peer::quote(path(name))), 0);
    }
    // The finalised writer wrote its entry, and nothing after it.
    std::string final = bytesOf(path("final.zip"));
    // The file starts with a local header, so the entry did reach the stream; the absent central
    // header signature shows that finalising added no directory.
    EXPECT_EQ(final.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(final.find(std::string("PK\x01\x02", 4)), std::string::npos);
}

}  // namespace
}  // namespace runtimetest
