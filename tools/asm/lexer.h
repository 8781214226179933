#pragma once
// Splits one line of assembler text into tokens. A ';' outside a string starts a
// comment that runs to the end of the line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmvasm {

enum class TokenType {
    IDENT,      // [A-Za-z_$][A-Za-z0-9_$.]*
    DIRECTIVE,  // '.' followed by identifier characters; text without the dot
    NUMBER,     // integer or floating-point literal, with an optional sign
    STRING,     // "..." (prefix 0), x"..." hex bytes (prefix 'x'), b"..." byte data ('b')
    CHAR,       // 'A', '\n': one character, its code in magnitude
    LABEL_REF,  // @name; text without the '@'
    PUNCT,      // one of , [ ] = :
    END,
};

struct Token {
    TokenType type = TokenType::END;
    std::string text;  // identifier, directive or label name; string bytes; punctuation
    char prefix = 0;   // for strings: 0, 'x' or 'b'
    // Numbers: an integer is its magnitude and sign; a floating-point literal
    // (with '.', an exponent, inf or nan) is its value.
    bool isFloat = false;
    bool negative = false;
    uint64_t magnitude = 0;
    double real = 0;
    int column = 0;

    bool is(TokenType t) const { return type == t; }
    bool isPunct(char c) const {
        return type == TokenType::PUNCT && text.size() == 1 && text[0] == c;
    }
    bool isIdent(std::string_view name) const { return type == TokenType::IDENT && text == name; }
};

// Tokens of the line, ending with one END token. False with a message on a
// malformed literal; the tokens before it are kept.
bool tokenizeLine(std::string_view line, std::vector<Token>& tokens, std::string& error);

// The line without its comment and surrounding blanks, for listings.
std::string stripComment(std::string_view line);

}  // namespace tmvasm
