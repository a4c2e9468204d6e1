/*
 * Checks function bodies statement by statement, typing each expression first and then testing
 * what the statement demands of it. Nested blocks recurse through statement() and block(), which
 * share a stack of scopes, counters for the enclosing loops and switches, and a flag for
 * continuing blocks. Checking stops soon after the first error, since both methods test failed().
 * Several checks also rewrite the tree, giving abstract literals their concrete type and value.
 */
#include "wgsl/resolver/checker.hpp"

namespace kestrum::wgsl {

// With same_scope the caller owns the scope and must push and pop it. An error leaves the loop by
// break rather than return, so the scope pushed here is still popped.
void Checker::block(Stmt* s, bool same_scope) {
    if (!s) return;
    if (!same_scope) scopes_.emplace_back();
    for (auto& st : s->body) {
        if (failed()) break;
        statement(st.get());
    }
    if (!same_scope) scopes_.pop_back();
}

void Checker::statement(Stmt* s) {
    if (failed() || !s) return;
    switch (s->kind) {
        case StmtKind::Block: block(s); break;
        case StmtKind::Decl: local_decl(s->decl.get()); break;
        case StmtKind::Assign: assign(s); break;
        case StmtKind::CompoundAssign: compound_assign(s); break;
        case StmtKind::Increment:
        case StmtKind::Decrement: {
            const Type* t = expr(s->a.get());
            if (!t) return;
            // writable() reads the reference flag, access and type of the node, so expr() has to
            // run on it first.
            if (!writable(s->a.get())) return;
            if (t->kind != TypeKind::I32 && t->kind != TypeKind::U32)
                error(s->pos, fmt::format("'{}' needs an i32 or u32 variable, found {}",
                                          s->kind == StmtKind::Increment ? "++" : "--", type_name(t)));
            break;
        }
        case StmtKind::If:
            condition(s->a.get(), "if");
            block(s->then.get());
            statement(s->otherwise.get());
            break;
        case StmtKind::While:
            condition(s->a.get(), "while");
            ++loop_depth_;
            block(s->then.get());
            --loop_depth_;
            break;
        case StmtKind::For:
            // This scope holds the variable declared by the initializer, which the condition,
            // update and body can see. The body opens a further scope of its own, and the update
            // is checked before it, so the update cannot see names declared in the body.
            scopes_.emplace_back();
            statement(s->init.get());
            if (s->a) condition(s->a.get(), "for");
            statement(s->update.get());
            ++loop_depth_;
            block(s->then.get());
            --loop_depth_;
            scopes_.pop_back();
            break;
        case StmtKind::Loop: {
            ++loop_depth_;
            scopes_.emplace_back();
            // The body shares the scope pushed here, so its declarations are still visible when
            // the continuing block is checked below.
            block(s->then.get(), true);
            if (s->continuing) {
                // Saved and restored rather than cleared, so that a loop nested inside a
                // continuing block does not switch the flag off for the rest of the outer one.
                bool saved = in_continuing_;
                in_continuing_ = true;
                block(s->continuing.get());
                in_continuing_ = saved;
            }
            scopes_.pop_back();
            --loop_depth_;
            break;
        }
        case StmtKind::Switch: switch_stmt(s); break;
        case StmtKind::Break:
            if (loop_depth_ == 0 && switch_depth_ == 0) error(s->pos, "'break' outside a loop or switch");
            break;
        case StmtKind::BreakIf:
            if (!in_continuing_) {
                error(s->pos, "'break if' is only allowed at the end of a continuing block");
                return;
            }
            condition(s->a.get(), "break if");
            break;
        case StmtKind::Continue:
            // Only loop_depth_ counts here: a switch accepts 'break' but gives 'continue' no
            // target.
            if (loop_depth_ == 0) error(s->pos, "'continue' outside a loop");
            else if (in_continuing_) error(s->pos, "'continue' inside a continuing block");
            break;
        case StmtKind::Return: return_stmt(s); break;
        case StmtKind::Discard:
            break;
        case StmtKind::Call: {
            Expr* e = s->a.get();
            call(e, true);
            // Function and builtin calls pass this test even when they return a value; a
            // constructor such as vec2f(1, 2) standing alone is refused.
            if (e->type && e->type->kind != TypeKind::Void && e->call != CallKind::Function &&
                e->call != CallKind::Builtin)
                error(e->pos, "a value constructor cannot be used as a statement");
            break;
        }
        case StmtKind::Phony: {
            const Type* t = expr(s->a.get());
            // No target type exists here, so an abstract value takes its default: `_ = 1` makes
            // the literal an i32.
            if (t && is_abstract(t)) concretize(s->a.get(), default_type(t));
            break;
        }
        case StmtKind::ConstAssert: const_assert(s->a.get(), s->pos); break;
        case StmtKind::Empty: break;
    }
}

// An unsuitable expression is reported at the expression, a false assertion at the statement
// position p.
void Checker::const_assert(Expr* e, SourcePos p) {
    const Type* t = expr(e);
    if (!t) return;
    if (t->kind != TypeKind::Bool || !e->value) {
        error(e->pos, "const_assert needs a constant bool expression");
        return;
    }
    if (!e->value->b) error(p, "const assertion failed");
}

void Checker::condition(Expr* e, const char* what) {
    const Type* t = expr(e);
    if (!t) return;
    if (t->kind != TypeKind::Bool) error(e->pos, fmt::format("'{}' condition must be bool, found {}", what, type_name(t)));
}

// The name is declared as the last step, so the initializer resolves names without seeing the new
// one, and a declaration that fails a check on the way is not added to the scope.
void Checker::local_decl(Decl* d) {
    const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
    if (d->type_expr && !declared) return;
    const Type* t = declared;
    if (d->init) {
        const Type* it = expr(d->init.get());
        if (!it) return;
        if (it->kind == TypeKind::Void) {
            error(d->init->pos, "the initializer gives no value");
            return;
        }
        if (declared) {
            if (!assignable(d->init.get(), declared, "initializer")) return;
        } else if (d->kind == DeclKind::Const) {
            // A const without a declared type keeps an abstract one. After `const n = 3`, n can
            // still become an f32 or a u32 where it is used, while `var n = 3` is fixed as i32
            // below.
            t = it;
        } else {
            if (is_abstract(it)) concretize(d->init.get(), default_type(it));
            // Read back from the node because concretize() replaces its type.
            t = d->init->type;
        }
    }
    if (!t) {
        error(d->pos, "a variable needs a type or an initializer");
        return;
    }
    if (d->kind == DeclKind::Var) {
        if (!d->space_name.empty() && d->space_name != "function") {
            error(d->pos, "variables inside functions must be in the function address space");
            return;
        }
        if (!is_constructible(t)) {
            error(d->pos, fmt::format("a function variable cannot have type {}", type_name(t)));
            return;
        }
        d->space = AddressSpace::Function;
        d->access = Access::ReadWrite;
    } else if (d->kind == DeclKind::Const) {
        if (!d->init->value) {
            error(d->init->pos, fmt::format("the initializer of const '{}' is not a constant expression", d->name));
            return;
        }
        // Copied after assignable() has run, so the value already has the declared type: `const x:
        // f32 = 1` stores the converted float, not the abstract integer.
        d->value = d->init->value;
    } else if (d->kind == DeclKind::Let) {
        // Pointers are let through in addition to constructible types, so a 'let' can name a
        // memory location; a 'var' cannot.
        if (!is_constructible(t) && t->kind != TypeKind::Pointer) {
            error(d->pos, fmt::format("a 'let' cannot have type {}", type_name(t)));
            return;
        }
    }
    d->type = t;
    declare_local(d);
}

// Needs a node already typed by expr(). The first failing test reports its own error, so callers
// just return on false. Atomics are refused even when their memory is writable.
bool Checker::writable(Expr* e) {
    if (!e->is_ref) {
        error(e->pos, "cannot assign to this expression");
        return false;
    }
    if (e->access == Access::Read) {
        error(e->pos, "cannot write to read-only memory");
        return false;
    }
    if (e->type && e->type->kind == TypeKind::Atomic) {
        error(e->pos, "atomics are written with atomicStore");
        return false;
    }
    return true;
}

void Checker::assign(Stmt* s) {
    const Type* lt = expr(s->a.get());
    const Type* rt = expr(s->b.get());
    if (!lt || !rt) return;
    if (!writable(s->a.get())) return;
    if (!is_constructible(lt)) {
        error(s->pos, fmt::format("cannot assign a value of type {}", type_name(lt)));
        return;
    }
    // This also converts an abstract right side in place: with a u32 variable u, `u = 1` turns the
    // literal into a u32. Its result is not needed, since a mismatch has been reported by then.
    assignable(s->b.get(), lt, "assignment");
}

void Checker::compound_assign(Stmt* s) {
    const Type* lt = expr(s->a.get());
    const Type* rt = expr(s->b.get());
    if (!lt || !rt) return;
    if (!writable(s->a.get())) return;
    // Type the operation as `a op b` would be typed.
    Expr tmp;
    // A temporary node carries the operator and position, because the statement has no binary
    // expression node of its own to hand to binary_types().
    tmp.kind = ExprKind::Binary;
    tmp.pos = s->pos;
    tmp.name = s->op;
    const Type* result = binary_types(&tmp, s->a.get(), s->b.get());
    if (!result) return;
    // Comparing pointers is enough because equal types share one object. With an f32 variable f
    // and a vec2f v, `f *= v` gives a vec2f and is refused.
    if (result != lt) error(s->pos, fmt::format("type mismatch: '{}=' gives {} for a {} variable", s->op, type_name(result), type_name(lt)));
}

void Checker::switch_stmt(Stmt* s) {
    const Type* t = expr(s->a.get());
    if (!t) return;
    if (!is_integer_scalar(t)) {
        error(s->a->pos, fmt::format("switch selector must be i32 or u32, found {}", type_name(t)));
        return;
    }
    // sel is the type that the case values must end up with. It differs from t only when the
    // selector is abstract.
    const Type* sel = t;
    if (is_abstract(sel)) {
        // Case values may fix the type.
        for (auto& c : s->cases)
            for (auto& e : c.selectors) {
                const Type* ct = expr(e.get());
                // The last concrete case type wins, so `switch 1 { case 2u ... }` becomes a u32
                // switch. Cases of another concrete type then fail in the loop below.
                if (ct && !is_abstract(ct)) sel = ct;
            }
        if (is_abstract(sel)) sel = T.scalar(TypeKind::I32);
        concretize(s->a.get(), sel);
    }
    // Shared by all clauses, so a value repeated within one clause or across two is caught.
    std::set<int64_t> seen;
    int defaults = 0;
    for (auto& c : s->cases) {
        if (c.is_default) ++defaults;
        for (auto& e : c.selectors) {
            const Type* ct = expr(e.get());
            if (!ct) return;
            if (!e->value) {
                error(e->pos, "case selectors must be constant expressions");
                return;
            }
            if (!assignable(e.get(), sel, "case selector")) return;
            // The value is read after assignable() has converted it, so `1` and `1i` compare as
            // the same selector.
            if (!seen.insert(e->value->i).second) {
                error(e->pos, "duplicate case selector");
                return;
            }
        }
    }
    if (defaults != 1) {
        error(s->pos, "a switch needs exactly one default clause");
        return;
    }
    // Bodies are checked only once the selectors and the default clause are in order. The counter
    // makes 'break' legal inside them.
    ++switch_depth_;
    for (auto& c : s->cases) block(c.body.get());
    --switch_depth_;
}

void Checker::return_stmt(Stmt* s) {
    // Both a null type and Void mean that the function returns nothing, so each test below has to
    // accept either. fn_ must point to the function being checked.
    const Type* want = fn_->type;
    if (!s->a) {
        if (want && want->kind != TypeKind::Void) error(s->pos, fmt::format("missing return value of type {}", type_name(want)));
        return;
    }
    const Type* t = expr(s->a.get());
    if (!t) return;
    if (!want || want->kind == TypeKind::Void) {
        error(s->a->pos, "this function returns no value");
        return;
    }
    // An abstract value is converted to the declared return type here, so `return 1` in an f32
    // function yields a float.
    assignable(s->a.get(), want, "return value");
}

}  // namespace kestrum::wgsl
