// Compiling statements: control flow, assignments and calls.
#include "script/CompilerImpl.h"

namespace kalvo::script::compiled {

// Consumes the whole `begin ... end` pair, so callers must be positioned on `begin`. The block
// takes its position from that token, and the statements between the keywords go into its list.
std::unique_ptr<Block> Compiler::parseBlock() {
    const Token& at = cur();
    expect(Tok::KwBegin);
    auto b = make<Block>(at);
    parseStatements(b->list, Tok::KwEnd);
    expect(Tok::KwEnd);
    return b;
}

StmtP Compiler::parseStatement() {
    Nest nest(*this);
    const Token& at = cur();
    // Keyword statements return from inside the switch. `Ident`, `(` and `@` fall through to the
    // designator and assignment handling below. Any other token is rejected.
    switch (at.kind) {
    case Tok::KwBegin:
        return parseBlock();
    case Tok::KwIf: {
        next();
        auto s = make<IfStmt>(at);
        s->cond = parseExpr();
        expect(Tok::KwThen);
        s->then = optionalStatement();
        if (accept(Tok::KwElse)) s->otherwise = optionalStatement();
        return s;
    }
    case Tok::KwWhile: {
        next();
        auto s = make<WhileStmt>(at);
        s->cond = parseExpr();
        expect(Tok::KwDo);
        // `loops_` counts the loops that enclose the code being parsed, so `break` and `continue`
        // can be checked. It is raised only around the body, so a `break` inside the condition is
        // reported as outside a loop.
        ++loops_;
        s->body = optionalStatement();
        --loops_;
        return s;
    }
    case Tok::KwRepeat: {
        next();
        auto s = make<RepeatStmt>(at);
        auto b = make<Block>(at);
        // The statements up to `until` become one Block. The counter is restored before the
        // condition is parsed, so the condition counts as outside this loop.
        ++loops_;
        parseStatements(b->list, Tok::KwUntil);
        --loops_;
        expect(Tok::KwUntil);
        s->body = std::move(b);
        s->cond = parseExpr();
        return s;
    }
    case Tok::KwFor:
        return parseFor();
    case Tok::KwCase:
        return parseCase();
    case Tok::KwTry:
        return parseTry();
    case Tok::KwWith:
        return parseWith();
    case Tok::KwRaise: {
        next();
        auto s = make<RaiseStmt>(at);
        // A bare `raise` ends at any token that can close a statement. It re-raises, so it is
        // accepted only while `handlers_` shows an enclosing `except` part.
        if (is(Tok::Semi) || is(Tok::KwEnd) || is(Tok::KwElse) || is(Tok::KwUntil) ||
            is(Tok::KwExcept) || is(Tok::KwFinally)) {
            if (handlers_ == 0)
                error("'raise' without an exception outside an exception handler", at);
        } else {
            s->value = parseExpr();
        }
        return s;
    }
    case Tok::Ident:
        break;
    case Tok::LParen:
    case Tok::At:
        break;
    default:
        error("Statement expected but " + describe(at) + " found");
    }
    const std::string& word = at.text;
    // `break` and `continue` are keywords only when `lookup` finds no symbol of that name. A
    // visible declaration with that name shadows them, and the word is then parsed as an ordinary
    // designator.
    if (word == "break" || word == "continue") {
        const Sym* s = lookup(word);
        if (!s) {
            next();
            if (loops_ == 0) error("'" + at.spelling + "' outside a loop", at);
            auto j = make<LoopJump>(at);
            j->flow = word == "break" ? Flow::Break : Flow::Continue;
            return j;
        }
    }
    if (word == "exit" && !lookup(word)) {
        next();
        auto s = make<ExitStmt>(at);
        // A bare `Exit` and `Exit()` only leave the routine. `Exit(value)` also stores into the
        // function's result slot, converted to its result type, so it needs a function with a
        // result slot.
        if (accept(Tok::LParen)) {
            if (!is(Tok::RParen)) {
                if (routine_->resultSlot < 0) error("'Exit' with a value outside a function", at);
                s->resultSlot = routine_->resultSlot;
                s->kind = StoreKind(routine_->resultType);
                s->value = parseExpr();
            }
            expect(Tok::RParen);
        }
        return s;
    }
    // The function's own name on the left of := is its result.
    if (at.kind == Tok::Ident && peek().kind == Tok::Assign && inRoutine() &&
        routine_->isFunction && word == lower(routine_->name) && !locals().count(word)) {
        // Skips the routine name and `:=`. The target is then built from a Result symbol, so the
        // name means the result slot here rather than a recursive call.
        next();
        next();
        Sym s;
        s.k = Sym::Result;
        s.slot = routine_->resultSlot;
        s.type = routine_->resultType;
        auto target = varNode(s, at);
        ExprP value = parseExpr();
        return assignment(std::move(target), std::move(value), at);
    }
    ExprP target = parseDesignator(true);
    if (is(Tok::Assign)) {
        next();
        // Only LValue nodes can be stored to. Index and field expressions must also report
        // themselves addressable.
        auto* lv = dynamic_cast<LValue*>(target.get());
        if (!lv) error("Left side cannot be assigned to", at);
        if ((dynamic_cast<IndexExpr*>(lv) || dynamic_cast<FieldExpr*>(lv)) && !lv->addressable())
            error("Left side cannot be assigned to", at);
        // The node changes owner from the ExprP to a `unique_ptr<LValue>`. Releasing first keeps
        // the node from being freed twice. If an error is raised before this point, `target` still
        // owns it.
        target.release();
        std::unique_ptr<LValue> owned(lv);
        ExprP value = parseExpr();
        return assignment(std::move(owned), std::move(value), at);
    }
    // Anything that is not an assignment must be a call, so a bare variable or arithmetic
    // expression as a statement is rejected.
    if (!isCall(*target)) error("Statement expected but expression found", at);
    auto s = make<ExprStmt>(at);
    s->e = std::move(target);
    return s;
}

std::string Compiler::lower(std::string s) {
    // The cast to unsigned char keeps `std::tolower` defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Compiler::isCall(const Expr& e) const {
    // These four node kinds count as calls for the statement-expression check in `parseStatement`.
    return dynamic_cast<const UserCall*>(&e) || dynamic_cast<const NativeCall*>(&e) ||
           dynamic_cast<const MemberExpr*>(&e) || dynamic_cast<const ConstructExpr*>(&e);
}

StoreKind Compiler::declaredKind(const LValue& lv) {
    // A target without a static type gets a default-constructed StoreKind.
    return lv.stype ? StoreKind(*lv.stype) : StoreKind();
}

// Recognises `s := s + a + b`. The parser builds this as `Add(Add(s, a), b)`, and the recursion
// walks left until the left operand is the target itself. Right operands are collected in source
// order, giving `[&a, &b]` here. It returns false if any left node is not an Add, or if the
// leftmost operand is a different variable. The output holds pointers into the tree so the caller
// can move the pieces out.
bool Compiler::appendPieces(Expr* e, const Expr& target, std::vector<ExprP*>& out) {
    auto* add = dynamic_cast<BinExpr<Op::Add>*>(e);
    if (!add) return false;
    if (sameVariable(add->l.get(), &target)) {
        out.push_back(&add->r);
        return true;
    }
    if (!appendPieces(add->l.get(), target, out)) return false;
    out.push_back(&add->r);
    return true;
}

StmtP Compiler::assignment(std::unique_ptr<LValue> target, ExprP value, const Token& at) {
    StoreKind sk = declaredKind(*target);
    const Kind kind = sk.kind;
    // The specialised forms below apply only to direct (non-reference) targets with a plain store
    // kind of Any, Str, Int or Bool.
    if (dynamic_cast<RefVar*>(target.get()) == nullptr && sk.plain() &&
        (kind == Kind::Any || kind == Kind::Str || kind == Kind::Int || kind == Kind::Bool)) {
        std::vector<ExprP*> pieces;
        // The append form is used for at most eight appended pieces, and only if none of them can
        // run script code. Otherwise the whole expression goes through the general paths below.
        // Moving the pieces out leaves holes in `value`, which is then discarded.
        if ((kind == Kind::Any || kind == Kind::Str) &&
            appendPieces(value.get(), *target, pieces) && pieces.size() <= 8) {
            bool pure = true;
            for (auto* p : pieces)
                if ((*p)->mayRunScript()) pure = false;
            if (pure) {
                auto s = make<AppendStmt>(at);
                for (auto* p : pieces) s->pieces.push_back(std::move(*p));
                s->target = std::move(target);
                s->kind = kind;
                return s;
            }
        }
        // String targets never take the slot-only LocalAssign or GlobalAssign forms. They reach
        // AssignStmt, which carries the full StoreKind.
        if (kind != Kind::Str) {
            if (auto* l = dynamic_cast<LocalVar*>(target.get())) {
                auto s = make<LocalAssign>(at);
                s->slot = l->slot;
                s->value = std::move(value);
                return s;
            }
            if (auto* g = dynamic_cast<GlobalVar*>(target.get())) {
                auto s = make<GlobalAssign>(at);
                s->slot = g->slot;
                s->value = std::move(value);
                return s;
            }
        }
    }
    // Integer targets with a 32-bit or narrower range use `narrowAssign`. Its template flag picks
    // a global slot (true) or a local slot (false). Other LValues fall through to AssignStmt.
    if (kind == Kind::Int && sk.range != IntRange::Int64) {
        // The store wraps to at most 32 bits, so a 32-bit wrap of the value
        // itself is redundant: the low bits are the same either way.
        if (auto* w = dynamic_cast<WrapExpr*>(value.get())) value = std::move(w->a);
        if (auto* l = dynamic_cast<LocalVar*>(target.get()))
            return narrowAssign<false>(l->slot, std::move(value), sk.range, at);
        if (auto* g = dynamic_cast<GlobalVar*>(target.get()))
            return narrowAssign<true>(g->slot, std::move(value), sk.range, at);
    }
    // The general case keeps the complete StoreKind so the store can convert the value to the
    // target's declared type.
    auto s = make<AssignStmt>(at);
    s->target = std::move(target);
    s->value = std::move(value);
    s->kind = sk;
    return s;
}

StmtP Compiler::optionalStatement() {
    // An empty statement is allowed right before `;`, `end`, `else` or `until`. It yields nullptr,
    // so every body set from here may be null.
    if (is(Tok::Semi) || is(Tok::KwEnd) || is(Tok::KwElse) || is(Tok::KwUntil)) return nullptr;
    return parseStatement();
}

StmtP Compiler::parseFor() {
    const Token& at = cur();
    next();
    auto s = make<ForStmt>(at);
    const Token& vt = cur();
    std::string n = ident();
    // The control variable must already be declared as a Local or Global in the current routine.
    // `lookup` turns a local of an enclosing routine into Outer, so that case, reference
    // parameters and the result are all rejected.
    const Sym* sym = lookup(n);
    if (!sym) error("Undeclared identifier: '" + vt.spelling + "'", vt);
    if (sym->k != Sym::Local && sym->k != Sym::Global)
        error("For loop control variable must be a simple local or global variable", vt);
    s->var = varNode(*sym, vt);
    expect(Tok::Assign);
    s->from = parseExpr();
    // `downto` sets `down`; otherwise the keyword `to` is required.
    if (accept(Tok::KwDownto))
        s->down = true;
    else
        expect(Tok::KwTo);
    s->to = parseExpr();
    expect(Tok::KwDo);
    ++loops_;
    s->body = optionalStatement();
    --loops_;
    return s;
}

StmtP Compiler::parseCase() {
    const Token& at = cur();
    next();
    auto s = make<CaseStmt>(at);
    s->selector = parseExpr();
    expect(Tok::KwOf);
    // Branches are separated by semicolons. The loop stops at `end` or `else`, or when no
    // semicolon follows a branch.
    while (!is(Tok::KwEnd) && !is(Tok::KwElse)) {
        CaseStmt::Branch b;
        do {
            const Token& lt = cur();
            ExprP lo = parseExpr();
            if (!lo->isConst()) error("Constant expression expected", lt);
            // A label is a single constant or a `lo..hi` range. `labels` and `ranges` stay
            // parallel. For a single value, `hv` stays default-constructed and the flag is false.
            // For example, `1, 3..5:` gives labels `{(1,-),(3,5)}` and ranges `{false,true}`.
            Value lv = constValue(*lo), hv;
            bool range = false;
            if (accept(Tok::DotDot)) {
                const Token& ht = cur();
                ExprP hi = parseExpr();
                if (!hi->isConst()) error("Constant expression expected", ht);
                hv = constValue(*hi);
                range = true;
            }
            b.labels.push_back({lv, hv});
            b.ranges.push_back(range);
        } while (accept(Tok::Comma));
        expect(Tok::Colon);
        b.body = optionalStatement();
        s->branches.push_back(std::move(b));
        if (!accept(Tok::Semi)) break;
    }
    // The `else` part of a case is a statement list running up to `end`, not a single statement.
    if (accept(Tok::KwElse)) {
        auto blk = make<Block>(cur());
        parseStatements(blk->list, Tok::KwEnd);
        s->otherwise = std::move(blk);
    }
    expect(Tok::KwEnd);
    return s;
}

StmtP Compiler::parseTry() {
    const Token& at = cur();
    next();
    auto body = make<Block>(at);
    // The protected body runs up to whichever of `except` or `finally` comes first. With
    // `finally`, the rest up to `end` is the finally block.
    parseStatements(body->list, Tok::KwExcept, Tok::KwFinally);
    if (accept(Tok::KwFinally)) {
        auto s = make<TryFinally>(at);
        auto fin = make<Block>(cur());
        parseStatements(fin->list, Tok::KwEnd);
        expect(Tok::KwEnd);
        s->body = std::move(body);
        s->fin = std::move(fin);
        return s;
    }
    expect(Tok::KwExcept);
    auto s = make<TryExcept>(at);
    s->body = std::move(body);
    s->exceptionClass = exceptionClass_;
    s->engine = &e_;
    // `handlers_` stays raised while the whole except part is parsed, which is what permits a bare
    // `raise` inside it. It is lowered before the closing `end`.
    ++handlers_;
    // `on` is matched as an identifier by its text, not as a keyword. The forms are `on E: EClass
    // do ...` and `on EClass do ...`.
    if (is(Tok::Ident) && cur().text == "on") {
        while (is(Tok::Ident) && cur().text == "on") {
            next();
            TryExcept::Handler h;
            const Token& nt = cur();
            std::string first = ident();
            std::string clsName = first;
            std::string var;
            if (accept(Tok::Colon)) {
                var = first;
                clsName = ident();
            }
            const HostClass* cls = e_.findClass(clsName);
            // The named class must be a host class that inherits the engine's exception class.
            if (!cls || !cls->inherits(exceptionClass_)) error("Exception class expected", nt);
            h.cls = cls;
            expect(Tok::KwDo);
            if (!var.empty()) {
                // A named handler variable gets a fresh local slot typed by the handler's class.
                // It lives in `handlerVars_` only while its body is parsed. Since `lookup` checks
                // `handlerVars_` first, the name shadows every other declaration there.
                h.slot = newLocal();
                Sym sv;
                sv.k = Sym::Local;
                sv.slot = h.slot;
                sv.type.kind = Kind::Object;
                sv.type.cls = cls;
                handlerVars_.push_back({var, sv});
            }
            h.body = optionalStatement();
            if (!var.empty()) handlerVars_.pop_back();
            s->handlers.push_back(std::move(h));
            if (!accept(Tok::Semi)) break;
        }
        // After `on` handlers, an `else` list up to `end` becomes the handler block. Without any
        // `on`, the whole except part is a plain statement list in that same field.
        if (accept(Tok::KwElse)) {
            auto blk = make<Block>(cur());
            parseStatements(blk->list, Tok::KwEnd);
            s->handlerBlock = std::move(blk);
        }
    } else {
        auto blk = make<Block>(cur());
        parseStatements(blk->list, Tok::KwEnd);
        s->handlerBlock = std::move(blk);
    }
    --handlers_;
    expect(Tok::KwEnd);
    return s;
}

StmtP Compiler::parseWith() {
    const Token& at = cur();
    next();
    auto s = make<WithStmt>(at);
    size_t pushed = 0;
    do {
        const Token& ot = cur();
        ExprP obj = parseExpr();
        // Each object needs a class known at compile time. Its value gets a fresh local slot.
        if (!obj->staticClass) error("'with' needs an object whose class is known here", ot);
        int slot = newLocal();
        withs_.push_back({slot, obj->staticClass});
        ++pushed;
        s->objects.push_back({slot, std::move(obj)});
    } while (accept(Tok::Comma));
    expect(Tok::KwDo);
    s->body = optionalStatement();
    // The entries pushed for this statement are removed by count after the body. This restores
    // `withs_` to what an enclosing `with` pushed.
    withs_.resize(withs_.size() - pushed);
    return s;
}

} // namespace kalvo::script::compiled
