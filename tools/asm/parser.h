#pragma once
// The line parser of tmv-asm. parser.cpp reads lines, operands, instructions and
// directives; records.cpp builds the link-area records and libraries that the
// .constants, .class and .library blocks describe.

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/asm/lexer.h"
#include "tools/asm/program.h"

namespace tmvasm {

// A fault in the current line; the parser reports it and goes on with the next line.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An operand as written: its kind, its value, and what the value is measured to.
struct OperandValue {
    uint32_t kind = 0;
    uint64_t value = 0;
    bool hasRef = false;
    Ref ref;
    // Written as raw[kind, value]: taken as it stands, whatever the instruction.
    bool raw = false;
};

// The member and method records of a .class block, turned into bytes at .end.
struct ClassSpec {
    struct Method {
        enum Body { JUMP, NATIVE, ABSTRACT } body = JUMP;
        uint32_t kind = 23;
        uint32_t shortName = 0;
        uint32_t fullName = 0;
        std::string label;
        uint64_t key = 0;
        int line = 0;
        std::string text;
    };
    struct Member {
        uint32_t kind = 18;
        uint32_t shortName = 0;
        uint32_t fullName = 0;
        bool hasTarget = false;
        std::string label;
        int line = 0;
        std::string text;
    };
    std::string label;
    int line = 0;
    std::string text;
    bool hasCell = false;
    std::string cell;
    bool hasName = true;
    uint32_t name = 0;
    bool hasPath = false;
    uint32_t path = 0;
    std::string initialiser;  // empty: none
    std::string finaliser;
    OperandValue superclass;  // kind 0 value 0: none
    std::string library;
    uint32_t typeCode = 0;
    uint32_t groups[2] = {14, 0};
    std::vector<Method> methods[2];  // instance methods, group methods
    std::vector<Member> members[3];  // instance variables, statics, class references
};

class Parser {
public:
    Parser(Program& program, std::vector<Diagnostic>& errors) : p_(program), errors_(errors) {}
    void run(std::string_view text);

private:
    enum Block { NO_BLOCK, CONSTANTS, CLASS, LIBRARY };

    // Lines and tokens (parser.cpp).
    void parseLine();
    const Token& peek(size_t ahead = 0) const;
    Token next();
    bool acceptPunct(char c);
    void expectPunct(char c, const char* what);
    void expectEnd();
    bool atEnd() const { return peek().is(TokenType::END); }
    bool atOption() const;
    std::string expectIdent(const char* what);
    std::string parseName(const char* what);
    int64_t parseInteger(__int128 min, __int128 max, const char* what);
    int64_t integerOf(const Token& t, __int128 min, __int128 max, const char* what);
    uint32_t parseStringConstant(const Token& t);
    OperandValue parseOperand();
    OperandValue parseBracketOperand(const std::string& name);
    std::vector<uint8_t> parseIntegerList(__int128 min, __int128 max, const char* what);
    std::string parseLabelRef(const char* what);

    // Statements (parser.cpp).
    void defineLabel(const std::string& name);
    void checkLabel(const std::string& name);
    size_t appendItem(Region region, Item item);
    void parseInstruction(const std::string& mnemonic);
    void parseCase();
    void parseDirective(const std::string& name);
    void parseData(const std::string& name);
    void parseHeader();
    void switchRegion(Region region);
    void closeMethod();
    void checkReferences();
    void checkOperandKinds(uint32_t opcode, const std::vector<OperandValue>& operands);

    // Blocks (records.cpp).
    void beginConstants();
    void parseConstantEntry(const std::string& keyword);
    void beginClass();
    void parseClassLine(const std::string& keyword);
    void endClass();
    void beginLibrary();
    void parseLibraryLine(const std::string& keyword);
    ForeignSignature parseForeignOptions();
    void addFiller();

    Program& p_;
    std::vector<Diagnostic>& errors_;

    std::vector<Token> tokens_;
    size_t at_ = 0;
    int line_ = 0;
    std::string text_;

    Region region_ = STARTUP;
    Block block_ = NO_BLOCK;
    int blockLine_ = 0;
    size_t tableItem_ = 0;
    ClassSpec class_;
    std::set<std::string> labels_;
    // Labels that name instructions, and the label operands that must name a cell.
    std::set<std::string> codeLabels_;
    struct CellLabel {
        std::string label;
        int line;
        std::string instruction;
        uint32_t operand;
        std::string takes;
    };
    std::vector<CellLabel> cellLabels_;

    // The switch that case lines extend, while nothing else follows it.
    bool switchOpen_ = false;
    size_t switchItem_ = 0;
    Region switchRegion_ = STARTUP;

    bool lineDirectivePending_ = false;
    int lineDirectiveAt_ = 0;
    uint64_t lineWord_ = 0;
    int currentFile_ = -1;
    std::string currentMethod_;
    int methodIndex_ = -1;
};

// Appends an EntryDescriptor at the end of bytes, with the fix-ups of its two names.
void putEntryDescriptor(std::vector<uint8_t>& bytes, std::vector<Fixup>& fixups, uint32_t kind,
                        uint32_t shortName, uint32_t fullName, const Program& program, int line);

// The 64-byte body of an opcode-3 foreign call: the instruction, unbound, and its
// call descriptor (convention, argument count, return code, parameter codes).
std::vector<uint8_t> foreignCallBody(const ForeignSignature& signature);

}  // namespace tmvasm
