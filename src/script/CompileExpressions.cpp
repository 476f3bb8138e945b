// Compiling expressions: operators by precedence, designators (names,
// calls, members, fields, indexes) and the intrinsics the compiler knows.
#include "script/CompilerImpl.h"

namespace kalvo::script::compiled {

// Evaluates a constant subtree at compile time with an Exec built from two nulls, so only
// expressions whose eval needs no running program may reach here. An Error becomes a CompileError
// at the error's own row and column, or at the expression's when the error carries row 0.
Value Compiler::constValue(const Expr& e) {
    Exec x{nullptr, nullptr};
    try {
        return e.eval(x);
    } catch (const Error& err) {
        throw CompileError{err.message, err.row ? err.row : e.row, err.row ? err.col : e.col};
    }
}

// Replaces a constant expression by a single Literal holding its value, at the same row and
// column. Non-constant expressions and existing Literals come back untouched, so folding an
// already folded node costs nothing.
ExprP Compiler::fold(ExprP e) {
    if (!e->isConst() || dynamic_cast<Literal*>(e.get())) return e;
    auto lit = std::make_unique<Literal>(constValue(*e));
    lit->row = e->row;
    lit->col = e->col;
    return lit;
}

// The width + - * work in: 32 bits when both sides are integer types
// narrower than Int64 (or small constants), as Pascal computes Integer
// with Integer; nothing when either side may need 64 bits.
std::optional<IntRange> Compiler::wordArithmetic(const Expr& l, const Expr& r) {
    // A side counts as narrow when its static type is a non-enum Int whose range is not Int64; an
    // expression with no static type, a Real or an enum yields nothing.
    auto narrow = [](const Expr& e) -> std::optional<IntRange> {
        if (e.stype && e.stype->kind == Kind::Int && !e.stype->enumType &&
            e.stype->range != IntRange::Int64)
            return e.stype->range;
        return std::nullopt;
    };
    // An integer literal within signed 32 bits, such as 1 or -5, may stand beside a narrow side.
    // Literals from parseFactor carry no static type, so this is the only way a literal qualifies.
    auto smallConstant = [](const Expr& e) {
        auto* lit = dynamic_cast<const Literal*>(&e);
        return lit && lit->v.type() == Type::Int && lit->v.rawInt() >= INT32_MIN &&
               lit->v.rawInt() <= INT32_MAX;
    };
    auto a = narrow(l), b = narrow(r);
    // At least one side must be narrow: 3 + 4 has two untyped literals and stays 64-bit.
    if (!a && !b) return std::nullopt;
    // Any side that is not narrow must be a small constant. With i: Integer, i + 1 passes, while i
    // + r with r of Int64 does not.
    if ((!a && !smallConstant(l)) || (!b && !smallConstant(r))) return std::nullopt;
    const bool unsignedA = a == IntRange::UInt32, unsignedB = b == IntRange::UInt32;
    if (unsignedA && unsignedB) return IntRange::UInt32;
    if ((unsignedA && b) || (unsignedB && a)) return std::nullopt; // Cardinal with Integer: 64 bits
    return unsignedA || unsignedB ? IntRange::UInt32 : IntRange::Int32;
}

ExprP Compiler::wordBinary(Tok t, ExprP l, ExprP r, const Token& at) {
    // The width is taken before l and r are moved into the node, because wordArithmetic reads both
    // operands.
    const std::optional<IntRange> range = wordArithmetic(*l, *r);
    // Tok::Star falls through to the last branch and becomes Mul; only Plus, Minus and Star reach
    // here.
    ExprP e = t == Tok::Plus    ? binary<BinExpr<Op::Add>>(std::move(l), std::move(r), at)
              : t == Tok::Minus ? binary<BinExpr<Op::Sub>>(std::move(l), std::move(r), at)
                                : binary<BinExpr<Op::Mul>>(std::move(l), std::move(r), at);
    // Without a narrow width, the plain 64-bit node is returned with no wrapper.
    if (!range) return e;
    // The wrapper's static type is Int with the chosen range. A following + therefore sees this
    // result as narrow again, so i + j + k stays in 32 bits throughout.
    auto w = make<WrapExpr>(at);
    w->depth = e->depth + 1;
    w->range = *range;
    auto t32 = std::make_shared<TypeSpec>();
    t32->kind = Kind::Int;
    t32->range = *range;
    w->stype = std::move(t32);
    w->a = std::move(e);
    // Folding happens after wrapping, so a constant narrow sum is evaluated through the wrapper at
    // its chosen width.
    return fold(std::move(w));
}

// Maps an operator token to its node. 'and' and 'or' become LogicExpr, true for 'and'; every other
// operator is a BinExpr. Any other token reaches the error, which ends the function without
// returning.
ExprP Compiler::binaryFor(Tok t, ExprP l, ExprP r, const Token& at) {
    switch (t) {
    case Tok::Plus:
    case Tok::Minus:
    case Tok::Star:
        return wordBinary(t, std::move(l), std::move(r), at);
    case Tok::Slash:
        return binary<BinExpr<Op::FDiv>>(std::move(l), std::move(r), at);
    case Tok::KwDiv:
        return binary<BinExpr<Op::IDiv>>(std::move(l), std::move(r), at);
    case Tok::KwMod:
        return binary<BinExpr<Op::Mod>>(std::move(l), std::move(r), at);
    case Tok::KwAnd:
        return binary<LogicExpr<true>>(std::move(l), std::move(r), at);
    case Tok::KwOr:
        return binary<LogicExpr<false>>(std::move(l), std::move(r), at);
    case Tok::KwXor:
        return binary<BinExpr<Op::Xor>>(std::move(l), std::move(r), at);
    case Tok::KwShl:
        return binary<BinExpr<Op::Shl>>(std::move(l), std::move(r), at);
    case Tok::KwShr:
        return binary<BinExpr<Op::Shr>>(std::move(l), std::move(r), at);
    case Tok::Eq:
        return binary<BinExpr<Op::Eq>>(std::move(l), std::move(r), at);
    case Tok::Ne:
        return binary<BinExpr<Op::Ne>>(std::move(l), std::move(r), at);
    case Tok::Lt:
        return binary<BinExpr<Op::Lt>>(std::move(l), std::move(r), at);
    case Tok::Le:
        return binary<BinExpr<Op::Le>>(std::move(l), std::move(r), at);
    case Tok::Gt:
        return binary<BinExpr<Op::Gt>>(std::move(l), std::move(r), at);
    case Tok::Ge:
        return binary<BinExpr<Op::Ge>>(std::move(l), std::move(r), at);
    default:
        error("Operator expected");
    }
}

// The lowest precedence level: relational operators and 'in', left to right over simple
// expressions. a = b = c therefore parses as (a = b) = c.
ExprP Compiler::parseExpr() {
    Nest nest(*this);
    ExprP l = parseSimple();
    while (true) {
        Tok t = cur().kind;
        // 'in' is handled apart from the relations, because its right side may be a bracketed list
        // that is not an ordinary expression.
        if (t == Tok::KwIn) {
            const Token& at = cur();
            next();
            l = parseIn(std::move(l), at);
            continue;
        }
        if (t != Tok::Eq && t != Tok::Ne && t != Tok::Lt && t != Tok::Le && t != Tok::Gt &&
            t != Tok::Ge)
            return l;
        const Token& at = cur();
        next();
        l = binaryFor(t, std::move(l), parseSimple(), at);
    }
}

// The right side of 'in' is either a bracketed list or one simple expression kept in arr, such as
// an array variable. List items are full expressions, optionally lo..hi, and an empty [] gives no
// items.
ExprP Compiler::parseIn(ExprP v, const Token& at) {
    auto n = make<InExpr>(at);
    n->depth = v->depth + 1;
    n->v = std::move(v);
    if (accept(Tok::LBracket)) {
        if (!is(Tok::RBracket)) {
            do {
                ExprP lo = parseExpr();
                ExprP hi;
                if (accept(Tok::DotDot)) hi = parseExpr();
                n->items.push_back({std::move(lo), std::move(hi)});
            } while (accept(Tok::Comma));
        }
        expect(Tok::RBracket);
    } else {
        n->arr = parseSimple();
    }
    return n;
}

// Additive level: + - or xor, left-associative, each right operand a term. a - b - c is (a - b) -
// c.
ExprP Compiler::parseSimple() {
    ExprP l = parseTerm();
    while (is(Tok::Plus) || is(Tok::Minus) || is(Tok::KwOr) || is(Tok::KwXor)) {
        const Token& at = cur();
        Tok t = at.kind;
        next();
        l = binaryFor(t, std::move(l), parseTerm(), at);
    }
    return l;
}

// Multiplicative level, which includes and, shl and shr. Because 'and' binds tighter than '=', a =
// 1 and b = 2 parses as a = (1 and b) = 2, so conditions need parentheses.
ExprP Compiler::parseTerm() {
    ExprP l = parseFactor();
    while (is(Tok::Star) || is(Tok::Slash) || is(Tok::KwDiv) || is(Tok::KwMod) || is(Tok::KwAnd) ||
           is(Tok::KwShl) || is(Tok::KwShr)) {
        const Token& at = cur();
        Tok t = at.kind;
        next();
        l = binaryFor(t, std::move(l), parseFactor(), at);
    }
    return l;
}

// Factors: literals, which get a position but no static type; unary operators; bracket lists;
// @routine; and designators.
ExprP Compiler::parseFactor() {
    Nest nest(*this);
    const Token& at = cur();
    switch (at.kind) {
    case Tok::Int: {
        next();
        auto l = std::make_unique<Literal>(Value::integer(at.ival));
        l->row = at.row, l->col = at.col;
        return l;
    }
    case Tok::Float: {
        next();
        auto l = std::make_unique<Literal>(Value::real(at.dval));
        l->row = at.row, l->col = at.col;
        return l;
    }
    case Tok::String: {
        next();
        auto l = std::make_unique<Literal>(Value::string(at.text));
        l->row = at.row, l->col = at.col;
        return l;
    }
    case Tok::KwNil: {
        next();
        auto l = std::make_unique<Literal>(Value());
        l->row = at.row, l->col = at.col;
        return l;
    }
    case Tok::KwNot:
    case Tok::Minus:
    case Tok::Plus: {
        next();
        // A unary operator applies to the next factor only, so -a * b is (-a) * b and not a = b is
        // (not a) = b.
        ExprP a = parseFactor();
        // Unary plus adds no node and returns the operand itself.
        if (at.kind == Tok::Plus) return a;
        auto n = make<NegExpr>(at);
        n->isNot = at.kind == Tok::KwNot;
        n->depth = a->depth + 1;
        // Each unary operator adds one level of depth, so a long chain such as not not not … is
        // refused once it passes kMaxExprDepth.
        if (n->depth > kMaxExprDepth) error("Expression too complex", at);
        n->a = std::move(a);
        return fold(std::move(n));
    }
    case Tok::LBracket: {
        // A list of values; with a range in it, a set.
        next();
        std::vector<std::pair<ExprP, ExprP>> items;
        bool range = false;
        if (!is(Tok::RBracket)) {
            do {
                ExprP lo = parseExpr();
                ExprP hi;
                if (accept(Tok::DotDot)) {
                    hi = parseExpr();
                    range = true;
                }
                items.push_back({std::move(lo), std::move(hi)});
            } while (accept(Tok::Comma));
        }
        expect(Tok::RBracket);
        // A single lo..hi anywhere makes the whole list a SetLit: [1, 3..5] is a set, while [1, 2]
        // and [] are ArrayLits.
        if (range) {
            auto n = make<SetLit>(at);
            n->items = std::move(items);
            return fold(std::move(n));
        }
        auto n = make<ArrayLit>(at);
        // Only the lower values are kept, because without any range every hi is empty.
        for (auto& item : items) n->items.push_back(std::move(item.first));
        return fold(std::move(n));
    }
    case Tok::At: {
        next();
        const Token& nt = cur();
        std::string n = ident();
        const Sym* s = lookup(n);
        // The name after @ must resolve to a routine symbol; variables and natives are refused.
        if (!s || s->k != Sym::Routine) error("Procedure expected after '@'", nt);
        return routineRef(*s->routine, nt);
    }
    case Tok::LParen:
    case Tok::Ident:
        return parseDesignator(false);
    default:
        error("Expression expected but " + describe(at) + " found");
    }
}

ExprP Compiler::routineRef(const Routine& r, const Token& at) {
    // Only routines at level 0 can become procedure values.
    if (r.level > 0) error("A nested routine cannot be used as a procedure value", at);
    auto n = make<RoutineRef>(at);
    // The value packs generation()+1 into the high 32 bits and the routine id into the low 32. For
    // example, generation 2 and id 7 give (3 << 32) | 7.
    n->v = Value::routine((static_cast<int64_t>(e_.generation() + 1) << 32) | r.id);
    return n;
}

// Requires '('; () gives an empty list, and each argument is a full expression.
std::vector<ExprP> Compiler::parseArgs() {
    std::vector<ExprP> args;
    expect(Tok::LParen);
    if (!is(Tok::RParen)) {
        do args.push_back(parseExpr());
        while (accept(Tok::Comma));
    }
    expect(Tok::RParen);
    return args;
}

// An argument for a by-reference parameter must be an LValue that reports addressable(). The error
// points at the argument itself through tokenAt.
void Compiler::checkVarArg(const Expr& a, const std::string& what) {
    auto* lv = dynamic_cast<const LValue*>(&a);
    if (!lv || !lv->addressable())
        error("Variable required for argument of '" + what + "'", tokenAt(a));
}

// A Token that carries only a node's position, used to aim error messages; its other fields keep
// their defaults.
Token Compiler::tokenAt(const Node& n) const {
    Token t;
    t.row = n.row;
    t.col = n.col;
    return t;
}

ExprP Compiler::callUser(Routine* r, std::vector<ExprP> args, const Token& at) {
    size_t required = 0;
    // Parameters without defaults are required. With three parameters, the last one defaulted, two
    // or three arguments are accepted.
    for (auto& p : r->params)
        if (!p.hasDefault) ++required;
    if (args.size() < required || args.size() > r->params.size())
        error("Wrong number of arguments for '" + r->name + "'", at);
    for (size_t i = 0; i < args.size(); ++i)
        if (r->params[i].byRef) checkVarArg(*args[i], r->name);
    auto c = make<UserCall>(at);
    c->r = r;
    c->args = std::move(args);
    // A call to a nested routine records level() - (r->level - 1). Calling a level-1 routine from
    // level 2 gives 2 - 0 = 2.
    if (r->level > 0) c->hops = level() - (r->level - 1);
    if (r->resultType.kind == Kind::Object) c->staticClass = r->resultType.cls;
    // Only functions get a static type; a procedure call has none.
    if (r->isFunction) c->stype = std::make_shared<TypeSpec>(r->resultType);
    return c;
}

ExprP Compiler::callNative(std::shared_ptr<NativeRoutine> fn, std::vector<ExprP> args,
                           const Token& at) {
    if (static_cast<int>(args.size()) < fn->minArgs || static_cast<int>(args.size()) > fn->maxArgs)
        error("Wrong number of arguments for '" + fn->name + "'", at);
    auto c = make<NativeCall>(at);
    // Bit i of varMask marks argument i as by-reference; only the first 32 arguments are checked.
    for (size_t i = 0; i < args.size() && i < 32; ++i) {
        if (!(fn->varMask >> i & 1)) continue;
        checkVarArg(*args[i], fn->name);
        const auto& t = args[i]->stype;
        // A by-reference argument of a narrow Int type records its index and range. Inc(b) with b:
        // Byte adds {0, b's range}.
        if (t && t->kind == Kind::Int && t->range != IntRange::Int64)
            c->narrow.push_back({i, t->range});
    }
    // SetLength on a dynamic array with a known element type records that element type in grown.
    if (fn->system && fn->name == "SetLength" && !args.empty() && args[0]->stype &&
        args[0]->stype->kind == Kind::Array && args[0]->stype->elem &&
        args[0]->stype->elem->kind != Kind::Any)
        c->grown = args[0]->stype->elem;
    c->fn = std::move(fn);
    c->args = std::move(args);
    return c;
}

// Reads a parenthesised expression or a name, then applies suffixes left to right until none
// follows: [ ] indexes, '.' members or fields. Calls are parsed only where a name is read, so '('
// after a suffix is an error.
ExprP Compiler::parseDesignator(bool statement) {
    const Token& at = cur();
    ExprP e;
    if (accept(Tok::LParen)) {
        e = parseExpr();
        expect(Tok::RParen);
    } else {
        e = parsePrimaryName(statement);
    }
    while (true) {
        const Token& t = cur();
        // When the class has a default property, list[i] is rewritten to list.<default>[i]. The
        // '[' is not consumed here, so member sees it and reads the index itself.
        if (is(Tok::LBracket) && e->staticClass && !e->staticClass->defaultPropertyName().empty()) {
            // list[i]: the class's default indexed property.
            Token named = t;
            named.spelling = e->staticClass->defaultPropertyName();
            e = member(std::move(e), named.spelling, named);
        } else if (accept(Tok::LBracket)) {
            // a[i, j] becomes two nested IndexExprs, exactly like a[i][j]. Only an array base with
            // a static type passes on its element type and class.
            do {
                auto ix = make<IndexExpr>(t);
                ix->depth = e->depth + 1;
                if (e->stype && e->stype->kind == Kind::Array) {
                    ix->stype = e->stype->elem;
                    if (ix->stype && ix->stype->kind == Kind::Object)
                        ix->staticClass = ix->stype->cls;
                }
                ix->base = std::move(e);
                ix->index = parseExpr();
                e = std::move(ix);
            } while (accept(Tok::Comma));
            expect(Tok::RBracket);
        } else if (accept(Tok::Dot)) {
            const Token& mt = cur();
            std::string name = ident();
            // A record base takes fields; every other base takes members, which are checked
            // against the class when it is statically known.
            if (e->stype && e->stype->kind == Kind::Record)
                e = field(std::move(e), name, mt);
            else
                e = member(std::move(e), name, mt);
        } else if (is(Tok::LParen)) {
            error("Not a routine; '(' cannot follow here");
        } else if (is(Tok::Caret)) {
            error("Pointers are not supported");
        } else {
            break;
        }
        // The depth limit is checked after every suffix, so long a.b.c… chains are refused as
        // well.
        if (e->depth > kMaxExprDepth) error("Expression too complex", at);
    }
    return e;
}

// The caller has checked that rec has a Record static type. The field index is the Field's
// position in the record's fields vector, found by pointer subtraction.
ExprP Compiler::field(ExprP rec, const std::string& name, const Token& mt) {
    const TypeSpec& t = *rec->stype;
    const Field* f = t.field(name);
    if (!f) error("Unknown field '" + mt.spelling + "' of record", mt);
    auto n = make<FieldExpr>(mt);
    n->depth = rec->depth + 1;
    n->index = static_cast<size_t>(f - t.fields->data());
    n->stype = f->type;
    if (f->type->kind == Kind::Object) n->staticClass = f->type->cls;
    n->base = std::move(rec);
    return n;
}

ExprP Compiler::ordinalIntrinsic(const std::string& name, const Token& at) {
    if (name == "low" || name == "high") {
        // Low(TColor), High(Byte): a type name as the argument.
        if (is(Tok::LParen) && peek().kind == Tok::Ident && peek(2).kind == Tok::RParen) {
            std::optional<TypeSpec> t = builtinType(peek().text);
            if (!t) {
                const Sym* s = lookup(peek().text);
                if (s && s->k == Sym::TypeName) t = s->type;
            }
            if (t) {
                // The three tokens '(' T ')' are consumed only once the type has been resolved.
                next();
                next();
                next();
                return bound(*t, name == "high", at);
            }
        }
    }
    std::vector<ExprP> args;
    if (is(Tok::LParen)) args = parseArgs();
    if (args.size() == 1 && args[0]->stype) {
        const TypeSpec& t = *args[0]->stype;
        if (name == "low" || name == "high") {
            // For a value argument, only Int, Char and Bool types become constants; a static array
            // argument falls through to the native routine.
            if (t.kind == Kind::Int || t.kind == Kind::Char || t.kind == Kind::Bool)
                return bound(t, name == "high", at);
        } else if (t.kind == Kind::Int && t.enumType) {
            auto n = make<EnumStep>(at);
            n->by = name == "succ" ? 1 : -1;
            n->info = t.enumType;
            n->stype = args[0]->stype;
            n->a = std::move(args[0]);
            return fold(std::move(n));
        }
    }
    // Every other case calls the native routine of the same name.
    return callNative(lookup(name)->native, std::move(args), at);
}

// Str(v:w:d, s) takes up to two ':' widths after the value, then the target. The widths are
// appended after the target, so Str(v:8:2, s) passes v, s, 8, 2 to the native routine.
ExprP Compiler::strCall(const Token& at) {
    expect(Tok::LParen);
    std::vector<ExprP> args;
    args.push_back(parseExpr());
    std::vector<ExprP> widths;
    while (widths.size() < 2 && accept(Tok::Colon)) widths.push_back(parseExpr());
    expect(Tok::Comma);
    args.push_back(parseExpr());
    expect(Tok::RParen);
    for (auto& w : widths) args.push_back(std::move(w));
    return callNative(lookup("str")->native, std::move(args), at);
}

ExprP Compiler::bound(const TypeSpec& t, bool high, const Token& at) {
    Value v;
    // A static array gives its declared low or high index as an Integer. Other types need
    // ordinalBounds, or compilation stops.
    if (t.kind == Kind::Array && !t.dynamic) {
        v = Value::integer(high ? t.high : t.low);
    } else {
        auto b = ordinalBounds(t);
        if (!b) error("Ordinal type expected", at);
        int64_t o = high ? b->second : b->first;
        // A Char bound is cast to unsigned char, and a Bool bound is true when it is not zero.
        v = t.kind == Kind::Char   ? Value::character(static_cast<unsigned char>(o))
            : t.kind == Kind::Bool ? Value::boolean(o != 0)
                                   : Value::integer(o);
    }
    auto l = std::make_unique<Literal>(std::move(v));
    l->row = at.row, l->col = at.col;
    // Enum bounds keep their enum type, so succ, pred and Low or High on the result still see an
    // enum.
    if (t.enumType) l->stype = std::make_shared<TypeSpec>(t);
    return l;
}

ExprP Compiler::member(ExprP obj, const std::string& name, const Token& mt) {
    const HostClass* cls = obj->staticClass;
    auto m = make<MemberExpr>(mt);
    m->depth = obj->depth + 1;
    m->spelling = mt.spelling;
    m->name = name;
    const Member* known = nullptr;
    // A statically known class rejects unknown names, except 'free'. Without a known class, any
    // name is accepted here.
    if (cls) {
        known = cls->find(name);
        if (!known && name != "free")
            error("Unknown member '" + mt.spelling + "' of " + cls->name(), mt);
    }
    if (is(Tok::LParen)) {
        // Parentheses are allowed only on methods, and their argument count is checked against
        // minArgs and maxArgs. A known method named without parentheses is refused when it
        // requires arguments.
        if (known && known->kind != Member::Method) error("'" + mt.spelling + "' is no method", mt);
        m->args = parseArgs();
        m->hasParens = true;
        if (known && (static_cast<int>(m->args.size()) < known->minArgs ||
                      static_cast<int>(m->args.size()) > known->maxArgs))
            error("Wrong number of arguments for '" + mt.spelling + "'", mt);
    } else if (known && known->kind == Member::Method && known->minArgs > 0) {
        error("Wrong number of arguments for '" + mt.spelling + "'", mt);
    }
    // obj.Prop[i]: an indexed property takes the index itself; a plain
    // property's value is indexed afterwards by the caller's loop,
    // unless the class is only known when it runs.
    if (is(Tok::LBracket) && (!known || known->kind == Member::Indexed)) {
        next();
        do m->index.push_back(parseExpr());
        while (accept(Tok::Comma));
        expect(Tok::RBracket);
    } else if (known && known->kind == Member::Indexed) {
        // A known indexed property must always be followed by an index.
        error("Index expected for property '" + mt.spelling + "'", mt);
    }
    m->obj = std::move(obj);
    return m;
}

ExprP Compiler::parsePrimaryName(bool statement) {
    const Token& at = cur();
    std::string name = ident();
    // Members of `with` objects hide other names.
    for (auto w = withs_.rbegin(); w != withs_.rend(); ++w) {
        if (w->second->find(name)) {
            auto obj = std::make_unique<LocalVar>(w->first);
            obj->row = at.row, obj->col = at.col;
            obj->staticClass = w->second;
            return member(std::move(obj), name, at);
        }
    }
    const Sym* s = lookup(name);
    if (!s) error("Undeclared identifier: '" + at.spelling + "'", at);
    switch (s->k) {
    case Sym::Local:
    case Sym::Global:
    case Sym::RefParam:
    case Sym::Result:
    case Sym::Outer:
        return varNode(*s, at);
    case Sym::Const: {
        // Constants become literals; only enum constants keep a static type.
        auto l = std::make_unique<Literal>(s->value);
        l->row = at.row, l->col = at.col;
        if (s->type.enumType) l->stype = std::make_shared<TypeSpec>(s->type);
        return l;
    }
    case Sym::Routine: {
        Routine* r = s->routine;
        if (is(Tok::LParen)) return callUser(r, parseArgs(), at);
        // A procedure named without arguments is a call as a statement
        // and a reference (for an event property) in an expression.
        if (!r->isFunction && !statement) return routineRef(*r, at);
        return callUser(r, {}, at);
    }
    case Sym::Native: {
        // System natives named succ, pred, low and high, and str with '(', get their special
        // parsing; other natives are parsed as ordinary calls.
        if (s->native->system &&
            (name == "succ" || name == "pred" || name == "low" || name == "high"))
            return ordinalIntrinsic(name, at);
        if (s->native->system && name == "str" && is(Tok::LParen)) return strCall(at);
        std::vector<ExprP> args;
        if (is(Tok::LParen)) args = parseArgs();
        return callNative(s->native, std::move(args), at);
    }
    case Sym::Object: {
        auto l = std::make_unique<Literal>(s->value);
        l->row = at.row, l->col = at.col;
        // An object symbol becomes a literal that carries its class, so its members are checked
        // statically.
        l->staticClass = s->cls;
        return l;
    }
    case Sym::Class: {
        // ClassName(expr) is a typed cast; otherwise only ClassName.Create is accepted, with its
        // argument count checked against the constructor.
        if (accept(Tok::LParen)) { // TButton(Sender)
            auto c = make<CastExpr>(at);
            c->cls = s->cls;
            c->staticClass = s->cls;
            c->value = parseExpr();
            c->depth = c->value->depth + 1;
            expect(Tok::RParen);
            return c;
        }
        expect(Tok::Dot);
        const Token& ct = cur();
        std::string m = ident();
        if (m != "create") error("Only 'Create' can be called on class " + s->cls->name(), ct);
        const Member* ctor = s->cls->ctor();
        if (!ctor) error("Class " + s->cls->name() + " has no constructor", ct);
        auto c = make<ConstructExpr>(ct);
        c->cls = s->cls;
        c->staticClass = s->cls;
        if (is(Tok::LParen)) c->args = parseArgs();
        if (static_cast<int>(c->args.size()) < ctor->minArgs ||
            static_cast<int>(c->args.size()) > ctor->maxArgs)
            error("Wrong number of arguments for '" + s->cls->name() + ".Create'", ct);
        return c;
    }
    case Sym::TypeName:
        error("'" + at.spelling + "' is a type, not a value", at);
    }
    // Reached only for a symbol kind that the switch does not handle.
    error("Undeclared identifier: '" + at.spelling + "'", at);
}

} // namespace kalvo::script::compiled
