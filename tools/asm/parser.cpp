/*
 * Reads a text program line by line and gathers in p_ its items by region, pooled strings, source
 * files, methods and header fields. run tokenizes a line, and parseLine picks a handler from the
 * first tokens and the open block; the handlers pull tokens through peek and next. An operand that
 * refers to a label or a pool entry is recorded as a Fixup next to the item's bytes. Handlers give
 * up by throwing LineError, which run records before going on, so one pass can report errors from
 * many lines. Labels may be used before they are defined, so checkReferences runs after the last
 * line.
 */
#include "tools/asm/parser.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "exec/image_format.h"
#include "exec/instruction.h"

namespace tmvasm {
namespace {

// The bounds are 128 bits wide because no 64-bit type holds both -2^63 and 2^64 - 1. Pairing a
// signed low with an unsigned high lets the same bits be written either way, such as -1 or
// 0xFFFFFFFF.
constexpr __int128 INT32_LOW = -(static_cast<__int128>(1) << 31);
constexpr __int128 UINT32_HIGH = (static_cast<__int128>(1) << 32) - 1;
constexpr __int128 INT64_LOW = -(static_cast<__int128>(1) << 63);
constexpr __int128 UINT64_HIGH = (static_cast<__int128>(1) << 64) - 1;
// A .zero run larger than this is taken for a mistake.
constexpr int64_t MAX_ZERO_RUN = 1 << 24;

// What parseInstruction needs to know of an instruction: the opcode word it emits, and the length
// it uses as the anchor of fixups.
struct Mnemonic {
    uint32_t opcode;
    uint32_t length;
};

// Built on the first call and kept for the whole run. The keys are views of the strings in
// OPCODE_NAMES, not copies.
const std::map<std::string_view, Mnemonic>& mnemonics() {
    static const std::map<std::string_view, Mnemonic> table = [] {
        std::map<std::string_view, Mnemonic> m;
        for (uint32_t op = 0; op < exec::OPCODE_LIMIT; ++op) {
            // Opcode numbers without a name are gaps in the table; they get no entry, so no
            // mnemonic reaches them.
            if (exec::OPCODE_NAMES[op] != nullptr) {
                m.emplace(exec::OPCODE_NAMES[op], Mnemonic{op, exec::INSTRUCTION_LENGTHS[op]});
            }
        }
        return m;
    }();
    return table;
}

// What an operand of the kind is, for messages.
std::string kindName(uint32_t kind) {
    switch (kind) {
        case exec::OPERAND_INT:
            return "an int immediate";
        case exec::OPERAND_LONG:
            return "a long immediate";
        case exec::OPERAND_DOUBLE:
            return "a double immediate";
        case exec::OPERAND_BOOL:
            return "a bool immediate";
        case exec::OPERAND_BYTE:
            return "a byte immediate";
        case exec::OPERAND_CHAR:
            return "a char immediate";
        case exec::OPERAND_SHORT:
            return "a short immediate";
        case exec::OPERAND_LOCAL:
            return "a local";
        case exec::OPERAND_CAPTURED:
            return "a captured variable";
        case exec::OPERAND_THIS_AT_LEVEL:
            return "this";
        case exec::OPERAND_INNER_CLASS:
            return "an inner class";
        case exec::OPERAND_MEMBER:
            return "a member";
        case exec::OPERAND_METHOD:
            return "a method";
        case exec::OPERAND_DISPLACEMENT:
            return "a label or native key (kind 17)";
        case exec::OPERAND_EXCEPTION:
            return "the exception";
        case exec::OPERAND_REGISTER:
            return "a register";
        case exec::OPERAND_TYPE_MARKER:
            return "a type marker";
        case exec::OPERAND_STRING:
            return "a string";
        case exec::OPERAND_CLASS:
            return "a class";
        case exec::OPERAND_LOOP:
            return "a loop code";
        case exec::OPERAND_NULL:
            return "null";
        default:
            return "kind " + std::to_string(kind);
    }
}

// Cutting to 32 bits first makes both spellings of a value meet: 4294967295 and -1 both become
// 0xFFFFFFFFFFFFFFFF.
uint64_t signExtend32(int64_t v) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
}

}  // namespace

void Parser::run(std::string_view text) {
    size_t start = 0;
    // The test is <= so that empty text, and the empty rest after a final newline, still count as
    // one line. The break below ends the loop once a line reaches the end of the text.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        ++line_;
        // Kept for the items this line creates, which carry it as their listing text.
        text_ = stripComment(line);
        std::string lexError;
        // A line that fails here is not parsed at all: its tokens have no END, which peek and next
        // rely on.
        if (!tokenizeLine(line, tokens_, lexError)) {
            errors_.push_back({line_, lexError});
        } else {
            at_ = 0;
            try {
                parseLine();
            } catch (const LineError& e) {
                errors_.push_back({line_, e.what()});
            }
        }
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    // An open block or a waiting .line can only be judged at the end of the text. Both are
    // reported at the line where they began, not at the last line.
    if (block_ != NO_BLOCK) {
        errors_.push_back({blockLine_, "block is not closed with .end"});
    }
    if (lineDirectivePending_) {
        errors_.push_back({lineDirectiveAt_, ".line is not followed by an instruction"});
    }
    checkReferences();
}

// Needs the complete label sets, so it must not run before the last line is parsed. It only adds
// errors and changes nothing in p_.
void Parser::checkReferences() {
    auto check = [&](const std::string& label, int line) {
        // Empty names and names starting with '#' pass unchecked. Identifiers cannot start with
        // '#', so no label reference in the text can produce such a name.
        if (!label.empty() && label[0] != '#' && labels_.count(label) == 0) {
            errors_.push_back({line, "undefined label '" + label + "'"});
        }
    };
    for (const CellLabel& c : cellLabels_) {
        // Only labels defined outside .sections are in codeLabels_. An undefined label is not
        // among them, so it gets just the undefined-label message and not this one too.
        if (codeLabels_.count(c.label) != 0) {
            errors_.push_back({c.line, c.instruction + ": operand " + std::to_string(c.operand) +
                                           " @" + c.label + " names code; it takes " + c.takes});
        }
    }
    for (const std::vector<Item>& items : p_.regions) {
        for (const Item& item : items) {
            for (const Fixup& f : item.fixups) {
                if (f.ref.type == Ref::LABEL) {
                    check(f.ref.label, f.line);
                }
            }
            for (const TableEntry& e : item.entries) {
                for (const Fixup& f : e.fixups) {
                    check(f.ref.label, f.line);
                }
            }
            for (const SwitchCase& c : item.cases) {
                check(c.label, c.line);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Tokens

const Token& Parser::peek(size_t ahead) const {
    // Reading past the end gives the last token, which is END, so looking ahead needs no length
    // check. The vector must not be empty.
    size_t i = at_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

// Stays on the END token however often it is called, so a handler that wants more than the line
// holds sees END and reports what it expected. The token is returned as a copy.
Token Parser::next() {
    Token t = peek();
    if (at_ + 1 < tokens_.size()) {
        ++at_;
    }
    return t;
}

bool Parser::acceptPunct(char c) {
    if (peek().isPunct(c)) {
        next();
        return true;
    }
    return false;
}

void Parser::expectPunct(char c, const char* what) {
    if (!acceptPunct(c)) {
        throw LineError(std::string("expected '") + c + "' " + what);
    }
}

void Parser::expectEnd() {
    if (!atEnd()) {
        const Token& t = peek();
        // A string's bytes are not echoed, since they may be unprintable, and a number token
        // carries no text that could be quoted.
        std::string shown = t.type == TokenType::STRING ? "a string" : "'" + t.text + "'";
        if (t.type == TokenType::NUMBER) {
            shown = "a number";
        }
        throw LineError("unexpected " + shown + " at column " + std::to_string(t.column));
    }
}

// Two tokens are needed to tell key=value from a plain name; nothing is consumed.
bool Parser::atOption() const {
    return peek().is(TokenType::IDENT) && peek(1).isPunct('=');
}

std::string Parser::expectIdent(const char* what) {
    if (!peek().is(TokenType::IDENT)) {
        throw LineError(std::string("expected ") + what);
    }
    return next().text;
}

// Quoting allows names with characters that an identifier cannot hold. Strings with an x or b
// prefix are refused, as they stand for bytes.
std::string Parser::parseName(const char* what) {
    if (peek().is(TokenType::IDENT) || (peek().is(TokenType::STRING) && peek().prefix == 0)) {
        return next().text;
    }
    throw LineError(std::string("expected ") + what + " (a name or a quoted string)");
}

// Char literals count as integers, so 'A' is accepted as 65; floating-point literals are not, even
// 1.0. The range is checked in 128 bits before the value is narrowed.
int64_t Parser::integerOf(const Token& t, __int128 min, __int128 max, const char* what) {
    __int128 v = 0;
    if (t.is(TokenType::CHAR)) {
        v = t.magnitude;
    } else if (t.is(TokenType::NUMBER) && !t.isFloat) {
        v = t.negative ? -static_cast<__int128>(t.magnitude) : static_cast<__int128>(t.magnitude);
    } else {
        throw LineError(std::string("expected an integer for ") + what);
    }
    if (v < min || v > max) {
        throw LineError(std::string(what) + " is out of range");
    }
    // Values above 2^63 - 1 come back negative with the same bits: 18446744073709551615 returns as
    // -1. Callers that allow such values cast the result back to uint64_t.
    return static_cast<int64_t>(static_cast<uint64_t>(v));
}

int64_t Parser::parseInteger(__int128 min, __int128 max, const char* what) {
    return integerOf(next(), min, max, what);
}

// Needs at least one value, and another after each comma. Each is cut to a byte, so the caller's
// bounds have to keep the values within one.
std::vector<uint8_t> Parser::parseIntegerList(__int128 min, __int128 max, const char* what) {
    std::vector<uint8_t> values;
    do {
        values.push_back(static_cast<uint8_t>(parseInteger(min, max, what)));
    } while (acceptPunct(','));
    return values;
}

std::string Parser::parseLabelRef(const char* what) {
    if (!peek().is(TokenType::LABEL_REF)) {
        throw LineError(std::string("expected @label for ") + what);
    }
    return next().text;
}

// Unprefixed strings go into the pool in text mode, x"..." and b"..." in bytes mode. The result is
// the pool's number for the string, which parseOperand stores as a reference.
uint32_t Parser::parseStringConstant(const Token& t) {
    uint8_t mode = t.prefix == 0 ? exec::STRING_MODE_TEXT : exec::STRING_MODE_BYTES;
    if (mode == exec::STRING_MODE_TEXT && t.text.find('\0') != std::string::npos) {
        throw LineError("a text constant cannot hold a NUL byte; use b\"...\" for byte data");
    }
    return p_.internPool(mode, t.text);
}

// ---------------------------------------------------------------------------
// Operands

OperandValue Parser::parseOperand() {
    Token t = next();
    OperandValue v;
    switch (t.type) {
        case TokenType::NUMBER:
            if (t.isFloat) {
                v.kind = exec::OPERAND_DOUBLE;
                v.value = std::bit_cast<uint64_t>(t.real);
            } else {
                v.kind = exec::OPERAND_INT;
                v.value = signExtend32(integerOf(t, INT32_LOW, UINT32_HIGH, "an int immediate"));
            }
            return v;
        case TokenType::CHAR:
            v.kind = exec::OPERAND_CHAR;
            v.value = t.magnitude;
            return v;
        case TokenType::STRING:
            v.kind = exec::OPERAND_STRING;
            v.hasRef = true;
            // The operand's value is not known yet; the reference becomes a Fixup in
            // parseInstruction.
            v.ref.type = Ref::POOL;
            v.ref.index = parseStringConstant(t);
            return v;
        case TokenType::LABEL_REF:
            v.kind = exec::OPERAND_DISPLACEMENT;
            v.hasRef = true;
            v.ref.type = Ref::LABEL;
            v.ref.label = t.text;
            return v;
        case TokenType::IDENT:
            break;
        default:
            throw LineError("expected an operand");
    }
    const std::string& name = t.text;
    if (name == "true" || name == "false") {
        v.kind = exec::OPERAND_BOOL;
        v.value = name == "true" ? 1 : 0;
        return v;
    }
    if (name == "null") {
        v.kind = exec::OPERAND_NULL;
        return v;
    }
    // Only the unsigned words arrive here as identifiers; -inf and +nan were already lexed as
    // numbers and took the branch above.
    if (name == "inf" || name == "nan") {
        v.kind = exec::OPERAND_DOUBLE;
        v.value = std::bit_cast<uint64_t>(name == "inf" ? HUGE_VAL : std::nan(""));
        return v;
    }
    if (name == "this") {
        v.kind = exec::OPERAND_THIS_AT_LEVEL;
        return v;
    }
    if (name == "exception") {
        v.kind = exec::OPERAND_EXCEPTION;
        return v;
    }
    // Accepts r0 to r4 only. Any other name, r5 included, goes on to the bracket test and is
    // refused there or in parseBracketOperand.
    if (name.size() == 2 && name[0] == 'r' && name[1] >= '0' && name[1] <= '4') {
        v.kind = exec::OPERAND_REGISTER;
        v.value = static_cast<uint64_t>(name[1] - '0');
        return v;
    }
    if (!peek().isPunct('[')) {
        throw LineError("unknown operand '" + name + "'");
    }
    next();
    v = parseBracketOperand(name);
    // The temporary string behind c_str() lives until the end of this statement, long enough for
    // expectPunct to copy it into its message.
    expectPunct(']', ("to close " + name + "[").c_str());
    return v;
}

// Entered with the '[' consumed; the closing ']' is left for parseOperand, so each branch stops
// right after its last value.
OperandValue Parser::parseBracketOperand(const std::string& name) {
    OperandValue v;
    // Each half may be written signed or unsigned and is cut to 32 bits before the two are packed
    // into one value.
    auto pair = [&](const char* first, const char* second) {
        int64_t a = parseInteger(INT32_LOW, UINT32_HIGH, first);
        expectPunct(',', "between the two numbers");
        int64_t b = parseInteger(INT32_LOW, UINT32_HIGH, second);
        return exec::packLevelIndex(static_cast<int32_t>(a), static_cast<int32_t>(b));
    };
    if (name == "int") {
        v.kind = exec::OPERAND_INT;
        v.value = signExtend32(parseInteger(INT32_LOW, UINT32_HIGH, "int[]"));
    } else if (name == "long") {
        v.kind = exec::OPERAND_LONG;
        v.value = static_cast<uint64_t>(parseInteger(INT64_LOW, UINT64_HIGH, "long[]"));
    } else if (name == "double") {
        Token t = next();
        double d = 0;
        if (t.is(TokenType::NUMBER) && t.isFloat) {
            d = t.real;
        } else if (t.is(TokenType::NUMBER)) {
            // Integers are converted here, so double[3] means 3.0. The sign is applied after the
            // conversion, which makes double[-0] a negative zero; magnitudes above 2^53 may be
            // rounded.
            d = t.negative ? -static_cast<double>(t.magnitude) : static_cast<double>(t.magnitude);
        } else if (t.isIdent("inf") || t.isIdent("nan")) {
            d = t.text == "inf" ? HUGE_VAL : std::nan("");
        } else {
            throw LineError("expected a number for double[]");
        }
        v.kind = exec::OPERAND_DOUBLE;
        v.value = std::bit_cast<uint64_t>(d);
    } else if (name == "byte") {
        v.kind = exec::OPERAND_BYTE;
        // The mask keeps the low eight bits, so byte[-1] and byte[255] both give 0xFF. short[]
        // below extends the sign instead: short[0xFFFF] gives a value with all 64 bits set.
        v.value = static_cast<uint64_t>(parseInteger(-128, 255, "byte[]")) & 0xFF;
    } else if (name == "char") {
        v.kind = exec::OPERAND_CHAR;
        v.value = static_cast<uint64_t>(parseInteger(0, 0xFFFF, "char[]"));
    } else if (name == "short") {
        v.kind = exec::OPERAND_SHORT;
        v.value = static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int16_t>(parseInteger(-32768, 0xFFFF, "short[]"))));
    } else if (name == "local") {
        v.kind = exec::OPERAND_LOCAL;
        // Negative numbers are refused here, unlike in int[], so the sign extension leaves the
        // value as it is.
        v.value = signExtend32(parseInteger(0, INT32_MAX, "local[]"));
    } else if (name == "captured") {
        v.kind = exec::OPERAND_CAPTURED;
        v.value = pair("the level", "the index");
    } else if (name == "thisat") {
        v.kind = exec::OPERAND_THIS_AT_LEVEL;
        v.value = static_cast<uint64_t>(parseInteger(0, UINT32_HIGH, "thisat[]"));
    } else if (name == "inner") {
        v.kind = exec::OPERAND_INNER_CLASS;
        v.value = pair("the level", "the index");
    } else if (name == "member") {
        v.kind = exec::OPERAND_MEMBER;
        v.value = pair("the level", "the index");
    } else if (name == "method") {
        v.kind = exec::OPERAND_METHOD;
        v.value = pair("the level", "the index");
    } else if (name == "type") {
        v.kind = exec::OPERAND_TYPE_MARKER;
        v.value = signExtend32(parseInteger(INT32_LOW, UINT32_HIGH, "type[]"));
    } else if (name == "class") {
        v.kind = exec::OPERAND_CLASS;
        v.value = static_cast<uint64_t>(parseInteger(0, UINT32_HIGH, "class[]"));
    } else if (name == "loop") {
        v.kind = exec::OPERAND_LOOP;
        v.value = static_cast<uint64_t>(parseInteger(INT64_LOW, UINT64_HIGH, "loop[]"));
    } else if (name == "native") {
        int64_t c = parseInteger(0, 0xFFFF, "the class number");
        expectPunct(',', "after the class number");
        int64_t g = parseInteger(0, 0xFFFF, "the group code");
        expectPunct(',', "after the group code");
        int64_t o = parseInteger(0, UINT32_HIGH, "the ordinal");
        // Shares its kind with a label reference, but hasRef is not set here: the packed key is
        // the value itself and gets no fixup.
        v.kind = exec::OPERAND_DISPLACEMENT;
        v.value = exec::nativeKey(static_cast<uint32_t>(c), static_cast<uint32_t>(g),
                                  static_cast<uint32_t>(o));
    } else if (name == "raw") {
        v.kind = static_cast<uint32_t>(parseInteger(0, UINT32_HIGH, "the kind"));
        expectPunct(',', "after the kind");
        v.value = static_cast<uint64_t>(parseInteger(INT64_LOW, UINT64_HIGH, "the value"));
        // Makes checkOperandKinds skip this operand, so a kind that the instruction does not
        // normally take can be written.
        v.raw = true;
    } else {
        throw LineError("unknown operand form '" + name + "[...]'");
    }
    return v;
}

// ---------------------------------------------------------------------------
// Lines

void Parser::parseLine() {
    if (atEnd()) {
        return;
    }
    if (peek().is(TokenType::IDENT) && peek(1).isPunct(':') && block_ == NO_BLOCK) {
        defineLabel(next().text);
        next();
        if (atEnd()) {
            return;
        }
        // The statement after the label is listed without it.
        text_ = stripComment(std::string_view(text_).substr(text_.find(':') + 1));
    }
    Token first = next();
    // Directives are tried before the block handlers, since .end, the way out of a block, is one
    // itself.
    if (first.is(TokenType::DIRECTIVE)) {
        parseDirective(first.text);
        return;
    }
    if (!first.is(TokenType::IDENT)) {
        throw LineError("expected an instruction, a label or a directive");
    }
    switch (block_) {
        case CONSTANTS:
            parseConstantEntry(first.text);
            return;
        case CLASS:
            parseClassLine(first.text);
            return;
        case LIBRARY:
            parseLibraryLine(first.text);
            return;
        case NO_BLOCK:
            break;
    }
    // Comes before the mnemonic lookup, because case adds to an earlier switch and makes no item
    // of its own.
    if (first.text == "case") {
        parseCase();
        return;
    }
    parseInstruction(first.text);
}

// All regions share one set of names, so a label in .code and one in .sections cannot have the
// same name.
void Parser::checkLabel(const std::string& name) {
    if (!labels_.insert(name).second) {
        throw LineError("label '" + name + "' is defined twice");
    }
}

void Parser::defineLabel(const std::string& name) {
    checkLabel(name);
    // Remembered so that checkReferences can refuse these names where an operand takes a cell.
    if (region_ != TAIL) {
        codeLabels_.insert(name);
    }
    // The label sits at offset 0 of an item without bytes, which holds its place in the region
    // whatever is appended next.
    Item marker;
    marker.line = line_;
    marker.text = name + ":";
    marker.labels.push_back({name, 0});
    appendItem(region_, std::move(marker));
}

size_t Parser::appendItem(Region region, Item item) {
    // Only instructions in .startup and .code use up a pending .line. Labels, method markers and
    // data in between leave it waiting for the next instruction.
    if (item.instruction && (region == STARTUP || region == CODE)) {
        if (lineDirectivePending_) {
            item.hasLine = true;
            item.lineWord = lineWord_;
            item.methodLabel = currentMethod_;
            // The generated label marks the start of this instruction, tying the line word to its
            // place in the region.
            item.lineLabel = p_.anonymousLabel('l');
            item.labels.push_back({item.lineLabel, 0});
            lineDirectivePending_ = false;
        }
    }
    std::vector<Item>& items = p_.regions[region];
    items.push_back(std::move(item));
    // Any new item, even a label, ends the run of case lines. parseInstruction therefore sets the
    // flag again after appending a switch.
    switchOpen_ = false;
    // An index is returned, not a pointer, because a later push_back may move the items.
    return items.size() - 1;
}

// Everything is checked before the item is appended, so a line with an error adds no partial
// instruction to the region.
void Parser::parseInstruction(const std::string& mnemonic) {
    auto it = mnemonics().find(mnemonic);
    if (it == mnemonics().end()) {
        throw LineError("unknown instruction '" + mnemonic + "'");
    }
    if (region_ == TAIL) {
        throw LineError("instructions belong to .startup, .code or .link, not .sections");
    }
    uint32_t opcode = it->second.opcode;
    uint32_t length = it->second.length;
    uint32_t count = exec::operandCount(opcode);
    bool isSwitch = opcode == exec::OP_switchTable;
    // The switch's case count (operand 1) follows from its case lines.
    uint32_t written = isSwitch ? 2 : count;

    std::vector<OperandValue> operands;
    if (!atEnd()) {
        do {
            operands.push_back(parseOperand());
        } while (acceptPunct(','));
    }
    expectEnd();
    if (operands.size() != written) {
        throw LineError(mnemonic + " takes " + std::to_string(written) + " operand" +
                        (written == 1 ? "" : "s") + ", " + std::to_string(operands.size()) +
                        " given");
    }
    // Has to see the operands as written, before the case count is inserted; it maps their
    // positions itself.
    checkOperandKinds(opcode, operands);
    if (isSwitch) {
        OperandValue countOperand;
        countOperand.kind = exec::OPERAND_INT;
        // Holds the place of operand 1 so that the encoding loop meets operands at their final
        // positions.
        operands.insert(operands.begin() + 1, countOperand);
    }

    Item item;
    item.kind = isSwitch ? Item::SWITCH : Item::PLAIN;
    item.line = line_;
    item.text = text_;
    item.instruction = true;
    // Encodes the opcode, then a 32-bit kind and a 64-bit value for each operand. Where the
    // operand has a reference, the value written here only holds the place for the fixup.
    putU32(item.bytes, opcode);
    for (uint32_t i = 0; i < count; ++i) {
        const OperandValue& v = operands[i];
        putU32(item.bytes, v.kind);
        putU64(item.bytes, v.value);
        if (v.hasRef) {
            Fixup f;
            f.at = exec::operandValueOffset(i);
            // The anchor is the offset just past the instruction, counted from its first byte.
            f.anchor = length;
            f.ref = v.ref;
            f.line = line_;
            item.fixups.push_back(f);
        }
    }
    size_t index = appendItem(region_, std::move(item));
    if (isSwitch) {
        // Must follow appendItem, which clears the flag. The saved index and region lead parseCase
        // back to this item.
        switchOpen_ = true;
        switchItem_ = index;
        switchRegion_ = region_;
    }
}

// Each operand's kind against what the instruction makes of it, and the regions
// where a native call may stand. Operands written raw[] are taken as they stand.
void Parser::checkOperandKinds(uint32_t opcode, const std::vector<OperandValue>& operands) {
    const std::string name = exec::OPCODE_NAMES[opcode];
    if (opcode == exec::OP_callForeign) {
        throw LineError(name +
                        " stands only in a native-function record: write it with .library "
                        "or a foreign constant entry");
    }
    if (opcode == exec::OP_nativeStub && region_ != LINK) {
        throw LineError(name +
                        " stands only in the link area (.link) or a class body, where the "
                        "loader binds it, not in " +
                        (region_ == CODE ? ".code" : ".startup"));
    }
    bool isSwitch = opcode == exec::OP_switchTable;
    for (uint32_t written = 0; written < operands.size(); ++written) {
        const OperandValue& v = operands[written];
        // Skips the case count, which is not written: for a switch, the second written operand is
        // checked as operand 2. Messages still count as the author does, from 1.
        uint32_t index = isSwitch && written > 0 ? written + 1 : written;
        const exec::OperandClass* c = exec::operandClass(opcode, index);
        if (v.raw || c == nullptr) {
            continue;
        }
        if (!exec::operandClassTakes(*c, v.kind)) {
            throw LineError(name + ": operand " + std::to_string(written + 1) + " is " +
                            kindName(v.kind) + "; it takes " + c->takes);
        }
        // Whether the label names code may not be known yet, as it can be defined further down, so
        // the pair is kept for checkReferences.
        if (c->namesCell && v.hasRef && v.ref.type == Ref::LABEL) {
            cellLabels_.push_back({v.ref.label, line_, name, written + 1,
                                   "a cell (a ConstantTable static, alias or classcell)"});
        }
    }
}

// Adds the case to the switch item recorded by parseInstruction. No item is appended, so the
// switch stays open for the next case line; a label on the same line would close it first.
void Parser::parseCase() {
    if (!switchOpen_ || switchRegion_ != region_) {
        throw LineError("case must follow a switchTable instruction or another case");
    }
    SwitchCase c;
    // The upper bound is signed, unlike in long[]: a key with all bits set is written -1, not
    // 0xFFFFFFFFFFFFFFFF.
    c.key = parseInteger(INT64_LOW, static_cast<__int128>(INT64_MAX), "the case key");
    expectPunct(',', "after the case key");
    c.label = parseLabelRef("the case target");
    expectEnd();
    c.line = line_;
    c.text = text_;
    p_.regions[region_][switchItem_].cases.push_back(std::move(c));
}

// ---------------------------------------------------------------------------
// Directives

void Parser::switchRegion(Region region) {
    if (lineDirectivePending_) {
        errors_.push_back({lineDirectiveAt_, ".line is not followed by an instruction"});
        lineDirectivePending_ = false;
    }
    closeMethod();
    region_ = region;
    switchOpen_ = false;
}

void Parser::closeMethod() {
    currentMethod_.clear();
    methodIndex_ = -1;
}

void Parser::parseDirective(const std::string& name) {
    // Inside a block only .end is accepted. Other directives raise an error and leave the block
    // open, so its later lines are still read as block entries.
    if (block_ != NO_BLOCK) {
        if (name != "end") {
            throw LineError("." + name + " is not allowed inside a block; close it with .end");
        }
        expectEnd();
        // endClass runs while block_ still says CLASS; the block is closed only afterwards.
        if (block_ == CLASS) {
            endClass();
        }
        block_ = NO_BLOCK;
        return;
    }
    if (name == "startup" || name == "code" || name == "link" || name == "sections") {
        expectEnd();
        switchRegion(name == "startup" ? STARTUP
                     : name == "code"  ? CODE
                     : name == "link"  ? LINK
                                       : TAIL);
    } else if (name == "header") {
        parseHeader();
    } else if (name == "constants") {
        beginConstants();
    } else if (name == "class") {
        beginClass();
    } else if (name == "library") {
        beginLibrary();
    } else if (name == "filler") {
        addFiller();
    } else if (name == "file") {
        if (!peek().is(TokenType::STRING) || peek().prefix != 0) {
            throw LineError("expected the source file's path as a string");
        }
        std::string path = next().text;
        expectEnd();
        // A path named before gets its old index back, so switching between files does not add
        // entries.
        int index = -1;
        for (size_t i = 0; i < p_.files.size(); ++i) {
            if (p_.files[i] == path) {
                index = static_cast<int>(i);
            }
        }
        if (index < 0) {
            // The new index equals the current size, so the highest one handed out is
            // LINE_INFO_MAX_FILE itself.
            if (p_.files.size() > exec::LINE_INFO_MAX_FILE) {
                throw LineError("too many source files");
            }
            index = static_cast<int>(p_.files.size());
            p_.files.push_back(path);
        }
        currentFile_ = index;
    } else if (name == "line") {
        if (region_ != STARTUP && region_ != CODE) {
            throw LineError(".line belongs to .startup or .code");
        }
        if (currentFile_ < 0) {
            throw LineError(".line needs a .file before it");
        }
        if (lineDirectivePending_) {
            throw LineError("two .line directives for one instruction");
        }
        int64_t line = parseInteger(0, exec::LINE_INFO_MAX_LINE, "the line");
        int64_t column = 0;
        if (!atEnd()) {
            column = parseInteger(0, exec::LINE_INFO_MAX_LINE, "the column");
        }
        expectEnd();
        // The file is fixed at this moment; a .file between this directive and its instruction
        // does not alter the word.
        lineWord_ = exec::lineInfoWord(static_cast<uint32_t>(currentFile_),
                                       static_cast<uint32_t>(line), static_cast<uint32_t>(column));
        lineDirectivePending_ = true;
        lineDirectiveAt_ = line_;
    } else if (name == "method") {
        if (region_ != STARTUP && region_ != CODE) {
            throw LineError(".method belongs to .startup or .code");
        }
        std::string method = parseName("the method's name");
        expectEnd();
        MethodDebug m;
        m.name = method;
        m.label = p_.anonymousLabel('m');
        Item marker;
        marker.line = line_;
        marker.text = text_;
        marker.labels.push_back({m.label, 0});
        // The marker is no instruction, so a .line given before .method stays pending and goes to
        // the method's first instruction, which then belongs to the new method.
        appendItem(region_, std::move(marker));
        currentMethod_ = m.label;
        // Taken before the push_back, when the size is the index the new entry will get. A second
        // .method without .endmethod simply takes over as the open one.
        methodIndex_ = static_cast<int>(p_.methods.size());
        p_.methods.push_back(std::move(m));
    } else if (name == "local") {
        if (methodIndex_ < 0) {
            throw LineError(".local needs an open .method");
        }
        do {
            // Several .local lines add up, and the names keep the order in which they were
            // written.
            p_.methods[methodIndex_].locals.push_back(parseName("a local's name"));
        } while (acceptPunct(','));
        expectEnd();
    } else if (name == "endmethod") {
        expectEnd();
        if (methodIndex_ < 0) {
            throw LineError(".endmethod without an open .method");
        }
        closeMethod();
    } else if (name == "u8" || name == "u16" || name == "u32" || name == "u64" || name == "zero" ||
               name == "ascii") {
        parseData(name);
    } else {
        throw LineError("unknown directive ." + name);
    }
}

void Parser::parseData(const std::string& name) {
    Item item;
    item.line = line_;
    item.text = text_;
    if (name == "zero") {
        int64_t n = parseInteger(0, MAX_ZERO_RUN, "the byte count");
        // A count of 0 gives an item without bytes.
        item.bytes.assign(static_cast<size_t>(n), 0);
    } else if (name == "ascii") {
        if (!peek().is(TokenType::STRING)) {
            throw LineError("expected a string");
        }
        // Takes strings with any prefix and emits their decoded bytes with no terminator added.
        std::string s = next().text;
        item.bytes.assign(s.begin(), s.end());
    } else {
        int width = name == "u8" ? 1 : name == "u16" ? 2 : name == "u32" ? 4 : 8;
        // Covers the signed and unsigned ranges of the width together: u8 takes -128 to 255. For
        // u64 the shift by 64 is why the bounds are 128 bits wide.
        __int128 max = (static_cast<__int128>(1) << (8 * width)) - 1;
        __int128 min = -(static_cast<__int128>(1) << (8 * width - 1));
        do {
            uint64_t v = static_cast<uint64_t>(parseInteger(min, max, "the value"));
            // Writes the low byte first: .u16 0x1234 gives 34 12, and .u16 -2 gives FE FF.
            for (int i = 0; i < width; ++i) {
                item.bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        } while (acceptPunct(','));
    }
    expectEnd();
    appendItem(region_, std::move(item));
}

// Reads key=value pairs separated by blanks, in any order. Fields that are not named keep what
// they held, so several .header lines add up and a repeated key takes the later value.
void Parser::parseHeader() {
    HeaderFields& h = p_.header;
    while (!atEnd()) {
        if (!atOption()) {
            throw LineError("expected key=value");
        }
        std::string key = next().text;
        // Consumes the '=' that atOption has already seen.
        next();
        if (key == "magic") {
            h.magic = static_cast<uint32_t>(parseInteger(0, UINT32_HIGH, "magic"));
        } else if (key == "format") {
            h.format = static_cast<uint32_t>(parseInteger(0, UINT32_HIGH, "format"));
        } else if (key == "version") {
            // The full 64-bit range can be written signed or unsigned, so version=-1 sets every
            // bit.
            h.version = static_cast<uint64_t>(parseInteger(INT64_LOW, UINT64_HIGH, "version"));
        } else if (key == "word16") {
            h.word16 = static_cast<uint32_t>(parseInteger(0, UINT32_HIGH, "word16"));
        } else if (key == "word20") {
            h.word20 = static_cast<uint32_t>(parseInteger(0, UINT32_HIGH, "word20"));
        } else if (key == "word24") {
            h.word24 = static_cast<uint32_t>(parseInteger(0, UINT32_HIGH, "word24"));
        } else if (key == "word28") {
            h.word28 = static_cast<uint64_t>(parseInteger(INT64_LOW, UINT64_HIGH, "word28"));
        } else if (key == "timestamp") {
            h.timestamp = static_cast<uint64_t>(parseInteger(INT64_LOW, UINT64_HIGH, "timestamp"));
        } else if (key == "icon") {
            if (!peek().is(TokenType::STRING)) {
                throw LineError("icon= takes x\"...\" or b\"...\" byte data");
            }
            h.hasIcon = true;
            // Goes to the pool directly in bytes mode, so the NUL check for text constants does
            // not apply.
            h.icon = p_.internPool(exec::STRING_MODE_BYTES, next().text);
        } else {
            throw LineError("unknown header field '" + key + "'");
        }
    }
}

}  // namespace tmvasm
