/*
 * Writes function bodies by walking the statement tree and appending GLSL lines to the string out_
 * points at, indented by indent_. function sets up that state, stmt dispatches on the statement
 * kind, and ex supplies the text of expressions. GLSL has no continuing block, so the loops_ stack
 * tells each `continue` which block to copy in front of itself. Float results that come from
 * arithmetic pass through `precise` variables.
 */
#include "wgsl/writer/emitter.hpp"
#include "wgsl/writer/loop_unroll.hpp"

namespace kestrum::wgsl {

void Emitter::function(Decl* f) {
    // Names are unique per function, not per block. Parameters are named first, before the body
    // that refers to them is written.
    fn_names_.clear();
    std::string params;
    for (auto& p : f->params) {
        p->glsl_name = local_name(p->name);
        if (!params.empty()) params += ", ";
        // GLSL has no pointers, so a pointer parameter becomes an inout parameter of the
        // pointed-to type.
        if (p->type->kind == TypeKind::Pointer) params += "inout " + decl_text(p->type->elem, p->glsl_name);
        else params += decl_text(p->type, p->glsl_name);
    }
    fn_ = f;
    std::string rt = f->type ? type(f->type) : "void";
    std::string body;
    indent_ = 1;
    // The body is gathered in a local string, and functions_text_ grows only by whole functions.
    // line dereferences out_, so it may be called only while out_ is set.
    out_ = &body;
    for (auto& s : f->body->body) stmt(s.get());
    out_ = nullptr;
    functions_text_ += fmt::format("{} {}({}) {{\n{}}}\n", rt, f->glsl_name, params, body);
}

std::string Emitter::local_name(const std::string& wgsl) {
    std::string base = glsl_identifier(wgsl);
    // The plain name is kept if no module-scope name and no earlier local has it. A second `x` in
    // the same function, even in another block, becomes kx_x_1 and a third kx_x_2.
    if (!module_names_.count(base) && fn_names_.insert(base).second) return base;
    for (int k = 1;; ++k) {
        std::string n = fmt::format("kx_{}_{}", wgsl, k);
        if (fn_names_.insert(n).second) return n;
    }
}

void Emitter::line(const std::string& s) {
    out_->append(static_cast<size_t>(indent_) * 4, ' ');
    *out_ += s;
    *out_ += '\n';
}

void Emitter::var_decl(Decl* d) {
    if (d->kind == DeclKind::Const) {
        if (d->type->kind == TypeKind::Array || d->type->kind == TypeKind::Struct) {
            d->glsl_name = local_name(d->name);
            line(table_decl_text(d));
        }
        return;
    }
    if (d->kind == DeclKind::Let && d->type->kind == TypeKind::Pointer) {
        // Uses name the target, whose runtime indices are fixed here, where WGSL evaluates them.
        bool saved = hoist_indices_;
        hoist_indices_ = true;
        // No GLSL variable is declared for such a let; the target's text is stored under the
        // declaration instead.
        pointer_text_[d] = ex(d->init.get());
        hoist_indices_ = saved;
        return;
    }
    d->glsl_name = local_name(d->name);
    if (d->init) {
        line(fmt::format("{}{} = {};", precise_prefix(d->type), decl_text(d->type, d->glsl_name), ex(d->init.get())));
    } else if (d->type->kind == TypeKind::Array && d->type->count > 16) {
        line(precise_prefix(d->type) + decl_text(d->type, d->glsl_name) + ";");
        zero_array_loop(d->glsl_name, d->type, "0u", "1u");
    } else {
        line(fmt::format("{}{} = {};", precise_prefix(d->type), decl_text(d->type, d->glsl_name), zero(d->type)));
    }
}

// Clears every step-th element from start on: "0u" and "1u" cover the whole array, while 2u and 4u
// on 8 elements would clear 2 and 6. Only the outermost dimension is looped over; an inner array
// is assigned as one zero value.
void Emitter::zero_array_loop(const std::string& target, const Type* t, const std::string& start, const std::string& step) {
    line(fmt::format("{}for (uint kx_i = {}; kx_i < {}; kx_i += {}) {{", unroll_hint(zero_fill_unroll_pays(*t)), start,
                     array_count_text(t), step));
    ++indent_;
    line(fmt::format("{}[kx_i] = {};", target, zero(t->elem)));
    --indent_;
    line("}");
}

void Emitter::block(const Stmt* s) {
    line("{");
    ++indent_;
    for (auto& c : s->body) stmt(c.get());
    --indent_;
    line("}");
}

void Emitter::stmt(const Stmt* s) {
    // After the first error nothing more is written, as the output is of no use then.
    if (!s || d_.failed()) return;
    switch (s->kind) {
        case StmtKind::Block: block(s); break;
        case StmtKind::Decl: var_decl(s->decl.get()); break;
        case StmtKind::Assign: assign(ex(s->a.get()), s->b.get(), s->a->type); break;
        case StmtKind::CompoundAssign: line(compound(s) + ";"); break;
        case StmtKind::Increment: line(ex(s->a.get()) + "++;"); break;
        case StmtKind::Decrement: line(ex(s->a.get()) + "--;"); break;
        case StmtKind::If: if_stmt(s, ""); break;
        case StmtKind::While: {
            line(fmt::format("while ({}) {{", ex(s->a.get())));
            // A while loop has no continuing block, so null is passed and `continue` stays a plain
            // GLSL continue.
            loop_body(s->then.get(), nullptr);
            line("}");
            break;
        }
        case StmtKind::For: for_stmt(s); break;
        case StmtKind::Loop: {
            line("while (true) {");
            // With `while (true)` the loop ends only through a break, a return or the `break if`
            // of its continuing block.
            loop_body(s->then.get(), s->continuing.get());
            line("}");
            break;
        }
        case StmtKind::Switch: switch_stmt(s); break;
        case StmtKind::Break: line("break;"); break;
        case StmtKind::BreakIf: line(fmt::format("if ({}) break;", ex(s->a.get()))); break;
        case StmtKind::Continue: continue_stmt(s); break;
        case StmtKind::Return:
            if (!s->a) {
                line("return;");
            } else if (is_float_valued(s->a->type) && s->a->kind == ExprKind::Binary) {
                line("{");
                ++indent_;
                line(fmt::format("precise {} = {};", decl_text(s->a->type, "kx_r"), ex(s->a.get())));
                line("return kx_r;");
                --indent_;
                line("}");
            } else {
                line(fmt::format("return {};", ex(s->a.get())));
            }
            break;
        case StmtKind::Discard: line("discard;"); break;
        case StmtKind::Call: line(ex(s->a.get()) + ";"); break;
        case StmtKind::Phony: {
            // Parentheses and address-of have no effect of their own and are looked through: `_ =
            // &buf` writes nothing, while `_ = f(x)` still writes the call.
            const Expr* e = s->a.get();
            while (e->kind == ExprKind::Paren || (e->kind == ExprKind::Unary && e->name == "&")) e = e->args[0].get();
            if (e->kind == ExprKind::Ident || e->value) break;  // nothing to evaluate
            line(ex(s->a.get()) + ";");
            break;
        }
        case StmtKind::ConstAssert: case StmtKind::Empty: break;
    }
}

void Emitter::assign(const std::string& lhs, const Expr* rhs, const Type* t) {
    const bool float_arithmetic = is_float_valued(t) && rhs->kind == ExprKind::Binary;
    const bool float_struct_call = t->kind == TypeKind::Struct && holds_floats(t) && rhs->kind == ExprKind::Call;
    // The result takes a detour through a `precise` variable, with braces so that kx_v can be
    // declared again by the next assignment. Calls that return a struct holding floats go the same
    // way.
    if (float_arithmetic || float_struct_call) {
        line("{");
        ++indent_;
        line(fmt::format("precise {} = {};", decl_text(t, "kx_v"), ex(rhs)));
        line(lhs + " = kx_v;");
        --indent_;
        line("}");
        return;
    }
    line(fmt::format("{} = {};", lhs, ex(rhs)));
}

// Returns the text without a semicolon, because a for header uses it as well as a statement line.
std::string Emitter::compound(const Stmt* s) {
    std::string l = ex(s->a.get());
    std::string r = ex(s->b.get());
    const std::string& op = s->op;
    const Type* lt = s->a->type;
    const Type* rt = s->b->type;
    // These operators have a direct GLSL compound form. Integer division, remainder and the
    // bitwise operators on bool, which GLSL does not define, are written out as `l = ...` through
    // binop below.
    if (op == "+" || op == "-" || op == "*" || (op == "/" && is_float_valued(lt)) ||
        ((op == "&" || op == "|" || op == "^") && scalar_of(lt)->kind != TypeKind::Bool))
        return fmt::format("{} {}= {}", l, op, r);
    if (op == "<<" || op == ">>") return fmt::format("{} {}= {}", l, op, shift_amount(s->b.get(), r));
    return fmt::format("{} = {}", l, binop(op, l, r, lt, rt, lt));
}

// An else-if becomes an if nested in the braces of the else, so each link of a chain sits one
// level deeper. Lines written for its condition thus land inside the else branch.
void Emitter::if_stmt(const Stmt* s, const std::string& prefix) {
    line(fmt::format("{}if ({}) {{", prefix, ex(s->a.get())));
    ++indent_;
    for (auto& c : s->then->body) stmt(c.get());
    --indent_;
    if (!s->otherwise) {
        line("}");
    } else if (s->otherwise->kind == StmtKind::If) {
        // else-if chains stay flat; the condition of the next branch is emitted in its own line.
        line("} else {");
        ++indent_;
        if_stmt(s->otherwise.get(), "");
        --indent_;
        line("}");
    } else {
        line("} else {");
        ++indent_;
        for (auto& c : s->otherwise->body) stmt(c.get());
        --indent_;
        line("}");
    }
}

void Emitter::loop_body(const Stmt* body, const Stmt* continuing) {
    // A frame is pushed even without a continuing block. It hides the outer loop's frame, whose
    // block a `continue` in this loop must not run.
    loops_.push_back({continuing, 0});
    ++indent_;
    for (auto& c : body->body) stmt(c.get());
    // Written inside the loop's own braces, since in WGSL the continuing block may use variables
    // declared in the body.
    if (continuing) emit_continuing(continuing);
    --indent_;
    loops_.pop_back();
}

// Writes one full copy of the block per call: a loop with two `continue` statements gets three,
// one before each and one at the end of the body. The braces keep the locals of the copies apart.
void Emitter::emit_continuing(const Stmt* continuing) {
    line("{");
    ++indent_;
    // The continuing block runs outside the body's switches.
    loops_.push_back({nullptr, 0});
    for (auto& c : continuing->body) stmt(c.get());
    loops_.pop_back();
    --indent_;
    line("}");
}

bool Emitter::has_break_if(const Stmt* continuing) {
    // Looking at the top level is enough, because WGSL allows `break if` only as the last
    // statement of a continuing block.
    for (auto& c : continuing->body)
        if (c->kind == StmtKind::BreakIf) return true;
    return false;
}

void Emitter::continue_stmt(const Stmt* s) {
    if (loops_.empty() || !loops_.back().continuing) {
        line("continue;");
        return;
    }
    // The copied block would stand inside the GLSL switch, where the `break` written for `break
    // if` leaves the switch and not the loop.
    if (loops_.back().switch_depth > 0 && has_break_if(loops_.back().continuing)) {
        error(s->pos, "'continue' inside a switch of a loop whose continuing block has 'break if' is not supported");
        return;
    }
    const Stmt* cont = loops_.back().continuing;
    line("{");
    ++indent_;
    emit_continuing(cont);
    // Jumps over the copy at the end of the body, so the continuing block runs once per pass.
    line("continue;");
    --indent_;
    line("}");
}

void Emitter::for_stmt(const Stmt* s) {
    // The initializer stands before the loop, so these outer braces end the counter's scope along
    // with the loop.
    line("{");
    ++indent_;
    if (s->init) stmt(s->init.get());
    std::string cond = s->a ? ex(s->a.get()) : "";
    std::string update;
    if (s->update) {
        std::string saved;
        std::string* prev = out_;
        // The update belongs in the loop header, so out_ points at a scratch string while its text
        // is made. Both out_ and indent_ must be restored before the header line is written.
        out_ = &saved;
        int pi = indent_;
        indent_ = 0;
        simple_update(s->update.get(), update);
        indent_ = pi;
        out_ = prev;
    }
    line(fmt::format("{}for (; {}; {}) {{", unroll_hint(loop_unroll_pays(*s)), cond, update));
    // No continuing block is passed: a GLSL `continue` runs the header's update by itself.
    loop_body(s->then.get(), nullptr);
    line("}");
    --indent_;
    line("}");
}

std::string Emitter::unroll_hint(bool unroll) {
    // The flag is never cleared here, so one marked loop is enough to set it. The attribute
    // belongs to the GL_EXT_control_flow_attributes extension.
    uses_unroll_ = uses_unroll_ || unroll;
    return unroll ? "[[unroll]] " : "";
}

// A for header takes a single expression, so an assignment is written directly here, without the
// braces and `precise` variable that assign may add.
void Emitter::simple_update(const Stmt* u, std::string& text) {
    switch (u->kind) {
        case StmtKind::Assign: text = fmt::format("{} = {}", ex(u->a.get()), ex(u->b.get())); break;
        case StmtKind::CompoundAssign: text = compound(u); break;
        case StmtKind::Increment: text = ex(u->a.get()) + "++"; break;
        case StmtKind::Decrement: text = ex(u->a.get()) + "--"; break;
        case StmtKind::Call: text = ex(u->a.get()); break;
        case StmtKind::Phony: text = ex(u->a.get()); break;
        default: error(u->pos, "unsupported for-loop update statement"); break;
    }
}

void Emitter::switch_stmt(const Stmt* s) {
    line(fmt::format("switch ({}) {{", ex(s->a.get())));
    // Counts the switches open inside the innermost loop only; a loop within a case starts again
    // at 0.
    if (!loops_.empty()) ++loops_.back().switch_depth;
    for (auto& c : s->cases) {
        for (auto& sel : c.selectors) line(fmt::format("case {}:", literal(*sel->value, sel->type)));
        if (c.is_default) line("default:");
        ++indent_;
        block(c.body.get());
        // WGSL cases do not fall through, so each one is closed with a break. Several selectors of
        // one case become stacked labels above the same block.
        line("break;");
        --indent_;
    }
    if (!loops_.empty()) --loops_.back().switch_depth;
    line("}");
}

}  // namespace kestrum::wgsl
