/*
 * Defines the statement nodes of a compiled script. Each node's exec runs against an Exec frame
 * and returns a Flow that tells the enclosing node whether to go on, leave a loop or exit the
 * routine. Locals live in x.locals and globals in the engine's globals_, both by slot number;
 * other targets go through LValue. Several nodes catch Error, call place on it and rethrow, so the
 * error reaches TryExcept, TryFinally or the caller with a source place attached.
 */
#pragma once
// The statement nodes a compiled script is made of. Internal to the
// interpreter; only the compiler's files include it.
#include "script/ExprNodes.h"

namespace kalvo::script::compiled {

// ----------------------------------------------------------------- statements

inline bool condition(const Expr& e, Exec& x) {
    Value v = e.eval(x);
    if (v.type() == Type::Bool) return v.rawBool();
    // Any type other than Boolean is an error, so an Integer condition such as 'if 1 then' is
    // rejected rather than taken as true.
    e.fail(std::string("Boolean expected but ") + typeName(v.type()) + " found", "EConvertError");
}

struct Block final : Stmt {
    std::vector<StmtP> list;
    Flow exec(Exec& x) const override {
        for (auto& s : list) {
            // tick runs before every statement of the block, not once per block.
            tick(x);
            Flow f;
            try {
                f = s->exec(x);
            } catch (Error& e) {
                // The failing statement's own place is attached before the error leaves the block.
                s->place(e);
                throw;
            }
            // Next moves on to the following statement; any other flow, such as Break or Exit,
            // ends the block and passes up to the enclosing loop or routine.
            if (f != Flow::Next) return f;
        }
        return Flow::Next;
    }
};

struct AssignStmt final : Stmt {
    std::unique_ptr<LValue> target;
    ExprP value;
    StoreKind kind;
    Flow exec(Exec& x) const override {
        try {
            Value v = value->eval(x);
            // The value is converted to the target's store kind before assign, and nothing is
            // stored if evaluation or conversion throws.
            coerce(v, kind);
            target->assign(x, std::move(v));
        } catch (Error& e) {
            place(e);
            throw;
        }
        return Flow::Next;
    }
};

struct LocalAssign final : Stmt {
    int slot;
    ExprP value;
    Flow exec(Exec& x) const override {
        // The value is stored as it is, with no coerce and no place attached to errors.
        x.locals[slot] = value->eval(x);
        return Flow::Next;
    }
};

struct GlobalAssign final : Stmt {
    int slot;
    ExprP value;
    Flow exec(Exec& x) const override {
        x.e->globals_[slot] = value->eval(x);
        return Flow::Next;
    }
};

// x := e for a local (or global) variable of an integer type narrower than
// Int64: the stored value wraps to the type.
template <bool global> struct NarrowAssign final : Stmt {
    int slot;
    ExprP value;
    IntRange range;
    Flow exec(Exec& x) const override {
        Value v = value->eval(x);
        // Only Int values are wrapped. For example, with a range of 0..255, 300 is stored as 44.
        // Values of other types are stored unchanged.
        if (v.type() == Type::Int) v = Value::integer(wrapInt(v.rawInt(), range));
        (global ? x.e->globals_ : x.locals)[slot] = std::move(v);
        return Flow::Next;
    }
};

// s := s + a + b ... appends in place when s holds a string nobody else
// shares, instead of copying the whole string every time round a loop. The
// pieces run no script code, so they cannot change s meanwhile.
struct AppendStmt final : Stmt {
    std::unique_ptr<LValue> target;
    std::vector<ExprP> pieces;
    StoreKind kind;
    static void append(std::string& s, const Value& v) {
        if (v.type() == Type::Char) {
            s.push_back(static_cast<char>(v.rawChar()));
        } else {
            const std::string& t = v.rawStr();
            if (t.size() == 1)
                s.push_back(t[0]);
            else
                s.append(t);
        }
    }
    Flow exec(Exec& x) const override {
        // The fast paths run only when the target already holds a Str.
        Value* slot = target->ref(x, nullptr);
        if (slot->type() == Type::Str && pieces.size() == 1) {
            Value v = pieces[0]->eval(x);
            // Only text (a Str or a Char) is appended in place. Any other piece falls through to
            // the general Add below, which gives the language's own result and is then coerced to
            // the store kind.
            if (v.isText() && slot->type() == Type::Str) {
                // A Char adds one byte.
                size_t add = v.type() == Type::Str ? v.rawStr().size() : 1;
                // The length check comes before mutableStr, so a string that would grow too long
                // is left unchanged.
                if (slot->rawStr().size() + add > kMaxStringLength)
                    fail("String too long", "EOutOfMemory");
                try {
                    std::string& s = slot->mutableStr();
                    // Memory is accounted before the append, so if accountMemory throws, the
                    // string has not grown.
                    accountMemory(static_cast<int64_t>(add));
                    append(s, v);
                } catch (Error& e) {
                    place(e);
                    throw;
                }
                return Flow::Next;
            }
            Value acc;
            try {
                acc = binaryOp(Op::Add, *slot, v);
                coerce(acc, kind);
            } catch (Error& e) {
                place(e);
                throw;
            }
            *slot = std::move(acc);
            return Flow::Next;
        }
        // Up to 8 pieces are evaluated into a fixed array. Longer lists take the general path at
        // the end.
        if (slot->type() == Type::Str && pieces.size() <= 8) {
            Value vals[8];
            size_t add = 0;
            bool text = true;
            for (size_t i = 0; i < pieces.size(); ++i) {
                vals[i] = pieces[i]->eval(x);
                if (vals[i].type() == Type::Str)
                    add += vals[i].rawStr().size();
                else if (vals[i].type() == Type::Char)
                    add += 1;
                else
                    text = false;
            }
            // The target is looked up again after all pieces have run, so the type check and the
            // appends use the slot as it stands after evaluation.
            slot = target->ref(x, nullptr);
            if (text && slot->type() == Type::Str) {
                if (slot->rawStr().size() + add > kMaxStringLength)
                    fail("String too long", "EOutOfMemory");
                // The lengths were summed first, so one check and one accountMemory call cover all
                // the pieces before any is appended.
                std::string& s = slot->mutableStr();
                try {
                    accountMemory(static_cast<int64_t>(add));
                } catch (Error& e) {
                    place(e);
                    throw;
                }
                for (size_t i = 0; i < pieces.size(); ++i) append(s, vals[i]);
                return Flow::Next;
            }
            // A piece that is not text makes the whole sum go through binaryOp, left to right,
            // starting from the current string.
            Value acc = *slot;
            try {
                for (size_t i = 0; i < pieces.size(); ++i) acc = binaryOp(Op::Add, acc, vals[i]);
                coerce(acc, kind);
            } catch (Error& e) {
                place(e);
                throw;
            }
            *slot = std::move(acc);
            return Flow::Next;
        }
        // This path handles a target that is not a Str, or more than 8 pieces. Each piece is
        // evaluated and added in order, and the result is coerced once at the end.
        Value acc = *slot;
        try {
            for (auto& p : pieces) {
                Value v = p->eval(x);
                acc = binaryOp(Op::Add, acc, v);
            }
            coerce(acc, kind);
        } catch (Error& e) {
            place(e);
            throw;
        }
        *target->ref(x, nullptr) = std::move(acc);
        return Flow::Next;
    }
};

struct ExprStmt final : Stmt {
    ExprP e;
    Flow exec(Exec& x) const override {
        e->eval(x);
        return Flow::Next;
    }
};

struct IfStmt final : Stmt {
    ExprP cond;
    StmtP then, otherwise;
    Flow exec(Exec& x) const override {
        // A missing then or else part counts as an empty statement.
        if (condition(*cond, x)) return then ? then->exec(x) : Flow::Next;
        return otherwise ? otherwise->exec(x) : Flow::Next;
    }
};

struct WhileStmt final : Stmt {
    ExprP cond;
    StmtP body;
    Flow exec(Exec& x) const override {
        while (true) {
            tick(x);
            // The condition is read again every round, after tick.
            if (!condition(*cond, x)) break;
            if (!body) continue;
            Flow f = body->exec(x);
            if (f == Flow::Break) break;
            // Any other flow from the body, such as a continue, starts the next round with a new
            // condition check.
            if (f == Flow::Exit) return f;
        }
        return Flow::Next;
    }
};

struct RepeatStmt final : Stmt {
    ExprP cond;
    StmtP body;
    Flow exec(Exec& x) const override {
        while (true) {
            tick(x);
            // The body runs at least once, and the loop stops when the condition becomes true, the
            // opposite of while.
            Flow f = body->exec(x);
            if (f == Flow::Break) break;
            if (f == Flow::Exit) return f;
            if (condition(*cond, x)) break;
        }
        return Flow::Next;
    }
};

struct ForStmt final : Stmt {
    std::unique_ptr<LValue> var;
    ExprP from, to;
    bool down = false;
    StmtP body;
    Flow exec(Exec& x) const override {
        Value a = from->eval(x);
        Value b = to->eval(x);
        // Coercing to Char lets one-character string bounds count as Char bounds.
        coerce(a, Kind::Char); // 'a' to 'z'
        coerce(b, Kind::Char);
        bool chars = a.type() == Type::Char;
        // Both bounds must be Int, or both must be Char; any other pair fails.
        if ((a.type() != Type::Int && !chars) ||
            (b.type() != a.type() && !(chars && b.type() == Type::Char)))
            fail(std::string("Ordinal bounds expected in 'for' but ") + typeName(a.type()) +
                     " and " + typeName(b.type()) + " found",
                 "EConvertError");
        int64_t i = chars ? a.rawChar() : a.rawInt();
        int64_t last = chars ? b.rawChar() : b.rawInt();
        // An empty range, such as 5 to 3 counting up, runs the body zero times and leaves the
        // variable unassigned.
        if (down ? i < last : i > last) return Flow::Next;
        // The variable is looked up once, before the loop starts.
        Value* v = var->ref(x, nullptr);
        while (true) {
            *v = chars ? Value::character(static_cast<unsigned char>(i)) : Value::integer(i);
            tick(x);
            if (body) {
                Flow f = body->exec(x);
                if (f == Flow::Break) break;
                if (f == Flow::Exit) return f;
            }
            // Stopping on i == last before stepping keeps i from going past the bound and leaves
            // the variable holding last. For example, 1 to 3 assigns 1, 2 and 3 and ends with 3.
            if (i == last) break;
            i += down ? -1 : 1;
        }
        return Flow::Next;
    }
};

struct CaseStmt final : Stmt {
    struct Branch {
        std::vector<std::pair<Value, Value>> labels; // second is nil for a single value
        std::vector<bool> ranges;
        StmtP body;
    };
    ExprP selector;
    std::vector<Branch> branches;
    StmtP otherwise;
    Flow exec(Exec& x) const override {
        Value v = selector->eval(x);
        try {
            for (auto& b : branches) {
                for (size_t i = 0; i < b.labels.size(); ++i) {
                    auto& [lo, hi] = b.labels[i];
                    bool hit;
                    if (!b.ranges[i]) {
                        hit = equalValues(v, lo);
                    } else {
                        int c1 = compareValues(v, lo), c2 = compareValues(v, hi);
                        // Ranges include both ends: a value hits when it compares 0 or 1 against
                        // lo and 0 or -1 against hi. Any other compareValues result counts as a
                        // miss.
                        hit = (c1 == 0 || c1 == 1) && (c2 == 0 || c2 == -1);
                    }
                    // Branches and labels are tried in order, and the first hit runs its body. A
                    // matching branch with no body does nothing and skips the else part.
                    if (hit) return b.body ? b.body->exec(x) : Flow::Next;
                }
            }
        } catch (Error& e) {
            // Errors raised by comparing labels are placed at the selector expression.
            selector->place(e);
            throw;
        }
        return otherwise ? otherwise->exec(x) : Flow::Next;
    }
};

struct LoopJump final : Stmt {
    Flow flow;
    // Returns the flow fixed at compile time; only its value distinguishes break from continue.
    Flow exec(Exec&) const override { return flow; }
};

struct ExitStmt final : Stmt {
    int resultSlot = -1;
    ExprP value;
    StoreKind kind;
    Flow exec(Exec& x) const override {
        if (value) {
            Value v = value->eval(x);
            coerce(v, kind);
            // The value is coerced to the result's store kind and written to the result slot. The
            // Exit flow then unwinds every enclosing loop and block.
            x.locals[resultSlot] = std::move(v);
        }
        return Flow::Exit;
    }
};

struct WithStmt final : Stmt {
    std::vector<std::pair<int, ExprP>> objects; // hidden slot, object
    StmtP body;
    Flow exec(Exec& x) const override {
        for (auto& [slot, e] : objects) {
            Value v = e->eval(x);
            // Each object is evaluated once, before the body runs, and kept in its hidden local
            // slot.
            if (v.type() != Type::Object) e->fail("'with' needs an object");
            x.locals[slot] = std::move(v);
        }
        return body ? body->exec(x) : Flow::Next;
    }
};

struct TryExcept final : Stmt {
    struct Handler {
        const HostClass* cls;
        int slot = -1;
        StmtP body;
    };
    StmtP body;
    std::vector<Handler> handlers;
    StmtP handlerBlock; // `except stmts end` without `on`, or the `else` part
    const HostClass* exceptionClass = nullptr;
    Engine* engine = nullptr;

    Flow exec(Exec& x) const override {
        try {
            return body->exec(x);
        } catch (Error& err) {
            // The thrown class is found by name. A name with no registered class is treated as
            // exceptionClass.
            const HostClass* thrown = engine->findClass(err.className);
            if (!thrown) thrown = exceptionClass;
            for (auto& h : handlers) {
                // The first handler whose class the thrown class inherits wins, so a handler for a
                // base class listed first hides later, more specific handlers.
                if (!thrown->inherits(h.cls)) continue;
                if (h.slot >= 0) {
                    // A new ExceptionObject is made for the handler's variable, carrying only the
                    // message.
                    auto obj = std::make_shared<ExceptionObject>(thrown);
                    obj->message = err.message;
                    x.locals[h.slot] = Value::object(obj);
                }
                return h.body ? h.body->exec(x) : Flow::Next;
            }
            // When no handler matches, a bare except block (no on handlers) or the else part runs.
            // With handlers and no else part, the error is rethrown.
            if (handlers.empty() || handlerBlock)
                return handlerBlock ? handlerBlock->exec(x) : Flow::Next;
            throw;
        }
    }
};

struct TryFinally final : Stmt {
    StmtP body, fin;
    Flow exec(Exec& x) const override {
        Flow f;
        try {
            f = body->exec(x);
        } catch (...) {
            // The finally part runs on any exception and the exception is rethrown; if the finally
            // part throws itself, its exception is the one that propagates.
            fin->exec(x);
            throw;
        }
        Flow g = fin->exec(x);
        // A Break or Exit from the finally part replaces the body's flow.
        return g != Flow::Next ? g : f;
    }
};

struct RaiseStmt final : Stmt {
    ExprP value; // null: re-raise the exception being handled
    Flow exec(Exec& x) const override {
        // A bare raise rethrows the C++ exception currently being handled.
        if (!value) throw;
        Value v = value->eval(x);
        if (v.type() == Type::Object) {
            HostObject* o = v.toObject();
            if (auto* ex = dynamic_cast<ExceptionObject*>(o))
                throw Error(ex->message, ex->hostClass()->name(), row, col);
        }
        // A raised string becomes an error of class Exception with that text as its message.
        if (v.isText()) throw Error(v.toString(), "Exception", row, col);
        fail("Exception object expected after 'raise'");
    }
};

} // namespace kalvo::script::compiled
