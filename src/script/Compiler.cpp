// Compiling a program: its structure, the declarations of constants, types,
// variables and routines, and the scopes names live in.
#include "script/CompilerImpl.h"

namespace kalvo::script {

void unpin(HeapObj* h) {
    // The object is freed only when its last pin is dropped and it also holds no references.
    if (--h->pins == 0 && h->refs == 0) delete h;
}

namespace compiled {

// Search order is: handler variables (innermost first), scopes (innermost outward), globals, host
// natives, host objects, classes, then constants.
const Sym* Compiler::lookup(const std::string& name) {
    for (auto it = handlerVars_.rbegin(); it != handlerVars_.rend(); ++it)
        if (it->first == name) return &it->second;
    for (size_t i = scopes_.size(); i-- > 0;) {
        auto it = scopes_[i].locals.find(name);
        if (it == scopes_[i].locals.end()) continue;
        const Sym& found = it->second;
        // `hops` is the number of routine scopes between the current one and the scope that
        // declares the name. For example, with three scopes and a hit at index 1, hops is 1.
        const int hops = static_cast<int>(scopes_.size() - 1 - i);
        // Locals, reference parameters and results of enclosing routines are rewritten as Outer
        // symbols that carry `hops`. Other kinds, such as constants, types and routines, are
        // returned unchanged. Each such lookup appends a new entry to `outerSyms_`.
        if (hops == 0 ||
            (found.k != Sym::Local && found.k != Sym::RefParam && found.k != Sym::Result))
            return &found;
        Sym o = found;
        o.k = Sym::Outer;
        o.hops = hops;
        o.outerRef = found.k == Sym::RefParam;
        return &outerSyms_.emplace_back(std::move(o));
    }
    auto it = globals_.find(name);
    if (it != globals_.end()) return &it->second;
    // Host names are looked up on demand.
    auto& natives = e_.natives();
    if (auto n = natives.find(name); n != natives.end()) {
        Sym s;
        s.k = Sym::Native;
        s.native = n->second;
        // Host symbols are built on first use and stored in `hostSyms_` under the name. A later
        // lookup of the same name overwrites the entry.
        return &(hostSyms_[name] = s);
    }
    if (auto o = e_.objects().find(name); o != e_.objects().end()) {
        Sym s;
        s.k = Sym::Object;
        s.value = Value::object(o->second);
        s.cls = o->second->hostClass();
        return &(hostSyms_[name] = s);
    }
    if (auto c = classes_.find(name); c != classes_.end()) {
        Sym s;
        s.k = Sym::Class;
        s.cls = c->second;
        return &(hostSyms_[name] = s);
    }
    if (auto c = consts_.find(name); c != consts_.end()) {
        Sym s;
        s.k = Sym::Const;
        s.value = c->second;
        return &(hostSyms_[name] = s);
    }
    return nullptr;
}

// Maps lowercase type names to a Kind. The names in `ranges` also get a narrow integer range.
// Integer names absent from it keep TypeSpec's default range.
std::optional<TypeSpec> Compiler::builtinType(const std::string& n) {
    static const std::unordered_map<std::string, Kind> k{
        {"integer", Kind::Int},       {"int64", Kind::Int},       {"cardinal", Kind::Int},
        {"longint", Kind::Int},       {"longword", Kind::Int},    {"word", Kind::Int},
        {"byte", Kind::Int},          {"smallint", Kind::Int},    {"shortint", Kind::Int},
        {"uint64", Kind::Int},        {"nativeint", Kind::Int},   {"dword", Kind::Int},
        {"double", Kind::Double},     {"real", Kind::Double},     {"single", Kind::Double},
        {"extended", Kind::Double},   {"currency", Kind::Double}, {"tdatetime", Kind::Double},
        {"boolean", Kind::Bool},      {"char", Kind::Char},       {"ansichar", Kind::Char},
        {"widechar", Kind::Char},     {"string", Kind::Str},      {"ansistring", Kind::Str},
        {"widestring", Kind::Str},    {"shortstring", Kind::Str}, {"unicodestring", Kind::Str},
        {"rawbytestring", Kind::Str}, {"variant", Kind::Any},     {"olevariant", Kind::Any},
        {"pointer", Kind::Any},       {"tobject", Kind::Object},
    };
    static const std::unordered_map<std::string, IntRange> ranges{
        {"integer", IntRange::Int32},   {"longint", IntRange::Int32},
        {"cardinal", IntRange::UInt32}, {"longword", IntRange::UInt32},
        {"dword", IntRange::UInt32},    {"word", IntRange::UInt16},
        {"smallint", IntRange::Int16},  {"byte", IntRange::UInt8},
        {"shortint", IntRange::Int8},
    };
    auto it = k.find(n);
    if (it == k.end()) return std::nullopt;
    TypeSpec t;
    t.kind = it->second;
    if (auto r = ranges.find(n); r != ranges.end()) t.range = r->second;
    return t;
}

// Returns the inclusive ordinal range of a type, or nullopt for non-ordinals. An enumeration of
// three names gives 0..2. `word` (UInt16) gives 0..65535.
std::optional<std::pair<int64_t, int64_t>> Compiler::ordinalBounds(const TypeSpec& t) {
    if (t.kind == Kind::Char) return std::pair<int64_t, int64_t>{0, 255};
    if (t.kind == Kind::Bool) return std::pair<int64_t, int64_t>{0, 1};
    if (t.kind != Kind::Int) return std::nullopt;
    if (t.enumType)
        return std::pair<int64_t, int64_t>{0, static_cast<int64_t>(t.enumType->names.size()) - 1};
    switch (t.range) {
    case IntRange::Int64:
        return std::pair<int64_t, int64_t>{INT64_MIN, INT64_MAX};
    case IntRange::Int32:
        return std::pair<int64_t, int64_t>{INT32_MIN, INT32_MAX};
    case IntRange::UInt32:
        return std::pair<int64_t, int64_t>{0, UINT32_MAX};
    case IntRange::Int16:
        return std::pair<int64_t, int64_t>{INT16_MIN, INT16_MAX};
    case IntRange::UInt16:
        return std::pair<int64_t, int64_t>{0, UINT16_MAX};
    case IntRange::Int8:
        return std::pair<int64_t, int64_t>{INT8_MIN, INT8_MAX};
    case IntRange::UInt8:
        return std::pair<int64_t, int64_t>{0, UINT8_MAX};
    }
    return std::nullopt;
}

TypeSpec Compiler::parseEnum(const Token& at) {
    auto info = std::make_shared<EnumInfo>();
    // `pendingTypeName_` is set only while `parseTypes` parses a declared type, so an anonymous
    // enumeration is named `enumeration`.
    info->name = pendingTypeName_.empty() ? "enumeration" : pendingTypeName_;
    TypeSpec t;
    t.kind = Kind::Int;
    std::vector<std::pair<std::string, Token>> names;
    do {
        // The token is copied before `ident()` advances. Its spelling is kept for display, while
        // the result of `ident()` is the key the constant is declared under.
        Token nt = cur();
        names.push_back({ident(), nt});
        info->names.push_back(nt.spelling);
    } while (accept(Tok::Comma));
    expect(Tok::RParen);
    // An enumeration may have at most `kSetSize` values, so every value can be a set element.
    if (info->names.size() > static_cast<size_t>(kSetSize))
        error("Too many values in an enumeration", at);
    t.enumType = info;
    // Each name becomes a constant holding its position and carrying the enum type. For example,
    // `(Red, Green, Blue)` declares 0, 1 and 2 in the current scope.
    for (size_t i = 0; i < names.size(); ++i) {
        Sym s;
        s.k = Sym::Const;
        s.value = Value::integer(static_cast<int64_t>(i));
        s.type = t;
        declare(scope(), names[i].first, s, names[i].second);
    }
    return t;
}

TypeSpec Compiler::parseRecord(const Token& at) {
    auto fields = std::make_shared<std::vector<Field>>();
    while (!is(Tok::KwEnd)) {
        std::vector<std::pair<std::string, Token>> names;
        do {
            Token nt = cur();
            names.push_back({ident(), nt});
        } while (accept(Tok::Comma));
        expect(Tok::Colon);
        // Names declared together, as in `a, b: T`, share one TypeSpec. A repeated field name is
        // an error, and a semicolon before `end` is allowed.
        auto ft = std::make_shared<TypeSpec>(parseType());
        for (auto& [n, nt] : names) {
            for (auto& f : *fields)
                if (f.name == n) error("Identifier redeclared: '" + nt.spelling + "'", nt);
            fields->push_back({n, ft});
        }
        if (!accept(Tok::Semi)) break;
    }
    expect(Tok::KwEnd);
    if (fields->empty()) error("A record needs at least one field", at);
    TypeSpec t;
    t.kind = Kind::Record;
    t.fields = std::move(fields);
    return t;
}

TypeSpec Compiler::parseSet(const Token& at) {
    expect(Tok::KwOf);
    TypeSpec base;
    std::optional<std::pair<int64_t, int64_t>> bounds;
    // There are three base forms: an inline enumeration, a named built-in or declared type, or a
    // constant subrange.
    if (accept(Tok::LParen)) {
        base = parseEnum(at);
        bounds = ordinalBounds(base);
    } else if (is(Tok::Ident) && peek().kind != Tok::DotDot &&
               (builtinType(cur().text) ||
                (lookup(cur().text) && lookup(cur().text)->k == Sym::TypeName))) {
        base = parseType();
        bounds = ordinalBounds(base);
    } else {
        int64_t lo = constOrdinal();
        expect(Tok::DotDot);
        int64_t hi = constOrdinal();
        if (hi < lo) error("High bound below low bound", at);
        base.kind = Kind::Int;
        bounds = std::pair<int64_t, int64_t>{lo, hi};
    }
    if (!bounds) error("Ordinal type expected after 'set of'", at);
    // Every element ordinal must lie in `0..kSetSize-1`. For example, `set of integer` fails
    // because its low bound is negative, while `set of 1..10` passes.
    if (bounds->first < 0 || bounds->second >= kSetSize)
        error("Sets hold only ordinals 0..255", at);
    TypeSpec t;
    t.kind = Kind::Set;
    t.elem = std::make_shared<TypeSpec>(base);
    return t;
}

int64_t Compiler::constOrdinal() {
    const Token& at = cur();
    ExprP e = parseExpr();
    if (!e->isConst()) error("Constant expression expected", at);
    Value v = constValue(*e);
    // An Int, a Char, or a one-character string counts as an ordinal. The string's byte is read as
    // unsigned, so bytes above 127 stay positive.
    if (v.type() == Type::Int) return v.rawInt();
    if (v.type() == Type::Char) return v.rawChar();
    if (v.type() == Type::Str && v.rawStr().size() == 1)
        return static_cast<unsigned char>(v.rawStr()[0]);
    // `error` must not return, since nothing follows it in this function.
    error("Ordinal constant expected", at);
}

// `outer` is the product of the lengths of the enclosing static arrays. It keeps the total element
// count of nested arrays within `kMaxArrayLength`.
TypeSpec Compiler::parseType(uint64_t outer) {
    Nest nest(*this);
    const Token& at = cur();
    if (accept(Tok::KwArray)) {
        if (accept(Tok::KwOf)) {
            if (is(Tok::KwConst)) error("'array of const' is only for host routines");
            TypeSpec t;
            t.kind = Kind::Array;
            t.dynamic = true;
            // Dynamic arrays have no fixed length, so they pass `outer` through unchanged.
            t.elem = std::make_shared<TypeSpec>(parseType(outer));
            return t;
        }
        expect(Tok::LBracket);
        std::vector<std::pair<int64_t, int64_t>> dims;
        do {
            int64_t lo = constOrdinal();
            expect(Tok::DotDot);
            int64_t hi = constOrdinal();
            if (hi < lo) error("High bound below low bound", at);
            dims.push_back({lo, hi});
        } while (accept(Tok::Comma));
        expect(Tok::RBracket);
        expect(Tok::KwOf);
        uint64_t total = outer;
        for (auto& [lo, hi] : dims) {
            // The length is computed in unsigned arithmetic so wide bounds do not overflow as
            // signed values. For example, `array[1..10] of array[0..99] of Integer` gives a total
            // of 10, then 1000 for the inner call.
            uint64_t n = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
            if (n > kMaxArrayLength || total * n > kMaxArrayLength) error("Array too large", at);
            total *= n;
        }
        TypeSpec t = parseType(total);
        // Dimensions are wrapped from the last to the first. So `array[1..2, 3..4] of T` becomes
        // `array[1..2] of array[3..4] of T`.
        for (auto d = dims.rbegin(); d != dims.rend(); ++d) {
            TypeSpec a;
            a.kind = Kind::Array;
            a.low = d->first;
            a.high = d->second;
            a.elem = std::make_shared<TypeSpec>(t);
            t = a;
        }
        return t;
    }
    if (accept(Tok::LParen)) return parseEnum(at);
    if (is(Tok::Ident) && cur().text == "record") {
        next();
        return parseRecord(at);
    }
    if (is(Tok::Ident) && cur().text == "set" && peek().kind == Tok::KwOf) {
        next();
        return parseSet(at);
    }
    if (is(Tok::Ident)) {
        std::string n = ident();
        // The length of `string[n]` is parsed as a constant and then discarded. The type stays a
        // plain string.
        if (n == "string" && accept(Tok::LBracket)) { // string[20]
            constOrdinal();
            expect(Tok::RBracket);
        }
        if (auto t = builtinType(n)) return *t;
        const Sym* s = lookup(n);
        if (s && s->k == Sym::TypeName) {
            // A named static array type nested in another static array is checked against the size
            // limit too. Its element count is the product of all its fixed dimensions.
            if (s->type.kind == Kind::Array && !s->type.dynamic) {
                uint64_t count = 1;
                for (const TypeSpec* p = &s->type; p && p->kind == Kind::Array && !p->dynamic;
                     p = p->elem.get())
                    count *= static_cast<uint64_t>(p->high - p->low + 1);
                if (outer * count > kMaxArrayLength) error("Array too large", at);
            }
            return s->type;
        }
        if (s && s->k == Sym::Class) {
            TypeSpec t;
            t.kind = Kind::Object;
            t.cls = s->cls;
            return t;
        }
        error("Unknown type '" + at.spelling + "'", at);
    }
    if (is(Tok::KwProcedure) || is(Tok::KwFunction)) error("Procedure types are not supported");
    error("Type expected but " + describe(cur()) + " found");
}

void Compiler::parseProgram() {
    // Top-level code runs in the `<main>` routine. Global initializers are appended to
    // `initBlock_` while declarations are parsed, so they run before the main block, which is
    // added after them.
    routine_ = &prog_->init;
    prog_->init.name = "<main>";
    auto initBody = std::make_unique<Block>();
    initBlock_ = initBody.get();
    // A `program` or `unit` header is optional. `uses` names, `interface` and `implementation` are
    // accepted and ignored. Declarations may come in any order and may repeat.
    if (accept(Tok::KwProgram) || accept(Tok::KwUnit)) {
        ident();
        expect(Tok::Semi);
    }
    accept(Tok::KwInterface);
    while (true) {
        if (accept(Tok::KwUses)) {
            do ident();
            while (accept(Tok::Comma));
            expect(Tok::Semi);
        } else if (is(Tok::KwConst)) {
            parseConsts();
        } else if (is(Tok::KwVar)) {
            parseVars();
        } else if (is(Tok::KwType)) {
            parseTypes();
        } else if (is(Tok::KwProcedure) || is(Tok::KwFunction)) {
            parseRoutine();
        } else if (accept(Tok::KwImplementation)) {
        } else {
            break;
        }
    }
    if (is(Tok::KwBegin)) {
        const Token& at = cur();
        auto b = parseBlock();
        // The main block takes the position of its `begin` token. A unit without a main block ends
        // with `end.`.
        b->row = at.row;
        b->col = at.col;
        initBlock_->list.push_back(std::move(b));
        if (!accept(Tok::Dot)) expect(Tok::Semi);
    } else if (accept(Tok::KwEnd)) {
        expect(Tok::Dot);
    }
    if (!is(Tok::End)) error("Declaration expected but " + describe(cur()) + " found");
    // Any routine still only forward-declared at the end of the program is an error.
    for (auto& r : prog_->routines)
        if (!r->defined)
            throw CompileError{"Unsatisfied forward declaration: '" + r->name + "'", r->row,
                               r->col};
    prog_->init.body = std::move(initBody);
}

void Compiler::parseConsts() {
    expect(Tok::KwConst);
    while (is(Tok::Ident)) {
        const Token& at = cur();
        std::string n = ident();
        // The type of a typed constant is parsed and discarded. The stored value is the evaluated
        // constant expression.
        if (accept(Tok::Colon)) parseType();
        if (!accept(Tok::Eq)) expect(Tok::Eq);
        const Token& vt = cur();
        ExprP e = parseExpr();
        if (!e->isConst()) error("Constant expression expected", vt);
        Sym s;
        s.k = Sym::Const;
        s.value = constValue(*e);
        declare(scope(), n, s, at);
        expect(Tok::Semi);
    }
}

void Compiler::parseTypes() {
    expect(Tok::KwType);
    while (is(Tok::Ident)) {
        const Token& at = cur();
        std::string n = ident();
        expect(Tok::Eq);
        Sym s;
        s.k = Sym::TypeName;
        // The name is made visible to `parseEnum` so an inline enumeration takes the declared type
        // name.
        pendingTypeName_ = at.spelling;
        s.type = parseType();
        pendingTypeName_.clear();
        declare(scope(), n, s, at);
        expect(Tok::Semi);
    }
}

void Compiler::parseVars() {
    expect(Tok::KwVar);
    while (is(Tok::Ident)) {
        std::vector<std::pair<std::string, Token>> names;
        do {
            Token at = cur();
            names.push_back({ident(), at});
        } while (accept(Tok::Comma));
        expect(Tok::Colon);
        TypeSpec t = parseType();
        ExprP init;
        if (accept(Tok::Eq)) init = parseExpr();
        for (auto& [n, at] : names) {
            Sym s;
            s.type = t;
            // Inside a routine, each name gets a new local slot and a `localInits` entry for its
            // type. At top level, the slot is the index into `globalTypes`.
            if (inRoutine()) {
                s.k = Sym::Local;
                s.slot = newLocal();
                routine_->localInits.push_back({s.slot, t});
            } else {
                s.k = Sym::Global;
                s.slot = static_cast<int>(prog_->globalTypes.size());
                prog_->globalTypes.push_back(t);
                if (prog_->globalTypes.size() > kMaxArrayLength) error("Too many variables", at);
            }
            declare(scope(), n, s, at);
            if (init) {
                // An initializer is allowed only with a single name. With several names, the error
                // fires on the first one.
                if (names.size() > 1) error("Only one variable can be initialized", at);
                auto a = make<AssignStmt>(at);
                a->target = varNode(s, at);
                a->kind = StoreKind(t);
                a->value = std::move(init);
                // A local initializer waits in the scope's `pendingInits` until `parseRoutine`
                // puts it at the start of the body. A global one is appended to the main init
                // block in declaration order.
                if (inRoutine())
                    scopes_.back().pendingInits.push_back(std::move(a));
                else
                    initBlock_->list.push_back(std::move(a));
            }
        }
        expect(Tok::Semi);
    }
}

std::unique_ptr<LValue> Compiler::varNode(const Sym& s, const Token& at) {
    std::unique_ptr<LValue> n;
    // A function's result is an ordinary local slot, so it becomes a LocalVar. Constants, routines
    // and other symbol kinds are rejected.
    if (s.k == Sym::Local || s.k == Sym::Result)
        n = std::make_unique<LocalVar>(s.slot);
    else if (s.k == Sym::Global)
        n = std::make_unique<GlobalVar>(s.slot);
    else if (s.k == Sym::RefParam)
        n = std::make_unique<RefVar>(s.slot);
    else if (s.k == Sym::Outer)
        n = std::make_unique<OuterVar>(s.hops, s.slot, s.outerRef);
    else
        error("Variable expected", at);
    n->row = at.row;
    n->col = at.col;
    // Object variables carry their class for member resolution, and every node keeps a copy of its
    // declared type.
    if (s.type.kind == Kind::Object) n->staticClass = s.type.cls;
    n->stype = std::make_shared<TypeSpec>(s.type);
    return n;
}

void Compiler::parseRoutine() {
    bool isFunction = is(Tok::KwFunction);
    next();
    const bool nested = inRoutine();
    const Token& at = cur();
    std::string name = ident();
    if (is(Tok::Dot)) error("Methods of classes cannot be declared in scripts");
    std::vector<Param> params;
    int slot = nested ? 1 : 0; // a nested routine's slot 0 links to its parent's frame
    if (accept(Tok::LParen)) {
        if (!is(Tok::RParen)) {
            do {
                // `var` and `out` parameters are passed by reference. `const` is accepted and
                // otherwise ignored.
                bool byRef = accept(Tok::KwVar) || accept(Tok::KwOut);
                if (!byRef) accept(Tok::KwConst);
                std::vector<std::pair<std::string, Token>> names;
                do {
                    Token pt = cur();
                    names.push_back({ident(), pt});
                } while (accept(Tok::Comma));
                TypeSpec t;
                if (accept(Tok::Colon)) t = parseType();
                Value def;
                bool hasDef = false;
                if (accept(Tok::Eq)) {
                    const Token& dt = cur();
                    ExprP d = parseExpr();
                    if (!d->isConst()) error("Constant expression expected", dt);
                    def = constValue(*d);
                    // A default value must be constant, and it is coerced to the parameter's
                    // declared type.
                    coerce(def, StoreKind(t));
                    hasDef = true;
                }
                for (auto& [n, pt] : names) {
                    for (auto& p : params)
                        if (p.name == n) error("Identifier redeclared: '" + n + "'", pt);
                    Param p;
                    p.name = n;
                    p.byRef = byRef;
                    p.type = t;
                    p.slot = slot++;
                    p.hasDefault = hasDef;
                    p.defaultValue = def;
                    if (byRef && hasDef) error("A var parameter cannot have a default", pt);
                    // Once a parameter has a default, every later one needs one. For example, `(a:
                    // Integer = 1; b: Integer)` is rejected at `b`.
                    if (!hasDef && !params.empty() && params.back().hasDefault)
                        error("Parameter '" + n + "' needs a default value", pt);
                    params.push_back(std::move(p));
                }
            } while (accept(Tok::Semi));
        }
        expect(Tok::RParen);
    }
    TypeSpec resultType;
    if (isFunction) {
        expect(Tok::Colon);
        resultType = parseType();
    }
    expect(Tok::Semi);

    // A forward declaration may come first.
    Routine* r = nullptr;
    // Only the current scope is searched. An undefined Routine found there is a forward
    // declaration, which is then completed. It must match only in parameter count and in being a
    // function.
    if (auto it = scope().find(name); it != scope().end()) {
        if (it->second.k != Sym::Routine || it->second.routine->defined)
            error("Identifier redeclared: '" + at.spelling + "'", at);
        r = it->second.routine;
        if (r->params.size() != params.size() || r->isFunction != isFunction)
            error("Declaration of '" + at.spelling + "' differs from its forward declaration", at);
    } else {
        auto owned = std::make_unique<Routine>();
        r = owned.get();
        // The id is the routine's index in `prog_->routines`. The level is the scope depth. Only
        // top-level routines are listed by name.
        r->id = static_cast<int>(prog_->routines.size());
        r->name = at.spelling;
        r->row = at.row;
        r->col = at.col;
        r->level = static_cast<int>(scopes_.size());
        prog_->routines.push_back(std::move(owned));
        if (!nested) prog_->byName[name] = r;
        Sym s;
        s.k = Sym::Routine;
        s.routine = r;
        scope()[name] = s;
    }
    // The later declaration's parameters and result type replace the forward ones.
    r->isFunction = isFunction;
    r->params = params;
    r->resultType = resultType;
    // A `forward` declaration leaves `defined` false, and `parseProgram` reports it if no body
    // follows.
    if (is(Tok::Ident) && cur().text == "forward") {
        next();
        expect(Tok::Semi);
        return;
    }
    r->defined = true;
    // Body: its own scope with the parameters, Result and locals.
    routine_ = r;
    scopes_.push_back({r, {}, {}});
    // Local slots start after the parameter slots. The result slot and declared variables get
    // slots from there.
    r->nlocals = slot;
    for (auto& p : r->params) {
        Sym s;
        s.k = p.byRef ? Sym::RefParam : Sym::Local;
        s.slot = p.slot;
        s.type = p.type;
        locals()[p.name] = s;
    }
    if (isFunction) {
        Sym s;
        s.k = Sym::Result;
        s.slot = r->resultSlot = newLocal();
        s.type = resultType;
        r->localInits.push_back({s.slot, resultType});
        // `Result` names the result slot unless a parameter already uses that name.
        if (!locals().count("result")) locals()["result"] = s;
    }
    while (true) {
        if (is(Tok::KwVar))
            parseVars();
        else if (is(Tok::KwConst))
            parseConsts();
        else if (is(Tok::KwType))
            parseTypes();
        else if (is(Tok::KwProcedure) || is(Tok::KwFunction))
            parseRoutine();
        else
            break;
    }
    if (!is(Tok::KwBegin)) error("'begin' expected but " + describe(cur()) + " found");
    auto body = parseBlock();
    auto& inits = scopes_.back().pendingInits;
    // The pending initializers are inserted at the front in reverse, which keeps their order. For
    // example, `[A, B]` gives B first, then A before it, producing `[A, B, ...]`.
    for (auto it = inits.rbegin(); it != inits.rend(); ++it)
        body->list.insert(body->list.begin(), std::move(*it));
    r->body = std::move(body);
    expect(Tok::Semi);
    scopes_.pop_back();
    // After the body, the routine's scope is dropped and compilation continues in the enclosing
    // routine, or in `<main>` at top level.
    routine_ = scopes_.empty() ? &prog_->init : scopes_.back().r;
}

} // namespace compiled

std::unique_ptr<Program> compileProgram(Engine& engine, const std::string& source,
                                        const std::map<std::string, Value>& constants,
                                        const std::map<std::string, const HostClass*>& classes) {
    // Each call builds its own Compiler from the engine and the host constants and classes.
    compiled::Compiler c(engine, constants, classes);
    return c.compile(source);
}

} // namespace kalvo::script
