#pragma once
// The compiler: a recursive-descent parser that builds the executable nodes
// as it reads. Declarations (Compiler.cpp), statements
// (CompileStatements.cpp) and expressions (CompileExpressions.cpp) each have
// their file. Internal to the interpreter.
#include "script/Lexer.h"
#include "script/StmtNodes.h"

#include <deque>
#include <optional>
#include <unordered_map>

namespace kalvo::script::compiled {

struct Sym {
    enum K {
        Local,
        RefParam,
        Global,
        Const,
        Routine,
        Native,
        Object,
        Class,
        TypeName,
        Result,
        Outer, // a local or parameter of an enclosing routine
    };
    K k = Const;
    int slot = 0;
    int hops = 0;          // Outer: frames out
    bool outerRef = false; // Outer: the variable is a var parameter there
    Value value;
    kalvo::script::Routine* routine = nullptr;
    std::shared_ptr<NativeRoutine> native;
    const HostClass* cls = nullptr;
    TypeSpec type;
};

class Compiler {
public:
    Compiler(Engine& e, const std::map<std::string, Value>& consts,
             const std::map<std::string, const HostClass*>& classes)
        : e_(e), consts_(consts), classes_(classes) {}

    std::unique_ptr<Program> compile(const std::string& src) {
        try {
            toks_ = tokenize(src);
        } catch (const LexError& le) {
            throw CompileError{le.message, le.row, le.col};
        }
        prog_ = std::make_unique<Program>();
        exceptionClass_ = e_.findClass("Exception");
        parseProgram();
        return std::move(prog_);
    }

private:
    // ---- tokens
    const Token& cur() const { return toks_[pos_]; }
    const Token& peek(size_t k = 1) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
    bool is(Tok t) const { return cur().kind == t; }
    bool accept(Tok t) {
        if (!is(t)) return false;
        next();
        return true;
    }
    void next() {
        if (pos_ + 1 < toks_.size()) ++pos_;
    }
    [[noreturn]] void error(const std::string& msg, const Token& t) const {
        throw CompileError{msg, t.row, t.col};
    }
    [[noreturn]] void error(const std::string& msg) const { error(msg, cur()); }
    std::string describe(const Token& t) const {
        switch (t.kind) {
        case Tok::Ident:
            return "'" + t.spelling + "'";
        case Tok::String:
            return "string constant";
        case Tok::Int:
        case Tok::Float:
            return "number";
        default:
            return tokName(t.kind);
        }
    }
    void expect(Tok t) {
        if (!accept(t))
            error(std::string(tokName(t)) + " expected but " + describe(cur()) + " found");
    }
    std::string ident() {
        if (!is(Tok::Ident)) error("Identifier expected but " + describe(cur()) + " found");
        std::string s = cur().text;
        next();
        return s;
    }
    template <class T> std::unique_ptr<T> make(const Token& at) {
        auto n = std::make_unique<T>();
        n->row = at.row;
        n->col = at.col;
        return n;
    }
    struct Nest {
        explicit Nest(Compiler& c) : c(c) {
            if (++c.nesting_ > kMaxNesting) c.error("Program nested too deeply");
        }
        ~Nest() { --c.nesting_; }
        Compiler& c;
    };

    // ---- scopes
    // The routines being compiled, outermost first; each has its own names.
    struct Scope {
        kalvo::script::Routine* r;
        std::unordered_map<std::string, Sym> locals;
        std::vector<StmtP> pendingInits;
    };
    bool inRoutine() const { return !scopes_.empty(); }
    int level() const { return static_cast<int>(scopes_.size()) - 1; }
    std::unordered_map<std::string, Sym>& locals() { return scopes_.back().locals; }
    int newLocal() { return routine_->nlocals++; }
    void declare(std::unordered_map<std::string, Sym>& scope, const std::string& name, Sym s,
                 const Token& at) {
        if (scope.count(name)) error("Identifier redeclared: '" + name + "'", at);
        scope[name] = std::move(s);
    }
    std::unordered_map<std::string, Sym>& scope() { return inRoutine() ? locals() : globals_; }

    const Sym* lookup(const std::string& name);

    // ---- types
    std::optional<TypeSpec> builtinType(const std::string& n);

    // The ordinal values a type holds, when it is an ordinal type.
    static std::optional<std::pair<int64_t, int64_t>> ordinalBounds(const TypeSpec& t);

    // (Red, Green, Blue): each name becomes a constant of the new type.
    TypeSpec parseEnum(const Token& at);

    // record a, b: Integer; name: string; end
    TypeSpec parseRecord(const Token& at);

    // set of Char, set of TColor, set of 0..31: elements within 0..255.
    TypeSpec parseSet(const Token& at);

    int64_t constOrdinal();

    TypeSpec parseType(uint64_t outer = 1);

    // ---- program structure
    void parseProgram();

    void parseConsts();

    void parseTypes();

    void parseVars();

    std::unique_ptr<LValue> varNode(const Sym& s, const Token& at);

    void parseRoutine();

    // ---- statements
    std::unique_ptr<Block> parseBlock();

    void parseStatements(std::vector<StmtP>& list, Tok end1, Tok end2 = Tok::End,
                         Tok end3 = Tok::End) {
        while (true) {
            if (is(end1) || (end2 != Tok::End && is(end2)) || (end3 != Tok::End && is(end3)))
                return;
            if (accept(Tok::Semi)) continue;
            StmtP s = parseStatement();
            if (s) list.push_back(std::move(s));
            if (is(end1) || (end2 != Tok::End && is(end2)) || (end3 != Tok::End && is(end3)))
                return;
            if (!accept(Tok::Semi)) error("';' expected but " + describe(cur()) + " found");
        }
    }

    StmtP parseStatement();

    static std::string lower(std::string s);

    bool isCall(const Expr& e) const;

    static StoreKind declaredKind(const LValue& lv);

    // Collects the pieces of `t + a + b ...` when its leftmost operand is t.
    bool appendPieces(Expr* e, const Expr& target, std::vector<ExprP*>& out);

    StmtP assignment(std::unique_ptr<LValue> target, ExprP value, const Token& at);

    StmtP optionalStatement();

    StmtP parseFor();

    StmtP parseCase();

    StmtP parseTry();

    StmtP parseWith();

    // ---- expressions
    Value constValue(const Expr& e);

    ExprP fold(ExprP e);

    template <bool global>
    StmtP narrowAssign(int slot, ExprP value, IntRange range, const Token& at) {
        auto s = make<NarrowAssign<global>>(at);
        s->slot = slot;
        s->value = std::move(value);
        s->range = range;
        return s;
    }

    template <class T> ExprP binary(ExprP l, ExprP r, const Token& at) {
        auto n = make<T>(at);
        n->depth = std::max(l->depth, r->depth) + 1;
        if (n->depth > kMaxExprDepth) error("Expression too complex", at);
        n->l = std::move(l);
        n->r = std::move(r);
        if constexpr (requires { n->prepare(); }) n->prepare();
        return fold(std::move(n));
    }

    std::optional<IntRange> wordArithmetic(const Expr& l, const Expr& r);
    ExprP wordBinary(Tok t, ExprP l, ExprP r, const Token& at);
    ExprP binaryFor(Tok t, ExprP l, ExprP r, const Token& at);

    ExprP parseExpr();

    ExprP parseIn(ExprP v, const Token& at);

    ExprP parseSimple();

    ExprP parseTerm();

    ExprP parseFactor();

    ExprP routineRef(const Routine& r, const Token& at);

    std::vector<ExprP> parseArgs();

    void checkVarArg(const Expr& a, const std::string& what);
    Token tokenAt(const Node& n) const;

    ExprP callUser(Routine* r, std::vector<ExprP> args, const Token& at);

    ExprP callNative(std::shared_ptr<NativeRoutine> fn, std::vector<ExprP> args, const Token& at);

    // A name with what follows it: calls, members, indexes.
    ExprP parseDesignator(bool statement);

    ExprP field(ExprP rec, const std::string& name, const Token& mt);

    // Succ, Pred, Low and High of an enumeration or a sized integer know
    // their type's bounds when compiling; others go to the library.
    ExprP ordinalIntrinsic(const std::string& name, const Token& at);

    // Str(x:width:decimals, s): the widths go behind s, where the library
    // routine takes them.
    ExprP strCall(const Token& at);

    ExprP bound(const TypeSpec& t, bool high, const Token& at);

    ExprP member(ExprP obj, const std::string& name, const Token& mt);

    ExprP parsePrimaryName(bool statement);

    Engine& e_;
    const std::map<std::string, Value>& consts_;
    const std::map<std::string, const HostClass*>& classes_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    std::unique_ptr<Program> prog_;
    Routine* routine_ = nullptr;
    Block* initBlock_ = nullptr;
    std::vector<Scope> scopes_;
    std::deque<Sym> outerSyms_;   // what lookup made for names of enclosing routines
    std::string pendingTypeName_; // the type being declared, to name an enumeration
    std::unordered_map<std::string, Sym> globals_, hostSyms_;
    std::vector<std::pair<std::string, Sym>> handlerVars_;
    std::vector<std::pair<int, const HostClass*>> withs_;
    const HostClass* exceptionClass_ = nullptr;
    int nesting_ = 0;
    int loops_ = 0;
    int handlers_ = 0;
};

} // namespace kalvo::script::compiled
