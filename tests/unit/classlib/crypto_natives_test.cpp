// The /Crypto natives called directly: digests against the published vectors and
// Python's hashlib, RSA against the openssl command, and the handle table.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classlib/crypto.h"
#include "unit/classlib/native_test_support.h"
#include "unit/foundation/peer_tools.h"
#include "vm/array.h"
#include "vm/tryframe.h"

namespace classlibtest {
namespace {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);

// One argument cell of a native call.
struct Arg {
    // The kind decides which member counts: number for LONG and INT, bytes for BYTES, neither for
    // NUL. The factories below fill the members by position, so the order kind, number, bytes must
    // stay.
    enum Kind { LONG, INT, BYTES, NUL } kind;
    int64_t number = 0;
    std::string bytes;

    static Arg l(int64_t v) { return {LONG, v, {}}; }
    static Arg i(int32_t v) { return {INT, v, {}}; }
    static Arg b(const std::string& s) { return {BYTES, 0, s}; }
    // Produces a cell that call leaves as constructed, which is how a test passes null for an
    // array or a handle.
    static Arg null() { return {NUL, 0, {}}; }
};

// Two lowercase digits per byte, high half first: byte 0xd4 gives digits[13] and digits[4], "d4".
// The loop variable is unsigned because a negative char would shift to a negative index.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs natives on a Context of the calling thread; a raise stays pending and is
// taken as "class|message" after each call.
class NativeCaller {
public:
    // Keeps a reference to the machine and a bare pointer to the Context, so both must outlive the
    // caller. The Context is not released here; whoever made it does that.
    NativeCaller(vm::VirtualMachine& machine, vm::Context* ctx) : machine_(machine), ctx_(ctx) {}
    ~NativeCaller() { result.clear(); }

    // Builds the cells, runs the native with a null self, then moves its outcome into result and
    // raised, replacing those of the previous call. There are six cells, so args must not hold
    // more than six entries; the longest call in these tests passes five.
    void call(Native f, const std::vector<Arg>& args) {
        vm::Value cells[6];
        for (size_t k = 0; k < args.size(); ++k) {
            const Arg& a = args[k];
            switch (a.kind) {
                case Arg::LONG:
                    cells[k].setLong(a.number);
                    break;
                case Arg::INT:
                    cells[k].setInt(static_cast<int32_t>(a.number));
                    break;
                case Arg::BYTES: {
                    vm::Array* array = machine_.newArray();
                    // A failed assertion returns from call alone, before the native runs. The test
                    // goes on, and result and raised still show the call before.
                    ASSERT_NE(array, nullptr);
                    ASSERT_TRUE(
                        array->initFromBytes(ctx_, vm::TYPE_BYTE, a.bytes.data(), a.bytes.size()));
                    cells[k].setObject(array);
                    // The cell holds the array from here on, so the reference from newArray is
                    // given up; clearing the cell after the native returns drops the cell's own
                    // hold.
                    vm::releaseRef(array);
                    break;
                }
                case Arg::NUL:
                    break;
            }
        }
        // Emptied first so that a native that raises without storing anything cannot leave the
        // previous call's result to be read as its own.
        result.clear();
        f(ctx_, nullptr, cells, static_cast<int32_t>(args.size()), &result);
        for (vm::Value& cell : cells) {
            cell.clear();
        }
        // Taken after every call, raising or not, so raised is "" after a success and the next
        // native starts with no exception pending.
        raised = takeRaised();
    }

    // Starts from 0, so a getLong that stores nothing reads as 0, which is no valid handle.
    int64_t resultLong() {
        int64_t v = 0;
        result.getLong(v);
        return v;
    }
    std::string resultBytes() {
        if (result.typeCode() != vm::TYPE_OBJECT) {
            return "<none>";
        }
        auto* array = static_cast<vm::Array*>(result.objectPayload());
        return std::string(static_cast<const char*>(array->dataPointer()),
                           static_cast<size_t>(array->length()));
    }

    // Turns the pending exception into text and removes it. The first field is read as the
    // message; if it is missing or not a string, the text is the class path alone, otherwise a bar
    // and the message follow, as in "/IllegalArgumentException|args error".
    std::string takeRaised() {
        vm::Value& pending = ctx_->pendingException;
        if (pending.typeCode() != vm::TYPE_OBJECT) {
            return "";
        }
        const char* path = pending.objectPayload()->nameRecord();
        std::string text = path == nullptr ? "?" : path;
        vm::Value* message = pending.fieldCell(0, 0);
        if (message != nullptr && message->typeCode() == vm::TYPE_STRING) {
            text += "|" + std::string(message->textPayload(), message->length);
        }
        // Cleared only after the text is built, because the path and the message were read through
        // the pending object. The cell and the flag are reset together, or the Context would still
        // look as if it had raised.
        pending.clear();
        ctx_->exceptionPending = 0;
        return text;
    }

    // The digest of the data fed in pieces of the given size (0: one piece).
    std::string digest(bool sha1, const std::string& data, size_t piece) {
        // Takes one handle through its whole life: init, updates, final, get, close. Afterwards
        // raised belongs to the close alone, so a failure in an earlier step shows as a wrong
        // digest instead.
        call(sha1 ? classlib::cryptoSha1Init : classlib::cryptoMd5Init, {});
        int64_t h = resultLong();
        size_t step = piece == 0 ? data.size() : piece;
        // The second half of the condition gives empty data one update of zero bytes. For 130
        // bytes in pieces of 64 the updates start at 0, 64 and 128 and feed 64, 64 and 2 bytes.
        for (size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += step) {
            size_t n = std::min(step, data.size() - at);
            // SHA-1 gets its offset and length as long cells here and MD5 as int cells.
            // DigestOrderAfterFinal passes int cells to both.
            if (sha1) {
                call(classlib::cryptoSha1Update,
                     {Arg::l(h), Arg::b(data), Arg::l(int64_t(at)), Arg::l(int64_t(n))});
            } else {
                call(classlib::cryptoMd5Update,
                     {Arg::l(h), Arg::b(data), Arg::i(int32_t(at)), Arg::i(int32_t(n))});
            }
            // Needed for empty data with piece 0: the step is then 0 too, at would stay 0 and the
            // loop would not end.
            if (data.empty()) {
                break;
            }
        }
        call(sha1 ? classlib::cryptoSha1Final : classlib::cryptoMd5Final, {Arg::l(h)});
        call(sha1 ? classlib::cryptoSha1Get : classlib::cryptoMd5Get, {Arg::l(h)});
        // Must be read before the close, since that call empties result.
        std::string out = hex(resultBytes());
        call(classlib::cryptoDigestClose, {Arg::l(h)});
        return out;
    }

    // Outcome of the latest call; the next call overwrites both members, so a test has to read
    // them in between.
    vm::Value result;
    std::string raised;

private:
    vm::VirtualMachine& machine_;
    vm::Context* ctx_;
};

// Fixture with a NativeCaller on the main test Context. Handles live outside the fixture, in a
// table shared by the process, so a test closes what it opens; several tests end by checking that
// no handle is live.
class CryptoNatives : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        // Comes after the base SetUp, which provides the machine and the Context handed over here.
        caller = std::make_unique<NativeCaller>(machine, ctx);
    }
    void TearDown() override {
        // Goes before the base TearDown, because the destructor clears a result cell that may
        // still hold an object of the machine.
        caller.reset();
        NativeTest::TearDown();
    }

    // Returns an open handle that holds the given private key; the test has to close it. The load
    // is checked both for no raise and for a true answer, as a bad key answers false without
    // raising.
    int64_t rsaWithKey(const std::string& der) {
        caller->call(classlib::cryptoRsaInit, {});
        int64_t h = caller->resultLong();
        caller->call(classlib::cryptoRsaLoadFromPrivateKey,
                     {Arg::l(h), Arg::b(der), Arg::i(0), Arg::i(int32_t(der.size()))});
        EXPECT_EQ(caller->raised, "");
        // The answer is a bool cell, so only the lowest byte of the payload is compared.
        EXPECT_EQ(caller->result.payload & 0xff, 1u);
        return h;
    }

    std::unique_ptr<NativeCaller> caller;
};

// Has no message part, so comparing raised with it for equality also requires that the exception
// carries no message string.
constexpr char NPE[] = "/NullPointerException";
constexpr char ARGS_ERROR[] = "/IllegalArgumentException|args error";

TEST_F(CryptoNatives, DigestsOfThePublishedVectors) {
    struct Case {
        bool sha1;
        std::string input;
        const char* digest;
    } const cases[] = {
        {false, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {false, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {false, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {false, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {false, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {false, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {false,
         [] {
             // Eight times ten digits make 80 bytes, more than one 64-byte block, so the digest
             // needs a second block.
             std::string digits;
             for (int k = 0; k < 8; ++k) {
                 digits += "1234567890";
             }
             return digits;
         }(),
         "57edf4a22be3c955ac49da2e2107b67a"},
        {true, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {true, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {true, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {true, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {false, std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        // Shortened because two of the inputs are a million characters long.
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(caller->digest(c.sha1, c.input, 0), c.digest);
        EXPECT_EQ(caller->raised, "");
    }
    EXPECT_EQ(classlib::cryptoLiveHandles(), 0u);
}

// Random data fed in pieces at the block boundaries gives hashlib's digests.
TEST_F(CryptoNatives, SplitFeedsMatchHashlib) {
    if (!peer::haveTool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    peer::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(31);
    // Both digests end their input with one padding byte and an 8-byte length in 64-byte blocks.
    // 55 bytes just fit, since 55 + 9 = 64, while 56 need a further block; 119 and 120 are the
    // same edge one block later.
    const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099};
    std::vector<std::string> inputs;
    std::string script = "import hashlib\n";
    for (size_t n : lengths) {
        std::string data(n, 0);
        for (char& c : data) {
            c = static_cast<char>(random());
        }
        std::string path = folder.file("in" + std::to_string(inputs.size()));
        ASSERT_TRUE(peer::writeFile(path, data.data(), data.size()));
        // Adds one command per input, so the output has one line per input in the order of inputs:
        // the MD5, a space, the SHA-1.
        script += "d=open('" + path +
                  "','rb').read();print(hashlib.md5(d).hexdigest(),"
                  "hashlib.sha1(d).hexdigest())\n";
        inputs.push_back(data);
    }
    ASSERT_TRUE(peer::writeFile(folder.file("digest.py"), script.data(), script.size()));
    std::string output;
    ASSERT_EQ(peer::run("python3 " + peer::quote(folder.file("digest.py")), &output), 0) << output;
    size_t at = 0;
    for (const std::string& data : inputs) {
        // Walks the output line by line. A line is 32 digits, a space, 40 digits and a newline, 74
        // characters, so the second one starts at offset 74.
        size_t space = output.find(' ', at);
        size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string md5 = output.substr(at, space - at);
        std::string sha1 = output.substr(space + 1, end - space - 1);
        at = end + 1;
        // Sizes next to 64 make the buffered part grow, fill exactly or overflow: pieces of 65
        // complete a block and leave one byte over, pieces of 63 leave a block one byte short.
        for (size_t piece :
             {size_t(0), size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65)}) {
            SCOPED_TRACE(std::to_string(data.size()) + " bytes in pieces of " +
                         std::to_string(piece));
            EXPECT_EQ(caller->digest(false, data, piece), md5);
            EXPECT_EQ(caller->digest(true, data, piece), sha1);
        }
    }
}

// One MD5 handle serves all the cases and is finished afterwards, so the final digest also tells
// whether a refused call changed its state.
TEST_F(CryptoNatives, RangesAreCheckedAfterTheHandle) {
    caller->call(classlib::cryptoMd5Init, {});
    int64_t md5 = caller->resultLong();
    struct Case {
        Native f;
        std::vector<Arg> args;
        std::string raised;
    } const cases[] = {
        {classlib::cryptoMd5Update,
         {Arg::l(md5), Arg::b("abcd"), Arg::i(1), Arg::i(4)},
         "/IndexOutOfBoundsException"},
        {classlib::cryptoMd5Update,
         {Arg::l(md5), Arg::b("abcd"), Arg::i(-1), Arg::i(2)},
         "/IndexOutOfBoundsException"},
        {classlib::cryptoMd5Update,
         {Arg::l(md5), Arg::b("abcd"), Arg::i(0), Arg::i(-1)},
         "/IndexOutOfBoundsException"},
        {classlib::cryptoMd5Update, {Arg::l(md5), Arg::null(), Arg::i(0), Arg::i(0)}, NPE},
        // A bad handle is found before the bad range.
        {classlib::cryptoMd5Update, {Arg::l(0), Arg::b("abcd"), Arg::i(9), Arg::i(9)}, NPE},
        {classlib::cryptoMd5Update, {Arg::l(md5), Arg::b("abcd"), Arg::i(4), Arg::i(0)}, ""},
    };
    for (const Case& c : cases) {
        caller->call(c.f, c.args);
        // Compares only as much text as the case gives, so an out-of-bounds case fixes the class
        // and leaves the message open.
        EXPECT_EQ(caller->raised.substr(0, c.raised.size()), c.raised);
        // An empty expectation would match any text in the prefix comparison, so a case that must
        // not raise needs this full one. The case is offset 4 with length 0 in a 4-byte array: an
        // empty range at the very end is allowed.
        if (c.raised.empty()) {
            EXPECT_EQ(caller->raised, "");
        }
    }
    caller->call(classlib::cryptoMd5Final, {Arg::l(md5)});
    caller->call(classlib::cryptoMd5Get, {Arg::l(md5)});
    // Nothing of the refused updates was fed.
    EXPECT_EQ(hex(caller->resultBytes()), "d41d8cd98f00b204e9800998ecf8427e");
    caller->call(classlib::cryptoDigestClose, {Arg::l(md5)});
}

// Handles that are 0, made up, closed or of another kind raise as 0 does; the
// shared digest close takes digest handles only.
TEST_F(CryptoNatives, HandlesOutsideTheTableRaiseNullPointer) {
    // Sets up a live handle of each kind and one closed handle. The closed one is made last and no
    // other handle is opened before reused, so its slot is the one given out again.
    caller->call(classlib::cryptoMd5Init, {});
    int64_t md5 = caller->resultLong();
    caller->call(classlib::cryptoSha1Init, {});
    int64_t sha1 = caller->resultLong();
    caller->call(classlib::cryptoRsaInit, {});
    int64_t rsa = caller->resultLong();
    caller->call(classlib::cryptoMd5Init, {});
    int64_t closed = caller->resultLong();
    caller->call(classlib::cryptoDigestClose, {Arg::l(closed)});
    ASSERT_EQ(caller->raised, "");
    for (int64_t h : {md5, sha1, rsa, closed}) {
        EXPECT_NE(h, 0);
    }
    // The slot of the closed handle is given out again under another value.
    caller->call(classlib::cryptoMd5Init, {});
    int64_t reused = caller->resultLong();
    EXPECT_NE(reused, closed);
    // The low 32 bits are the same while the whole value differs, so the upper half tells two uses
    // of one slot apart. That is what lets the closed handle be refused below although its slot is
    // live again.
    EXPECT_EQ(uint32_t(reused), uint32_t(closed));

    // The seed is fixed, so the same 64-bit number is tried on every run.
    std::mt19937_64 random(7);
    int64_t madeUp = int64_t(random());
    struct Case {
        const char* label;
        Native f;
        std::vector<Arg> args;
    } const cases[] = {
        {"zero", classlib::cryptoMd5Final, {Arg::l(0)}},
        {"null cell", classlib::cryptoMd5Final, {Arg::null()}},
        {"made up", classlib::cryptoMd5Final, {Arg::l(madeUp)}},
        {"made up close", classlib::cryptoDigestClose, {Arg::l(madeUp)}},
        {"closed", classlib::cryptoMd5Final, {Arg::l(closed)}},
        {"closed twice", classlib::cryptoDigestClose, {Arg::l(closed)}},
        {"sha1 to md5", classlib::cryptoMd5Final, {Arg::l(sha1)}},
        {"md5 to sha1",
         classlib::cryptoSha1Update,
         {Arg::l(md5), Arg::b("x"), Arg::l(0), Arg::l(1)}},
        {"rsa to digest close", classlib::cryptoDigestClose, {Arg::l(rsa)}},
        {"digest to rsa close", classlib::cryptoRsaClose, {Arg::l(md5)}},
        {"digest to rsa", classlib::cryptoRsaCreate, {Arg::l(sha1), Arg::i(512)}},
        {"rsa to get", classlib::cryptoMd5Get, {Arg::l(rsa)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        caller->call(c.f, c.args);
        EXPECT_EQ(caller->raised, NPE);
    }
    // Each refused call left its handle alive; the digest close takes SHA-1 too.
    caller->call(classlib::cryptoDigestClose, {Arg::l(sha1)});
    caller->call(classlib::cryptoDigestClose, {Arg::l(md5)});
    caller->call(classlib::cryptoDigestClose, {Arg::l(reused)});
    caller->call(classlib::cryptoRsaClose, {Arg::l(rsa)});
    // This is the outcome of the RSA close alone; the count below shows that none of the three
    // digest handles stayed open either.
    EXPECT_EQ(caller->raised, "");
    EXPECT_EQ(classlib::cryptoLiveHandles(), 0u);
}

// Checks the order the digest natives insist on: get raises until final has run, and update and
// final raise once it has.
TEST_F(CryptoNatives, DigestOrderAfterFinal) {
    const std::string finished = "/IllegalArgumentException|digest is already finished";
    const std::string unfinished = "/IllegalArgumentException|digest is not finished";
    for (bool sha1 : {false, true}) {
        SCOPED_TRACE(sha1 ? "sha1" : "md5");
        Native init = sha1 ? classlib::cryptoSha1Init : classlib::cryptoMd5Init;
        Native update = sha1 ? classlib::cryptoSha1Update : classlib::cryptoMd5Update;
        Native final = sha1 ? classlib::cryptoSha1Final : classlib::cryptoMd5Final;
        Native get = sha1 ? classlib::cryptoSha1Get : classlib::cryptoMd5Get;
        caller->call(init, {});
        int64_t h = caller->resultLong();
        caller->call(get, {Arg::l(h)});
        EXPECT_EQ(caller->raised, unfinished);
        caller->call(update, {Arg::l(h), Arg::b("abc"), Arg::i(0), Arg::i(3)});
        caller->call(final, {Arg::l(h)});
        EXPECT_EQ(caller->raised, "");
        // Feeds the same three bytes again. Had the refused update been taken in, the digest read
        // below would no longer be that of "abc".
        caller->call(update, {Arg::l(h), Arg::b("abc"), Arg::i(0), Arg::i(3)});
        EXPECT_EQ(caller->raised, finished);
        caller->call(final, {Arg::l(h)});
        EXPECT_EQ(caller->raised, finished);
        // Read twice because get must not use the digest up; a finished handle keeps answering
        // until it is closed.
        for (int k = 0; k < 2; ++k) {
            caller->call(get, {Arg::l(h)});
            EXPECT_EQ(hex(caller->resultBytes()), sha1 ? "a9993e364706816aba3e25717850c26c9cd0d89d"
                                                       : "900150983cd24fb0d6963f7d28e17f72");
        }
        caller->call(classlib::cryptoDigestClose, {Arg::l(h)});
    }
}

TEST_F(CryptoNatives, KeyGenerationSizesAndHoldersWithoutKey) {
    caller->call(classlib::cryptoRsaInit, {});
    int64_t h = caller->resultLong();
    // Expects the largest input in bytes for decrypting and for encrypting with the key now in h.
    // The first is the modulus length; the second is 11 less, the minimum that PKCS #1 v1.5
    // padding takes: 1024 bits give 128 and 117.
    auto sizes = [&](int32_t decrypt, int32_t encrypt) {
        caller->call(classlib::cryptoRsaDecryptMaxSize, {Arg::l(h)});
        EXPECT_EQ(caller->resultLong(), decrypt);
        caller->call(classlib::cryptoRsaEncryptMaxSize, {Arg::l(h)});
        EXPECT_EQ(caller->resultLong(), encrypt);
    };
    // No key yet: every operation, both sizes and both exports answer "args error".
    std::string block(16, 'x');
    for (Native f : {classlib::cryptoRsaPublicEncrypt, classlib::cryptoRsaPrivateDecrypt,
                     classlib::cryptoRsaPrivateEncrypt, classlib::cryptoRsaPublicDecrypt}) {
        caller->call(f, {Arg::l(h), Arg::b(block), Arg::i(0), Arg::i(16), Arg::i(1)});
        EXPECT_EQ(caller->raised, ARGS_ERROR);
    }
    for (Native f : {classlib::cryptoRsaDecryptMaxSize, classlib::cryptoRsaEncryptMaxSize,
                     classlib::cryptoRsaGetPublicKey, classlib::cryptoRsaGetPrivateKey}) {
        caller->call(f, {Arg::l(h)});
        EXPECT_EQ(caller->raised, ARGS_ERROR);
    }
    // The cases run in order on the same holder, and the order matters. 1020 follows the key made
    // for 1000 bits, so finding no key afterwards shows that a refused size drops the earlier key.
    // 1024 must stay last, because the rest of the test uses that key.
    struct Case {
        int32_t bits;
        const char* raised;
        bool made;
        int32_t bytes;
    } const cases[] = {
        {4097, "/IllegalArgumentException|size too long", false, 0},
        {1000, "", true, 125},
        {1020, "", false, 0},
        {0, "", false, 0},
        {-8, "", false, 0},
        {1024, "", true, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        caller->call(classlib::cryptoRsaCreate, {Arg::l(h), Arg::i(c.bits)});
        EXPECT_EQ(caller->raised, c.raised);
        // A size that raises leaves no bool answer to look at, so the checks below are skipped.
        if (*c.raised != 0) {
            continue;
        }
        EXPECT_EQ(caller->result.payload & 0xff, c.made ? 1u : 0u);
        if (c.made) {
            sizes(c.bytes, c.bytes - 11);
        } else {
            // A false answer must leave no usable key, which the size query reports by raising.
            caller->call(classlib::cryptoRsaDecryptMaxSize, {Arg::l(h)});
            EXPECT_EQ(caller->raised, ARGS_ERROR);
        }
    }
    // A 1024-bit key: a public key exported and loaded elsewhere encrypts a
    // 128-byte block that the first holder decrypts.
    caller->call(classlib::cryptoRsaGetPublicKey, {Arg::l(h)});
    std::string pub = caller->resultBytes();
    caller->call(classlib::cryptoRsaInit, {});
    int64_t other = caller->resultLong();
    caller->call(classlib::cryptoRsaLoadFromPublicKey,
                 {Arg::l(other), Arg::b(pub), Arg::i(0), Arg::i(int32_t(pub.size()))});
    EXPECT_EQ(caller->result.payload & 0xff, 1u);
    caller->call(classlib::cryptoRsaPublicEncrypt,
                 {Arg::l(other), Arg::b("secret"), Arg::i(0), Arg::i(6), Arg::i(1)});
    std::string sealed = caller->resultBytes();
    // The sealed block has the length of the modulus, 1024 / 8 = 128 bytes, although the message
    // has only 6.
    EXPECT_EQ(sealed.size(), 128u);
    caller->call(classlib::cryptoRsaPrivateDecrypt,
                 {Arg::l(h), Arg::b(sealed), Arg::i(0), Arg::i(128), Arg::i(1)});
    EXPECT_EQ(caller->resultBytes(), "secret");
    // Padding code 3 has no OpenSSL 3 padding; no-padding codes need a whole block.
    caller->call(classlib::cryptoRsaPublicEncrypt,
                 {Arg::l(other), Arg::b("secret"), Arg::i(0), Arg::i(6), Arg::i(3)});
    EXPECT_EQ(caller->raised, ARGS_ERROR);
    // All of these stand for no padding, where 6 bytes are too few for the 128-byte modulus. The
    // matching cases with whole blocks are in ExportsAndOperationsMatchTheCommand.
    for (int32_t code : {0, 2, 4, 5, -1}) {
        caller->call(classlib::cryptoRsaPrivateEncrypt,
                     {Arg::l(h), Arg::b("secret"), Arg::i(0), Arg::i(6), Arg::i(code)});
        EXPECT_EQ(caller->raised, ARGS_ERROR) << code;
    }
    // A failed load leaves the holder without key.
    caller->call(classlib::cryptoRsaLoadFromPublicKey,
                 {Arg::l(other), Arg::b("garbage"), Arg::i(0), Arg::i(7)});
    // The holder had a working public key until this load, so the raise that follows shows that
    // the old key was dropped and not kept.
    EXPECT_EQ(caller->result.payload & 0xff, 0u);
    caller->call(classlib::cryptoRsaEncryptMaxSize, {Arg::l(other)});
    EXPECT_EQ(caller->raised, ARGS_ERROR);
    caller->call(classlib::cryptoRsaClose, {Arg::l(other)});
    caller->call(classlib::cryptoRsaClose, {Arg::l(h)});
    EXPECT_EQ(caller->raised, "");
}

// Adds a temporary folder through which files are exchanged with the openssl command; plain file
// names in the arguments refer to that folder.
class CryptoAgainstOpenssl : public CryptoNatives {
protected:
    void SetUp() override {
        CryptoNatives::SetUp();
        if (!peer::haveTool("openssl")) {
            // A skip raised in SetUp keeps the test body from running, so the tests themselves
            // need not look for the tool.
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(folder.ok());
    }
    std::string file(const std::string& name) { return folder.file(name); }
    std::string slurp(const std::string& name) {
        peer::Bytes b = peer::readFile(file(name));
        return std::string(b.begin(), b.end());
    }
    void put(const std::string& name, const std::string& data) {
        ASSERT_TRUE(peer::writeFile(file(name), data.data(), data.size()));
    }
    // Runs openssl with the folder as working directory.
    void openssl(const std::string& args) {
        std::string output;
        // The assertion returns from this helper only. After a failed command the test carries on,
        // and its later comparisons may fail as a consequence; the first failure is the one to
        // read.
        ASSERT_EQ(peer::run("cd " + peer::quote(folder.path()) + " && openssl " + args, &output), 0)
            << args << "\n"
            << output;
    }

    peer::TempFolder folder;
};

TEST_F(CryptoAgainstOpenssl, ExportsAndOperationsMatchTheCommand) {
    openssl("genrsa -out k.pem 2048");
    // The traditional form is PKCS #1, the one the native export is compared with byte for byte.
    // Without the option OpenSSL 3 writes PKCS #8, which wraps the same key in other bytes.
    openssl("rsa -in k.pem -traditional -outform DER -out priv.der");
    openssl("rsa -in k.pem -RSAPublicKey_out -outform DER -out pub.der");
    // A second public form, for the pkeyutl commands below that read their key with -pubin;
    // pub.der serves only the export comparison.
    openssl("rsa -in k.pem -pubout -out pub.pem");
    int64_t h = rsaWithKey(slurp("priv.der"));
    caller->call(classlib::cryptoRsaGetPrivateKey, {Arg::l(h)});
    EXPECT_EQ(caller->resultBytes(), slurp("priv.der"));
    caller->call(classlib::cryptoRsaGetPublicKey, {Arg::l(h)});
    EXPECT_EQ(caller->resultBytes(), slurp("pub.der"));

    // Padded encryption is random, so two runs never need to agree and one side has to recover
    // what the other made. Signing with padding code 1 and raw operations are deterministic, so
    // there the bytes themselves can be compared.
    enum Direction { SAME_BYTES, PEER_RECOVERS_OURS, OURS_RECOVERS_PEERS };
    const std::string none = " -pkeyopt rsa_padding_mode:none";
    struct Case {
        const char* label;
        Native ours;
        int32_t padding;
        size_t length;
        std::string peerArgs;
        Direction direction;
    } const cases[] = {
        {"encrypt, peer decrypts", classlib::cryptoRsaPublicEncrypt, 1, 100,
         "pkeyutl -decrypt -inkey k.pem", PEER_RECOVERS_OURS},
        {"peer encrypts, decrypt", classlib::cryptoRsaPrivateDecrypt, 1, 245,
         "pkeyutl -encrypt -pubin -inkey pub.pem", OURS_RECOVERS_PEERS},
        {"sign is pkeyutl -sign", classlib::cryptoRsaPrivateEncrypt, 1, 36,
         "pkeyutl -sign -inkey k.pem", SAME_BYTES},
        {"signature recovers", classlib::cryptoRsaPrivateEncrypt, 1, 36,
         "pkeyutl -verifyrecover -pubin -inkey pub.pem", PEER_RECOVERS_OURS},
        {"peer signature recovers", classlib::cryptoRsaPublicDecrypt, 1, 20,
         "pkeyutl -sign -inkey k.pem", OURS_RECOVERS_PEERS},
        {"raw private recovers", classlib::cryptoRsaPrivateEncrypt, 0, 256,
         "pkeyutl -verifyrecover -pubin -inkey pub.pem" + none, PEER_RECOVERS_OURS},
        {"raw public", classlib::cryptoRsaPublicEncrypt, 0, 256,
         "pkeyutl -encrypt -pubin -inkey pub.pem" + none, SAME_BYTES},
        {"raw decrypt", classlib::cryptoRsaPrivateDecrypt, 0, 256,
         "pkeyutl -encrypt -pubin -inkey pub.pem" + none, OURS_RECOVERS_PEERS},
        {"code 2 is raw", classlib::cryptoRsaPrivateEncrypt, 2, 256,
         "pkeyutl -verifyrecover -pubin -inkey pub.pem" + none, PEER_RECOVERS_OURS},
        {"code 4 is raw", classlib::cryptoRsaPrivateEncrypt, 4, 256,
         "pkeyutl -verifyrecover -pubin -inkey pub.pem" + none, PEER_RECOVERS_OURS},
        {"code 5 is raw", classlib::cryptoRsaPublicEncrypt, 5, 256,
         "pkeyutl -encrypt -pubin -inkey pub.pem" + none, SAME_BYTES},
        {"code -1 is raw", classlib::cryptoRsaPrivateDecrypt, -1, 256,
         "pkeyutl -encrypt -pubin -inkey pub.pem" + none, OURS_RECOVERS_PEERS},
    };
    std::mt19937 random(5);
    // The lengths follow from the 2048-bit key: a raw block has exactly 256 bytes, and 245 = 256 -
    // 11 is the longest message that fits with padding.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string input(c.length, 0);
        for (char& ch : input) {
            ch = static_cast<char>(random());
        }
        // A raw block must stay below the modulus.
        input[0] = 0;
        put("in", input);
        // Here openssl makes the block and the native has to recover the input; in the other two
        // directions the native goes first.
        if (c.direction == OURS_RECOVERS_PEERS) {
            openssl(c.peerArgs + " -in in -out peer");
            std::string made = slurp("peer");
            caller->call(c.ours, {Arg::l(h), Arg::b(made), Arg::i(0), Arg::i(int32_t(made.size())),
                                  Arg::i(c.padding)});
            EXPECT_EQ(caller->raised, "");
            EXPECT_EQ(hex(caller->resultBytes()), hex(input));
            continue;
        }
        caller->call(c.ours, {Arg::l(h), Arg::b(input), Arg::i(0), Arg::i(int32_t(input.size())),
                              Arg::i(c.padding)});
        ASSERT_EQ(caller->raised, "");
        std::string ours = caller->resultBytes();
        // Holds for all the cases that get here, padded or raw: an RSA result is as long as the
        // modulus, 2048 / 8 = 256 bytes.
        EXPECT_EQ(ours.size(), 256u);
        if (c.direction == SAME_BYTES) {
            openssl(c.peerArgs + " -in in -out peer");
            EXPECT_EQ(hex(ours), hex(slurp("peer")));
        } else {
            put("ours", ours);
            openssl(c.peerArgs + " -in ours -out back");
            EXPECT_EQ(hex(slurp("back")), hex(input));
        }
    }
    caller->call(classlib::cryptoRsaClose, {Arg::l(h)});
}

// An 8192-bit key: its private export (over 4 KiB) and its 1024-byte blocks.
TEST_F(CryptoAgainstOpenssl, KeyOf8192Bits) {
    // The variable must name an absolute folder, because the openssl helper changes into the
    // temporary folder before it opens the fixture.
    const char* data = std::getenv("TMV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    std::string fixture = std::string(data) + "/crypto/rsa8192_private.der";
    peer::Bytes bytes = peer::readFile(fixture);
    ASSERT_GT(bytes.size(), 4096u);
    std::string der(bytes.begin(), bytes.end());
    // Loading takes a key of this size, while cryptoRsaCreate already raises for 4097 bits; that
    // is why the key comes from a file and is not generated.
    int64_t h = rsaWithKey(der);
    caller->call(classlib::cryptoRsaGetPrivateKey, {Arg::l(h)});
    EXPECT_EQ(caller->resultBytes(), der);
    caller->call(classlib::cryptoRsaDecryptMaxSize, {Arg::l(h)});
    EXPECT_EQ(caller->resultLong(), 1024);
    openssl("rsa -inform DER -in " + peer::quote(fixture) +
            " -RSAPublicKey_out -outform DER -out pub.der");
    caller->call(classlib::cryptoRsaGetPublicKey, {Arg::l(h)});
    EXPECT_EQ(caller->resultBytes(), slurp("pub.der"));
    // The longest message that fits with padding: 8192 / 8 = 1024 bytes less 11.
    std::string message(1013, 'm');
    caller->call(classlib::cryptoRsaPublicEncrypt,
                 {Arg::l(h), Arg::b(message), Arg::i(0), Arg::i(1013), Arg::i(1)});
    std::string sealed = caller->resultBytes();
    ASSERT_EQ(sealed.size(), 1024u);
    put("sealed", sealed);
    openssl("pkeyutl -decrypt -keyform DER -inkey " + peer::quote(fixture) +
            " -in sealed -out opened");
    EXPECT_EQ(slurp("opened"), message);
    // The same block is opened by openssl and by the native, so a mistake made alike in our
    // encryption and decryption would still show.
    caller->call(classlib::cryptoRsaPrivateDecrypt,
                 {Arg::l(h), Arg::b(sealed), Arg::i(0), Arg::i(1024), Arg::i(1)});
    EXPECT_EQ(caller->resultBytes(), message);
    caller->call(classlib::cryptoRsaClose, {Arg::l(h)});
}

// Eight threads run their own handles through their whole life while one
// thread closes a handle that another keeps feeding: that thread's updates
// raise /NullPointerException from then on, and nothing is freed under them.
TEST_F(CryptoNatives, HandlesAcrossThreads) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    // Made on the main test Context and used from the Contexts of two workers, so a handle is not
    // tied to the Context that opened it.
    caller->call(classlib::cryptoMd5Init, {});
    int64_t shared = caller->resultLong();
    // Thread 0 adds one to either sharedUpdates or refused in each round. A raise other than NPE
    // is counted in neither, and the sum checked at the end then falls short of ROUNDS.
    std::atomic<int> sharedUpdates{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::atomic<bool> closed{false};
    auto worker = [&](int id) {
        vm::Context* own = machine.newContext();
        ASSERT_NE(own, nullptr);
        // Gives the new Context an outer try frame at depth 0 with a nesting depth of 1, so that a
        // raise stays pending for takeRaised to pick up.
        vm::TryFrame* outer = vm::TryFrame::create();
        outer->depth = 0;
        own->currentTryFrame = outer;
        own->nestingDepth = 1;
        {
            // Lives in an inner block so that its destructor clears the result cell before the
            // Context is released.
            NativeCaller local(machine, own);
            // Length and letter differ from thread to thread, so state mixed up between handles
            // would give a wrong digest. Even ids use MD5 and odd ids SHA-1.
            std::string data(200 + id, char('a' + id));
            std::string expected = local.digest(id % 2 == 1, data, 0);
            for (int round = 0; round < ROUNDS; ++round) {
                // The expected digest was fed in one piece; here 200 bytes go in as 64, 64, 64 and
                // 8, so the handle is looked up many times while other threads open and close
                // theirs.
                if (local.digest(id % 2 == 1, data, 64) != expected) {
                    wrong.fetch_add(1);
                }
                if (id == 0) {
                    local.call(classlib::cryptoMd5Update,
                               {Arg::l(shared), Arg::b(data), Arg::i(0), Arg::i(64)});
                    if (local.raised == NPE) {
                        refused.fetch_add(1);
                    } else if (local.raised.empty()) {
                        sharedUpdates.fetch_add(1);
                    }
                }
                // Thread 1 closes the shared handle once, in round 50 of 200, in the middle of the
                // other threads' work.
                if (id == 1 && round == ROUNDS / 4) {
                    // Waits for one accepted update; otherwise the close could come first and
                    // sharedUpdates would end at 0. Thread 0 waits for nothing before its first
                    // update, so the two cannot block each other.
                    while (sharedUpdates.load() == 0) {
                        std::this_thread::yield();
                    }
                    local.call(classlib::cryptoDigestClose, {Arg::l(shared)});
                    EXPECT_EQ(local.raised, "");
                    // Set only after the close has returned, so whoever sees it true can count on
                    // the handle being gone.
                    closed.store(true);
                }
            }
            // Once the close is done, the feeding thread's next update is refused.
            if (id == 0) {
                // Thread 0 may finish all its rounds before the close. It therefore waits and
                // tries once more, outside the counters, and for the same reason the test does not
                // require refused to be above 0.
                while (!closed.load()) {
                    std::this_thread::yield();
                }
                local.call(classlib::cryptoMd5Update,
                           {Arg::l(shared), Arg::b(data), Arg::i(0), Arg::i(64)});
                EXPECT_EQ(local.raised, NPE);
            }
        }
        vm::releaseRef(own);
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < THREADS; ++id) {
        threads.emplace_back(worker, id);
    }
    // The workers use the counters and the shared handle of this function by reference, so all of
    // them must end before the checks and before the function returns.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(sharedUpdates.load(), 0);
    EXPECT_EQ(sharedUpdates.load() + refused.load(), ROUNDS);
    // The workers closed their own handles inside digest, and thread 1 closed the shared one.
    EXPECT_EQ(classlib::cryptoLiveHandles(), 0u);
}

}  // namespace
}  // namespace classlibtest
