// The JSON parser against the public JSONTestSuite corpus (../shared/testdata/json,
// or the folder TMV_JSON_CORPUS names): every y_ file parses, every n_ file is
// refused except those this grammar accepts on purpose (listed with the reason),
// and every i_ file is parsed or refused without harm. Each file also goes
// through the /JsonObject constructor, whose refusal quotes the rest of the text
// from the offending byte. The test_transform files print as the number and
// string rules say.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "classlib/json.h"
#include "unit/classlib/native_test_support.h"

namespace classlib {
// These parameter lists must stay the same as in the definitions: C++ linkage encodes them, so a
// difference shows up as an unresolved symbol at link time rather than here.
void jsonObjectConstructText(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
void jsonFinalize(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
}  // namespace classlib

namespace classlibtest {
namespace {

namespace fs = std::filesystem;
using namespace classlib;

// Returns the parent of test_parsing and test_transform. The environment variable wins as it
// stands and is not checked here; SetUp does that by looking for test_parsing beneath it.
fs::path corpusFolder() {
    if (const char* named = std::getenv("TMV_JSON_CORPUS")) {
        return named;
    }
    // tests/unit/classlib/ -> the project, whose neighbour is shared/.
    fs::path project = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    // One more parent_path leaves the project: /w/proj/tests/unit/classlib/x.cpp gives /w/proj
    // above and /w/shared/testdata/json here. With a relative __FILE__ the result depends on the
    // working directory.
    return project.parent_path() / "shared" / "testdata" / "json";
}

// Binary mode keeps line ends and NUL bytes as they are on disk, which matters because parse
// offsets are compared byte for byte. A file that cannot be opened gives an empty string, not a
// failure.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The n_ files this grammar accepts, and why.
const std::map<std::string, const char*>& acceptedRefusals() {
    // The tests use only the names and the size of this map; the reasons are for the reader. A
    // name must match a file in the corpus exactly, or the size comparison in the n_ test fails.
    static const std::map<std::string, const char*> accepted = {
        {"n_array_comma_after_close.json", "text after the value is not examined"},
        {"n_array_extra_close.json", "text after the value is not examined"},
        {"n_array_just_minus.json", "a minus sign alone is the number 0"},
        {"n_multidigit_number_then_00.json", "a NUL ends the text"},
        {"n_number_0.3e+.json", "an exponent without digits is 0"},
        {"n_number_0.3e.json", "an exponent without digits is 0"},
        {"n_number_0_capital_E+.json", "an exponent without digits is 0"},
        {"n_number_0_capital_E.json", "an exponent without digits is 0"},
        {"n_number_0e+.json", "an exponent without digits is 0"},
        {"n_number_0e.json", "an exponent without digits is 0"},
        {"n_number_1.0e+.json", "an exponent without digits is 0"},
        {"n_number_1.0e-.json", "an exponent without digits is 0"},
        {"n_number_1.0e.json", "an exponent without digits is 0"},
        {"n_number_neg_real_without_int_part.json", "a minus sign and a fraction read as a number"},
        {"n_object_trailing_comment.json", "text after the value is not examined"},
        {"n_object_trailing_comment_open.json", "text after the value is not examined"},
        {"n_object_trailing_comment_slash_open.json", "text after the value is not examined"},
        {"n_object_trailing_comment_slash_open_incomplete.json",
         "text after the value is not examined"},
        {"n_object_with_trailing_garbage.json", "text after the value is not examined"},
        {"n_string_escape_x.json", "an unknown escape gives the character itself"},
        {"n_string_escaped_ctrl_char_tab.json", "an unknown escape gives the character itself"},
        {"n_string_escaped_emoji.json", "an unknown escape gives the character itself"},
        {"n_string_incomplete_surrogate_escape_invalid.json",
         "a \\u escape that is no code point is dropped"},
        {"n_string_invalid_backslash_esc.json", "an unknown escape gives the character itself"},
        {"n_string_invalid_unicode_escape.json", "a \\u escape that is no code point is dropped"},
        {"n_string_invalid_utf8_after_escape.json", "an unknown escape gives the character itself"},
        {"n_string_single_doublequote.json",
         "a string that the end of the text cuts short ends there"},
        {"n_string_unescaped_newline.json", "control bytes inside strings are copied"},
        {"n_string_unescaped_tab.json", "control bytes inside strings are copied"},
        {"n_string_unicode_CapitalU.json", "an unknown escape gives the character itself"},
        {"n_string_with_trailing_garbage.json", "text after the value is not examined"},
        {"n_structure_array_trailing_garbage.json", "text after the value is not examined"},
        {"n_structure_array_with_extra_array_close.json", "text after the value is not examined"},
        {"n_structure_close_unopened_array.json", "text after the value is not examined"},
        {"n_structure_double_array.json", "text after the value is not examined"},
        {"n_structure_number_with_trailing_garbage.json", "text after the value is not examined"},
        {"n_structure_object_followed_by_closing_object.json",
         "text after the value is not examined"},
        {"n_structure_object_with_trailing_garbage.json", "text after the value is not examined"},
        {"n_structure_trailing_#.json", "text after the value is not examined"},
        {"n_structure_whitespace_formfeed.json", "every byte from 1 to 32 is whitespace"},
    };
    return accepted;
}

// Ties each test to the corpus folder and to a balance of JSON memory: whatever a test parses,
// prints or constructs must be released before TearDown. It relies on NativeTest for the machine,
// the context and the raised message.
class JsonCorpus : public NativeTest {
protected:
    void SetUp() override {
        folder_ = corpusFolder() / "test_parsing";
        if (!fs::is_directory(folder_)) {
            GTEST_SKIP() << "no JSON corpus at " << folder_;
        }
        // GTEST_SKIP returns from SetUp, so the base is set up only when the corpus exists.
        NativeTest::SetUp();
        // Measured after the base setup, so that JSON memory it may take is not counted against
        // the test.
        start_ = jsonBytesInUse();
    }
    void TearDown() override {
        // gtest calls TearDown after a skipped SetUp too. The same folder check keeps the base
        // teardown paired with a base setup that really ran.
        if (fs::is_directory(folder_)) {
            // Compared while the machine is still up, so a tree or text that a test forgot shows
            // as a difference from the starting count.
            EXPECT_EQ(jsonBytesInUse(), start_);
            NativeTest::TearDown();
        }
    }

    // Picks names by their first two characters, with at least one more after the underscore.
    // Directory order is unspecified, so sorting keeps the order of the files, and of any
    // failures, the same between runs.
    std::vector<fs::path> files(char prefix) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            if (name.size() > 2 && name[0] == prefix && name[1] == '_') {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // Through the constructor: "" when it constructs, else the raised message.
    std::string construct(const std::string& text) {
        // 11 is the length of "/JsonObject", slash included.
        vm::Class* cls = machine.findClassByName("/JsonObject", 11);
        vm::Value object;
        vm::Value arg;
        vm::Value out;
        EXPECT_TRUE(cls->newInstance(ctx, &object));
        arg.setString(ctx, text.data(), text.size());
        // The native constructor is called directly on a fresh instance, with the text as its
        // single argument.
        jsonObjectConstructText(ctx, &object, &arg, 1, &out);
        // Taken before the finalizer runs, so the message can only come from the constructor.
        std::string raised = takeRaised();
        // Run by hand after a refusal as well, and while the object still holds its instance; the
        // memory balance in TearDown depends on it.
        jsonFinalize(ctx, &object, nullptr, 0, &out);
        out.clear();
        arg.clear();
        object.clear();
        return raised;
    }

    // Whether the text parses; a refusal must be quoted as "Parse Error\n:" and
    // the rest of the text (to its first NUL) from the offending byte.
    bool parses(const fs::path& path) {
        std::string text = contents(path);
        size_t position = 0;
        JsonItem* root = jsonParse(text.data(), text.size(), &position);
        // Kept in a flag because root is released on the next line. After a refusal root is null,
        // and jsonRelease is called with that too.
        bool parsed = root != nullptr;
        jsonRelease(root);
        std::string raised = construct(text);
        if (parsed) {
            EXPECT_EQ(raised, "") << path.filename();
            return true;
        }
        // The text as a C string would show it: "[1" for the bytes [1, NUL, ]. Without a NUL, find
        // gives npos and substr keeps everything.
        std::string end = text.substr(0, text.find('\0'));
        EXPECT_LE(position, end.size()) << path.filename();
        // An offset equal to the size is valid and quotes an empty rest. A larger one would make
        // substr throw, so it is left to the expectation above. For "[1}" and offset 2 the message
        // must end in "\n:}".
        if (position <= end.size()) {
            EXPECT_EQ(raised, "/IllegalArgumentException|Parse Error\n:" + end.substr(position))
                << path.filename();
        }
        return false;
    }

    fs::path folder_;
    int64_t start_ = 0;
};

TEST_F(JsonCorpus, AcceptedFilesParse) {
    std::vector<fs::path> accepted = files('y');
    // Pins the corpus size, so that a partial copy cannot pass by having fewer files to check.
    EXPECT_EQ(accepted.size(), 95u);
    for (const fs::path& path : accepted) {
        EXPECT_TRUE(parses(path)) << path.filename();
    }
}

// One token a line, as tests/support/json_peer.py reads it.
void dumpTree(const JsonItem* node, std::string& out) {
    static const char HEX[] = "0123456789abcdef";
    // Hex keeps newlines and other raw bytes in a string from breaking the one-token-a-line form.
    // A null pointer is written like an empty string.
    auto hex = [&](const char* text) {
        for (const char* p = text == nullptr ? "" : text; *p != 0; ++p) {
            // Where char is signed, a byte such as 0xC3 would be negative and index before HEX; as
            // unsigned it gives "c3".
            unsigned char c = static_cast<unsigned char>(*p);
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    };
    char number[64];
    switch (node->type) {
        case JSON_FALSE:
            out += "F\n";
            return;
        case JSON_TRUE:
            out += "T\n";
            return;
        case JSON_NULL:
            out += "Z\n";
            return;
        case JSON_NUMBER:
            // %a writes the double exactly in hexadecimal, so the comparison is not blurred by
            // decimal rounding.
            std::snprintf(number, sizeof number, "N %a\n", node->valuedouble);
            out += number;
            return;
        case JSON_STRING:
            out += "S ";
            hex(node->valuestring);
            out += "\n";
            return;
        default:
            break;
    }
    // Any type not handled above and not an array is written as an object, but key lines appear
    // only for JSON_OBJECT.
    out += node->type == JSON_ARRAY ? "A " : "O ";
    out += std::to_string(jsonArraySize(node)) + "\n";
    for (const JsonItem* child = node->child; child != nullptr; child = child->next) {
        if (node->type == JSON_OBJECT) {
            out += "K ";
            hex(child->name);
            out += "\n";
        }
        dumpTree(child, out);
    }
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The y_ files' trees and both printed texts against Python's json, which reads
// the texts back. Listed: where the parser and printer differ by design.
TEST_F(JsonCorpus, AcceptedFilesAgreeWithPython) {
    // Each entry is a file name, an equals sign and a reason, passed whole to the script. It is
    // put between single quotes in a shell command, which keeps the backslashes but means an entry
    // must not contain a single quote.
    const char* listed[] = {
        "y_object_escaped_null_in_key.json=\\u0000 is dropped",
        "y_string_null_escape.json=\\u0000 is dropped",
        "y_number_double_close_to_zero.json=-1e-78 prints as 0",
    };
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tmv-json-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const fs::path& path : files('y')) {
        std::string text = contents(path);
        JsonItem* root = jsonParse(text.data(), text.size());
        ASSERT_NE(root, nullptr) << path.filename();
        fs::path base = fs::path(dir) / path.filename();
        std::string tree;
        dumpTree(root, tree);
        char* compact = jsonPrintUnformatted(root);
        char* formatted = jsonPrint(root);
        // Four files share the base name, one for each form the script is given. A null printed
        // text is written as an empty file.
        writeFile(base.string() + ".source", text);
        writeFile(base.string() + ".tree", tree);
        writeFile(base.string() + ".compact", compact == nullptr ? "" : compact);
        writeFile(base.string() + ".formatted", formatted == nullptr ? "" : formatted);
        jsonFree(compact);
        jsonFree(formatted);
        jsonRelease(root);
    }
    std::string script = (fs::path(__FILE__).parent_path() / "../../support/json_peer.py").string();
    // The time limit turns a script that hangs into a nonzero status instead of a stalled test
    // run.
    std::string command = "timeout 120 python3 '" + script + "' '" + dir + "'";
    for (const char* item : listed) {
        command += std::string(" '") + item + "'";
    }
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    size_t n;
    // Reads to the end before pclose, so the script can write all it has to say, and the text is
    // at hand for the failure message.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    // pclose waits for the command, so the folder is removed only after the script has finished
    // with it. The status is 0 only for a normal exit with code 0.
    int status = pclose(pipe);
    fs::remove_all(dir);
    EXPECT_EQ(status, 0) << output;
}

TEST_F(JsonCorpus, RefusedFilesAreRefusedUnlessTheGrammarAllowsThem) {
    std::vector<fs::path> refused = files('n');
    EXPECT_EQ(refused.size(), 188u);
    std::set<std::string> acceptedHere;
    for (const fs::path& path : refused) {
        std::string name = path.filename().string();
        bool parsed = parses(path);
        if (parsed) {
            acceptedHere.insert(name);
        }
        // Checks both directions: an unlisted file that parses fails, and so does a listed file
        // that is refused.
        EXPECT_EQ(parsed, acceptedRefusals().count(name) == 1) << name;
    }
    // Catches a listed name with no file in the corpus, which the loop never meets.
    EXPECT_EQ(acceptedHere.size(), acceptedRefusals().size());
}

TEST_F(JsonCorpus, UndecidedFilesEndEitherWay) {
    std::vector<fs::path> undecided = files('i');
    EXPECT_EQ(undecided.size(), 35u);
    for (const fs::path& path : undecided) {
        // The result is ignored, but parses still expects both routes to agree, and TearDown still
        // checks the memory.
        parses(path);
    }
}

TEST_F(JsonCorpus, TransformFilesPrintByTheRules) {
    // Example for 9223372036854775807: its first 16 digits already exceed 2^53 and round to
    // 9223372036854776. Later steps carry that on to 9223372036854777600, where doubles lie 2048
    // apart, so the result is 2^63 + 2048 = 9223372036854777856. The nearest double to the written
    // number would be 2^63 itself.
    struct Case {
        const char* file;
        const char* compact;
    } cases[] = {
        // Digits accumulate in a double, and "%.0f" prints what they became.
        {"number_-9223372036854775808.json", "[-9223372036854777856]"},
        {"number_-9223372036854775809.json", "[-9223372036854777856]"},
        {"number_1.0.json", "[1]"},
        {"number_1.000000000000000005.json", "[1]"},
        {"number_1000000000000000.json", "[1000000000000000]"},
        {"number_10000000000000000999.json", "[10000000000000002048]"},
        {"number_1e-999.json", "[0]"},
        {"number_1e6.json", "[1000000]"},
        {"number_9223372036854775807.json", "[9223372036854777856]"},
        {"number_9223372036854775808.json", "[9223372036854777856]"},
        // Keys and texts are bytes: no normalisation, duplicates kept in order.
        {"object_key_nfc_nfd.json", "{\"\xC3\xA9\":\"NFC\",\"e\xCC\x81\":\"NFD\"}"},
        {"object_key_nfd_nfc.json", "{\"e\xCC\x81\":\"NFD\",\"\xC3\xA9\":\"NFC\"}"},
        {"object_same_key_different_values.json", "{\"a\":1,\"a\":2}"},
        {"object_same_key_same_value.json", "{\"a\":1,\"a\":1}"},
        {"object_same_key_unclear_values.json", "{\"a\":0,\"a\":0}"},
        // Lone surrogate escapes are dropped; raw bytes pass unchanged; \u0000 drops.
        {"string_1_escaped_invalid_codepoint.json", "[\"\"]"},
        {"string_1_invalid_codepoint.json", "[\"\xED\xA0\x80\"]"},
        {"string_2_escaped_invalid_codepoints.json", "[\"\"]"},
        {"string_2_invalid_codepoints.json", "[\"\xED\xA0\x80\xED\xA0\x80\"]"},
        {"string_3_escaped_invalid_codepoints.json", "[\"\"]"},
        {"string_3_invalid_codepoints.json", "[\"\xED\xA0\x80\xED\xA0\x80\xED\xA0\x80\"]"},
        {"string_with_escaped_NULL.json", "[\"AB\"]"},
    };
    fs::path transform = corpusFolder() / "test_transform";
    size_t count = std::distance(fs::directory_iterator(transform), fs::directory_iterator());
    // A transform file without a row in the table fails here, since the loop visits only the
    // listed names.
    EXPECT_EQ(count, std::size(cases));
    for (const Case& c : cases) {
        std::string text = contents(transform / c.file);
        JsonItem* root = jsonParse(text.data(), text.size());
        ASSERT_NE(root, nullptr) << c.file;
        char* printed = jsonPrintUnformatted(root);
        // EXPECT_STREQ reports a null text as a mismatch instead of reading through it. The
        // comparison has to come before jsonFree.
        EXPECT_STREQ(printed, c.compact) << c.file;
        jsonFree(printed);
        jsonRelease(root);
    }
}

}  // namespace
}  // namespace classlibtest
