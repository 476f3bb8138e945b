#pragma once
// Splits Pascal source into tokens. Identifiers and keywords come out in
// lower case (the language ignores case); rows and columns count from 1.
#include <cstdint>
#include <string>
#include <vector>

namespace kalvo::script {

enum class Tok {
    End,
    Ident,
    Int,
    Float,
    String,
    // symbols
    Plus,
    Minus,
    Star,
    Slash,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    Assign,
    LParen,
    RParen,
    LBracket,
    RBracket,
    Comma,
    Semi,
    Colon,
    Dot,
    DotDot,
    At,
    Caret,
    // keywords
    KwAnd,
    KwArray,
    KwBegin,
    KwCase,
    KwConst,
    KwDiv,
    KwDo,
    KwDownto,
    KwElse,
    KwEnd,
    KwExcept,
    KwFinally,
    KwFor,
    KwFunction,
    KwIf,
    KwIn,
    KwMod,
    KwNil,
    KwNot,
    KwOf,
    KwOr,
    KwProcedure,
    KwProgram,
    KwRaise,
    KwRepeat,
    KwShl,
    KwShr,
    KwThen,
    KwTo,
    KwTry,
    KwType,
    KwUntil,
    KwUses,
    KwVar,
    KwWhile,
    KwWith,
    KwXor,
    KwOut,
    KwUnit,
    KwInterface,
    KwImplementation,
};

struct Token {
    Tok kind = Tok::End;
    std::string text;     // identifier in lower case, or the string literal's bytes
    std::string spelling; // identifier as written
    int64_t ival = 0;
    double dval = 0;
    int row = 1;
    int col = 1;
};

struct LexError {
    std::string message;
    int row;
    int col;
};

// Throws LexError.
std::vector<Token> tokenize(const std::string& src);

const char* tokName(Tok t);

} // namespace kalvo::script
