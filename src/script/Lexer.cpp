/*
 * Turns script source into a flat vector of tokens in one forward pass, tracking the current row
 * and the offset where the current line starts so that every token records the row and column of
 * its first character. Each pass of the main loop first skips blanks and the three comment forms.
 * It then reads exactly one identifier or keyword, number, string literal or symbol, and appends
 * it. When the input runs out, a Tok::End token is appended and the vector is returned. Any
 * malformed input throws LexError at the offending place. tokName maps a kind back to text for
 * messages and reuses the same keyword table.
 */
#include "script/Lexer.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace kalvo::script {

namespace {

// Keys must stay lower case, because tokenize lower-cases every identifier before looking it up.
// As a function-local static, the map is built once, on the first call.
const std::unordered_map<std::string, Tok>& keywords() {
    static const std::unordered_map<std::string, Tok> k{
        {"and", Tok::KwAnd},
        {"array", Tok::KwArray},
        {"begin", Tok::KwBegin},
        {"case", Tok::KwCase},
        {"const", Tok::KwConst},
        {"div", Tok::KwDiv},
        {"do", Tok::KwDo},
        {"downto", Tok::KwDownto},
        {"else", Tok::KwElse},
        {"end", Tok::KwEnd},
        {"except", Tok::KwExcept},
        {"finally", Tok::KwFinally},
        {"for", Tok::KwFor},
        {"function", Tok::KwFunction},
        {"if", Tok::KwIf},
        {"in", Tok::KwIn},
        {"mod", Tok::KwMod},
        {"nil", Tok::KwNil},
        {"not", Tok::KwNot},
        {"of", Tok::KwOf},
        {"or", Tok::KwOr},
        {"procedure", Tok::KwProcedure},
        {"program", Tok::KwProgram},
        {"raise", Tok::KwRaise},
        {"repeat", Tok::KwRepeat},
        {"shl", Tok::KwShl},
        {"shr", Tok::KwShr},
        {"then", Tok::KwThen},
        {"to", Tok::KwTo},
        {"try", Tok::KwTry},
        {"type", Tok::KwType},
        {"until", Tok::KwUntil},
        {"uses", Tok::KwUses},
        {"var", Tok::KwVar},
        {"while", Tok::KwWhile},
        {"with", Tok::KwWith},
        {"xor", Tok::KwXor},
        {"out", Tok::KwOut},
        {"unit", Tok::KwUnit},
        {"interface", Tok::KwInterface},
        {"implementation", Tok::KwImplementation},
    };
    return k;
}

// The cast to unsigned char keeps bytes above 127 from reaching std::isalpha as negative values,
// which is undefined. In the default C locale such bytes are not letters, so they cannot start an
// identifier.
bool identStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

} // namespace

// Int and Float share the name "number", and keywords fall through to the table search below.
const char* tokName(Tok t) {
    switch (t) {
    case Tok::End:
        return "end of file";
    case Tok::Ident:
        return "identifier";
    case Tok::Int:
    case Tok::Float:
        return "number";
    case Tok::String:
        return "string";
    case Tok::Plus:
        return "'+'";
    case Tok::Minus:
        return "'-'";
    case Tok::Star:
        return "'*'";
    case Tok::Slash:
        return "'/'";
    case Tok::Eq:
        return "'='";
    case Tok::Ne:
        return "'<>'";
    case Tok::Lt:
        return "'<'";
    case Tok::Le:
        return "'<='";
    case Tok::Gt:
        return "'>'";
    case Tok::Ge:
        return "'>='";
    case Tok::Assign:
        return "':='";
    case Tok::LParen:
        return "'('";
    case Tok::RParen:
        return "')'";
    case Tok::LBracket:
        return "'['";
    case Tok::RBracket:
        return "']'";
    case Tok::Comma:
        return "','";
    case Tok::Semi:
        return "';'";
    case Tok::Colon:
        return "':'";
    case Tok::Dot:
        return "'.'";
    case Tok::DotDot:
        return "'..'";
    case Tok::At:
        return "'@'";
    case Tok::Caret:
        return "'^'";
    default:
        break;
    }
    // Keywords are found by a linear scan of the map. The quoted text lives in a thread_local
    // buffer, so the returned pointer holds only until the next keyword lookup on the same thread.
    for (auto& [name, kind] : keywords())
        if (kind == t) {
            static thread_local std::string quoted;
            quoted = "'" + name + "'";
            return quoted.c_str();
        }
    // Reached by any kind that is neither listed above nor in the keyword table.
    return "token";
}

std::vector<Token> tokenize(const std::string& src) {
    std::vector<Token> out;
    size_t i = 0;
    int row = 1;
    size_t lineStart = 0;
    const size_t n = src.size();
    // Columns are 1-based offsets from the current line start; for example, with lineStart 10,
    // position 13 is column 4.
    auto col = [&](size_t pos) { return static_cast<int>(pos - lineStart) + 1; };
    // Takes the position of the '\n' itself, so the next line starts one byte after it.
    auto newline = [&](size_t pos) {
        ++row;
        lineStart = pos + 1;
    };
    // Editors that save UTF-8 may put a byte-order mark first; it is no token,
    // and the first column stays 1.
    if (src.compare(0, 3, "\xEF\xBB\xBF") == 0) i = lineStart = 3;
    // Each pass emits one token, or the final End token and returns.
    while (true) {
        // Blanks and the three kinds of comment.
        while (i < n) {
            char c = src[i];
            if (c == '\n') {
                newline(i);
                ++i;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++i;
            } else if (c == '{') {
                // The opening brace's place is saved so that an unterminated comment is reported
                // where it begins, not at the end of input. Braces do not nest: the first '}'
                // closes the comment.
                int r = row, cl = col(i);
                size_t j = i + 1;
                while (j < n && src[j] != '}') {
                    // Newlines inside a comment still advance the row, so positions after the
                    // comment stay correct.
                    if (src[j] == '\n') newline(j);
                    ++j;
                }
                if (j >= n) throw LexError{"Unterminated comment", r, cl};
                i = j + 1;
            } else if (c == '(' && i + 1 < n && src[i + 1] == '*') {
                int r = row, cl = col(i);
                size_t j = i + 2;
                // The search for "*)" starts after the "(*", so "(*)" does not close itself.
                while (j + 1 < n && !(src[j] == '*' && src[j + 1] == ')')) {
                    if (src[j] == '\n') newline(j);
                    ++j;
                }
                // No "*)" remained before the last byte, so the comment runs off the end.
                if (j + 1 >= n) throw LexError{"Unterminated comment", r, cl};
                i = j + 2;
            } else if (c == '/' && i + 1 < n && src[i + 1] == '/') {
                while (i < n && src[i] != '\n') ++i;
            } else {
                // Any other character starts a token. A line comment stops before its newline, so
                // the newline branch still counts the row.
                break;
            }
        }
        Token t;
        t.row = row;
        // The column comes from the first character of the token, after all blanks and comments
        // are gone.
        t.col = col(i);
        // At end of input, the End token carries the position just past the last skipped blank.
        if (i >= n) {
            out.push_back(t);
            return out;
        }
        char c = src[i];
        // text is the lower-cased form used for keyword lookup and name resolution, while spelling
        // keeps the case as written; "BEGIN" gives KwBegin with spelling "BEGIN".
        if (identStart(c)) {
            size_t j = i;
            while (j < n && identChar(src[j])) ++j;
            t.spelling = src.substr(i, j - i);
            t.text = t.spelling;
            for (auto& ch : t.text)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            auto kw = keywords().find(t.text);
            t.kind = kw == keywords().end() ? Tok::Ident : kw->second;
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '$') {
            size_t j = i;
            // Hex literals allow at most 16 digits, so the value fits in 64 bits. It is parsed as
            // unsigned and then reinterpreted, so $FFFFFFFFFFFFFFFF becomes -1. A bare '$' is
            // rejected.
            if (c == '$') {
                ++j;
                size_t start = j;
                while (j < n && std::isxdigit(static_cast<unsigned char>(src[j]))) ++j;
                if (j == start || j - start > 16)
                    throw LexError{"Invalid hexadecimal number", t.row, t.col};
                uint64_t v = 0;
                std::from_chars(src.data() + start, src.data() + j, v, 16);
                t.kind = Tok::Int;
                t.ival = static_cast<int64_t>(v);
            } else {
                while (j < n && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
                bool isFloat = false;
                // A point counts as decimal only when a digit follows it. So "1..5" lexes as Int
                // 1, DotDot, Int 5, and "1." as Int then Dot.
                if (j + 1 < n && src[j] == '.' &&
                    std::isdigit(static_cast<unsigned char>(src[j + 1]))) {
                    isFloat = true;
                    ++j;
                    while (j < n && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
                }
                // The exponent is taken only when digits follow the optional sign. For "1e", j
                // stays on the 'e', and the identifier-character check below rejects it as an
                // invalid number.
                if (j < n && (src[j] == 'e' || src[j] == 'E')) {
                    size_t k = j + 1;
                    if (k < n && (src[k] == '+' || src[k] == '-')) ++k;
                    if (k < n && std::isdigit(static_cast<unsigned char>(src[k]))) {
                        isFloat = true;
                        j = k;
                        while (j < n && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
                    }
                }
                if (isFloat) {
                    double v = 0;
                    // A value that overflows or is not finite, such as 1e999, is rejected instead
                    // of becoming infinity.
                    auto r = std::from_chars(src.data() + i, src.data() + j, v);
                    if (r.ec != std::errc() || !std::isfinite(v))
                        throw LexError{"Invalid floating point number", t.row, t.col};
                    t.kind = Tok::Float;
                    t.dval = v;
                } else {
                    int64_t v = 0;
                    // The lexer never folds a leading '-' into a number. So 9223372036854775808
                    // fails here, and the most negative Integer cannot be written as a single
                    // literal.
                    auto r = std::from_chars(src.data() + i, src.data() + j, v);
                    if (r.ec != std::errc())
                        throw LexError{"Integer constant too large", t.row, t.col};
                    t.kind = Tok::Int;
                    t.ival = v;
                }
            }
            // A number glued to a letter, digit or underscore, such as "12abc" or "$FFg", is one
            // error rather than two tokens.
            if (j < n && identChar(src[j])) throw LexError{"Invalid number", t.row, t.col};
            i = j;
        } else if (c == '\'' || c == '"' || c == '#') {
            // 'it''s' #13#10 'next' is one string.
            t.kind = Tok::String;
            // Quoted pieces and #codes that follow one another with no blank between build a
            // single String token. Either quote character may open a piece, and only the same
            // character closes it.
            while (i < n && (src[i] == '\'' || src[i] == '"' || src[i] == '#')) {
                if (src[i] == '#') {
                    size_t j = i + 1;
                    int64_t v = 0;
                    // "#$41" reads the code in hex; a plain '#' reads it in decimal.
                    bool hex = j < n && src[j] == '$';
                    if (hex) ++j;
                    size_t start = j;
                    while (j < n && (hex ? std::isxdigit(static_cast<unsigned char>(src[j]))
                                         : std::isdigit(static_cast<unsigned char>(src[j])))) {
                        v = v * (hex ? 16 : 10) +
                            (std::isdigit(static_cast<unsigned char>(src[j]))
                                 ? src[j] - '0'
                                 : std::tolower(static_cast<unsigned char>(src[j])) - 'a' + 10);
                        // Checking after every digit stops a long run of digits from overflowing;
                        // #256 fails at its third digit.
                        if (v > 255) throw LexError{"Character code out of range", row, col(i)};
                        ++j;
                    }
                    // A '#' with no digits after it, or "#$" with no hex digits, is an error.
                    if (j == start) throw LexError{"Character code expected", row, col(i)};
                    // #0 adds a NUL byte, so text may hold embedded zeros.
                    t.text += static_cast<char>(v);
                    i = j;
                } else {
                    char q = src[i];
                    size_t j = i + 1;
                    while (true) {
                        // A quoted piece cannot span lines; the error points at its opening quote.
                        if (j >= n || src[j] == '\n' || src[j] == '\r')
                            throw LexError{"Unterminated string", row, col(i)};
                        if (src[j] == q) {
                            // A doubled quote stands for one quote character and does not end the
                            // piece; an empty '' adds nothing.
                            if (j + 1 < n && src[j + 1] == q) {
                                t.text += q;
                                j += 2;
                                continue;
                            }
                            break;
                        }
                        t.text += src[j++];
                    }
                    // Skips the closing quote.
                    i = j + 1;
                }
            }
        } else {
            // Two-character operators are tried before the single ones, so ":=" is never split
            // into Colon and Eq.
            auto two = [&](char a, char b) { return c == a && i + 1 < n && src[i + 1] == b; };
            size_t len = 1;
            if (two(':', '='))
                t.kind = Tok::Assign, len = 2;
            else if (two('<', '>'))
                t.kind = Tok::Ne, len = 2;
            else if (two('<', '='))
                t.kind = Tok::Le, len = 2;
            else if (two('>', '='))
                t.kind = Tok::Ge, len = 2;
            else if (two('.', '.'))
                t.kind = Tok::DotDot, len = 2;
            else {
                switch (c) {
                case '+':
                    t.kind = Tok::Plus;
                    break;
                case '-':
                    t.kind = Tok::Minus;
                    break;
                case '*':
                    t.kind = Tok::Star;
                    break;
                case '/':
                    t.kind = Tok::Slash;
                    break;
                case '=':
                    t.kind = Tok::Eq;
                    break;
                case '<':
                    t.kind = Tok::Lt;
                    break;
                case '>':
                    t.kind = Tok::Gt;
                    break;
                case '(':
                    t.kind = Tok::LParen;
                    break;
                case ')':
                    t.kind = Tok::RParen;
                    break;
                case '[':
                    t.kind = Tok::LBracket;
                    break;
                case ']':
                    t.kind = Tok::RBracket;
                    break;
                case ',':
                    t.kind = Tok::Comma;
                    break;
                case ';':
                    t.kind = Tok::Semi;
                    break;
                case ':':
                    t.kind = Tok::Colon;
                    break;
                case '.':
                    t.kind = Tok::Dot;
                    break;
                case '@':
                    t.kind = Tok::At;
                    break;
                case '^':
                    t.kind = Tok::Caret;
                    break;
                // A printable byte is shown as itself and any other as its code; byte 0xC3 appears
                // as "#195".
                default: {
                    unsigned char uc = static_cast<unsigned char>(c);
                    std::string shown =
                        std::isprint(uc) ? std::string(1, c) : "#" + std::to_string(uc);
                    throw LexError{"Illegal character '" + shown + "'", t.row, t.col};
                }
                }
            }
            // len is 2 only for the two-character operators matched above.
            i += len;
        }
        out.push_back(std::move(t));
    }
}

} // namespace kalvo::script
