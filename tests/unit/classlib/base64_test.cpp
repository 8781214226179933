// The /Base64 natives called directly: the RFC 4648 vectors, random data against
// Python's base64, the line-break rule, the lenient decoder, the range and null
// errors and the text that would not fit a String.

#include "classlib/base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "unit/classlib/native_test_support.h"
#include "vm/array.h"
#include "vm/stringbuffer.h"

namespace classlibtest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class Base64Natives : public NativeTest {
protected:
    void TearDown() override {
        for (vm::Value& cell : cells_) {
            cell.clear();
        }
        cells_.clear();
        NativeTest::TearDown();
    }

    // A byte array of the bytes, held by a cell of the fixture.
    vm::Value& byteArray(const Bytes& data) {
        vm::Array* array = machine.newArray();
        EXPECT_NE(array, nullptr);
        EXPECT_TRUE(array->initFromBytes(ctx, vm::TYPE_BYTE, data.data(), data.size()));
        return hold(array);
    }

    // A byte array that claims count elements over a buffer it does not own; only
    // natives that refuse it before reading may see it.
    vm::Value& claimedArray(int64_t count) {
        vm::Array* array = machine.newArray();
        EXPECT_NE(array, nullptr);
        array->attachForeignStorage(vm::TYPE_BYTE, foreign_, count);
        return hold(array);
    }

    vm::Value& hold(vm::Array* array) {
        vm::Value& cell = cells_.emplace_back();
        cell.setObject(array);
        vm::releaseRef(array);
        return cell;
    }

    // encodeToString(data, lineBreaks); "" with the raised exception in raised.
    std::string encode(vm::Value& data, bool lineBreaks) {
        vm::Value args[2];
        args[0].assign(data);
        args[1].setBool(lineBreaks);
        return runEncoder(classlib::base64EncodeToString, args, 2);
    }

    std::string encodeRange(vm::Value& data, int32_t offset, int32_t length, bool lineBreaks) {
        vm::Value args[4];
        args[0].assign(data);
        args[1].setInt(offset);
        args[2].setInt(length);
        args[3].setBool(lineBreaks);
        return runEncoder(classlib::base64EncodeToStringRange, args, 4);
    }

    std::string runEncoder(void (*native)(vm::Context*, vm::Value*, vm::Value*, int32_t,
                                          vm::Value*),
                           vm::Value* args, int32_t argc) {
        vm::Value result;
        result.setInt(-7);
        native(ctx, nullptr, args, argc, &result);
        raised = takeRaised();
        std::string text = raised.empty() ? textOf(result) : "";
        if (!raised.empty()) {
            EXPECT_EQ(result.typeCode(), vm::TYPE_INT) << "R0 unchanged after a raise";
            EXPECT_EQ(result.payload, static_cast<uint32_t>(-7));
        }
        for (int32_t i = 0; i < argc; ++i) {
            args[i].clear();
        }
        result.clear();
        return text;
    }

    // decodeString(text): the bytes, or nothing with the exception in raised.
    Bytes decode(const std::string& text, bool null = false) {
        vm::Value arg;
        if (!null) {
            EXPECT_TRUE(arg.setString(ctx, text.data(), text.size()));
        }
        vm::Value result;
        result.setInt(-7);
        classlib::base64DecodeString(ctx, nullptr, &arg, 1, &result);
        raised = takeRaised();
        Bytes bytes;
        decodedWasArray = false;
        if (result.typeCode() == vm::TYPE_OBJECT && result.objectPayload()->isArray()) {
            auto* array = static_cast<vm::Array*>(result.objectPayload());
            decodedWasArray = array->typeCode() == vm::TYPE_BYTE;
            decodedClass = array->elementClass();
            const auto* data = static_cast<const uint8_t*>(array->dataPointer());
            bytes.assign(data, data + array->length());
        } else if (raised.empty()) {
            ADD_FAILURE() << "no array for \"" << text << "\"";
        }
        arg.clear();
        result.clear();
        return bytes;
    }

    std::string raised;
    bool decodedWasArray = false;
    vm::Object* decodedClass = nullptr;

private:
    std::deque<vm::Value> cells_;
    uint8_t foreign_[16] = {};
};

TEST_F(Base64Natives, Rfc4648VectorsBothWays) {
    struct Case {
        const char* data;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        vm::Value& data = byteArray(bytesOf(c.data));
        EXPECT_EQ(encode(data, false), c.text) << c.data;
        EXPECT_EQ(encode(data, true), c.text) << c.data << ", short text, no break";
        EXPECT_EQ(decode(c.text), bytesOf(c.data)) << c.text;
    }
}

// 19 full groups make a line of 76 characters; CR LF follows each full line and
// never the padded tail.
TEST_F(Base64Natives, LineBreaksFollowEveryFullLineAndNotTheTail) {
    struct Case {
        size_t size;
        std::vector<size_t> lineLengths;  // the text split at CR LF
    } cases[] = {
        {0, {0}}, {56, {76}}, {57, {76, 0}}, {58, {76, 4}}, {114, {76, 76, 0}}, {115, {76, 76, 4}},
    };
    for (const Case& c : cases) {
        Bytes data(c.size);
        for (size_t i = 0; i < c.size; ++i) {
            data[i] = static_cast<uint8_t>(i * 37 + 5);
        }
        vm::Value& array = byteArray(data);
        std::string text = encode(array, true);
        std::vector<size_t> lines;
        size_t start = 0;
        for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
            lines.push_back(at - start);
        }
        lines.push_back(text.size() - start);
        EXPECT_EQ(lines, c.lineLengths) << c.size << " bytes";
        EXPECT_EQ(encode(array, false).find('\r'), std::string::npos);
        EXPECT_EQ(decode(text), data) << c.size << " bytes through the broken text";
    }
}

// Random data of 0 to 300 bytes: the text without breaks is Python's, the text
// with breaks is Python's once CR LF is removed, with a break after every 76
// characters of full groups, and both decode back.
TEST_F(Base64Natives, RandomDataMatchesPythonBase64) {
    char dir[] = "/tmp/tmv-base64-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/data.hex";
    std::mt19937 generator(25);
    std::vector<Bytes> samples;
    {
        std::ofstream out(file);
        for (size_t size = 0; size <= 300; ++size) {
            Bytes data(size);
            for (uint8_t& b : data) {
                b = static_cast<uint8_t>(generator());
            }
            static const char HEX[] = "0123456789abcdef";
            for (uint8_t b : data) {
                out << HEX[b >> 4] << HEX[b & 15];
            }
            out << '\n';
            samples.push_back(data);
        }
    }
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../../support/base64_peer.py").string();
    FILE* pipe = popen(("timeout 120 python3 '" + script + "' '" + file + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    int status = pclose(pipe);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0);

    std::istringstream lines(output);
    std::string expected;
    size_t i = 0;
    for (; std::getline(lines, expected) && i < samples.size(); ++i) {
        const Bytes& data = samples[i];
        vm::Value& array = byteArray(data);
        ASSERT_EQ(encode(array, false), expected) << data.size() << " bytes";
        std::string broken = encode(array, true);
        std::string joined;
        size_t breaks = 0;
        for (size_t p = 0; p < broken.size(); ++p) {
            if (broken.compare(p, 2, "\r\n") == 0) {
                EXPECT_EQ(p, breaks * 78 + 76) << data.size() << " bytes";
                ++breaks;
                ++p;
            } else {
                joined.push_back(broken[p]);
            }
        }
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(breaks, data.size() / 3 / 19) << data.size() << " bytes";
        EXPECT_EQ(decode(expected), data);
        EXPECT_EQ(decode(broken), data);
    }
    EXPECT_EQ(i, samples.size());
}

// Text that is not proper Base64 decodes by the lenient rules: padding ends a
// group only in the third or fourth place, other characters count as "A", line
// breaks are skipped where a group would begin, and a short last group reads the
// position just past the text as 0 and anything further as "=".
TEST_F(Base64Natives, LenientDecodingOfMalformedText) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"QUI=", {0x41, 0x42}},
        {"QQ==", {0x41}},
        {"QUI", {0x41, 0x42, 0x00}},
        {"Q", {0x40}},
        {"QUJDRA", {0x41, 0x42, 0x43, 0x44, 0x00}},
        {"QU*D", {0x41, 0x40, 0x03}},
        {"Q\x80\xff"
         "D",
         {0x40, 0x00, 0x03}},
        {"QUJD\r\nREVG", {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}},
        {"\r\nQUJD\n\n", {0x41, 0x42, 0x43}},
        {"QU\r\nJD", {0x41, 0x40, 0x00, 0x24, 0x30}},
        {"=QUJ", {0x01, 0x05, 0x09}},
        {"Q=UJ", {0x40, 0x05, 0x09}},
        {"====", {0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.text), c.bytes) << c.text;
        EXPECT_EQ(raised, "") << c.text;
    }
}

TEST_F(Base64Natives, EmptyTextDecodesToAnEmptyByteArray) {
    EXPECT_EQ(decode(""), Bytes{});
    EXPECT_TRUE(decodedWasArray) << "an array, not null";
    // The decoded array is a byte[] like any other: it has the element class of one.
    vm::Array* plain = machine.newArray();
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(plain->initWithCount(ctx, vm::TYPE_BYTE, 1));
    EXPECT_NE(decodedClass, nullptr);
    EXPECT_EQ(decodedClass, plain->elementClass());
    vm::releaseRef(plain);
}

TEST_F(Base64Natives, RangedEncoderChecksTheRangeIn64Bits) {
    vm::Value& six = byteArray(bytesOf("foobar"));
    vm::Value& empty = byteArray({});
    struct Case {
        vm::Value* data;
        int32_t offset, length;
        const char* text;   // the result when nothing is raised
        const char* index;  // the access index of the raise, or null
    } cases[] = {
        {&six, 0, 0, "", nullptr},     {&six, 1, 3, "b29i", nullptr},
        {&six, 5, 1, "cg==", nullptr}, {&six, 0, 6, "Zm9vYmFy", nullptr},
        {&empty, 0, 0, nullptr, "0"},  {&six, 2, 5, nullptr, "5"},
        {&six, 6, 0, nullptr, "6"},    {&six, -1, 1, nullptr, "-1"},
        {&six, 0, -1, nullptr, "-1"},  {&six, 1, 2147483647, nullptr, "2147483647"},
        {&six, 5, 2, nullptr, "2"},
    };
    for (const Case& c : cases) {
        std::string text = encodeRange(*c.data, c.offset, c.length, false);
        SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.length));
        if (c.index == nullptr) {
            EXPECT_EQ(raised, "");
            EXPECT_EQ(text, c.text);
            continue;
        }
        int64_t n = static_cast<vm::Array*>(c.data->objectPayload())->length();
        std::string tail = ", type = 1, length of array  = " + std::to_string(n) +
                           ", access index = " + std::string(c.index);
        ASSERT_GE(raised.size(), tail.size()) << raised;
        EXPECT_EQ(raised.rfind("/IndexOutOfBoundsException|object = 0x", 0), 0u) << raised;
        EXPECT_EQ(raised.substr(raised.size() - tail.size()), tail);
    }
}

TEST_F(Base64Natives, NullArgumentsRaiseNullPointer) {
    vm::Value none;
    encode(none, false);
    EXPECT_EQ(raised, "/NullPointerException");
    encodeRange(none, 0, 0, false);
    EXPECT_EQ(raised, "/NullPointerException");
    decode("", true);
    EXPECT_EQ(raised, "/NullPointerException");
}

// A text longer than a String can hold raises the preallocated
// /OutOfMemoryException before a byte is read and leaves R0 alone.
TEST_F(Base64Natives, TextTooLongForAStringRaisesOutOfMemory) {
    const uint64_t most = vm::StringBuffer::MAX_LENGTH;
    struct Case {
        int64_t count;
        bool lineBreaks;
    } cases[] = {
        {static_cast<int64_t>(most / 4 * 3 + 1), false},
        {static_cast<int64_t>(most / 4 * 3 - 2), true},
        {int64_t{1} << 40, false},
        {INT64_MAX, true},
    };
    for (const Case& c : cases) {
        ASSERT_GT(classlib::base64EncodedLength(static_cast<uint64_t>(c.count), c.lineBreaks),
                  most);
        vm::Value& data = claimedArray(c.count);
        vm::Value args[2];
        args[0].assign(data);
        args[1].setBool(c.lineBreaks);
        vm::Value result;
        ASSERT_TRUE(result.setString(ctx, "kept", 4));
        classlib::base64EncodeToString(ctx, nullptr, args, 2, &result);
        EXPECT_TRUE(raisedIs(vm::preallocatedExceptions().outOfMemory)) << c.count;
        EXPECT_EQ(takeRaised(), "/OutOfMemoryException");
        EXPECT_EQ(textOf(result), "kept");
        args[0].clear();
        result.clear();
    }
    // The longest text a String holds is not refused for its length.
    EXPECT_LE(classlib::base64EncodedLength(most / 4 * 3, false), most);
}

}  // namespace
}  // namespace classlibtest
