/*
 * Judges from the syntax tree alone whether a loop is worth an unroll hint. counted_loop_trips
 * first matches the loop header against one fixed shape, then walks the body into a BodyScan to
 * make sure the counter stays untouched. loop_unroll_pays adds the trip limit and a second scan
 * for jumps, nested loops and own arrays indexed with the counter. Variables are compared by
 * declaration, never by spelling, and what is not recognised counts against unrolling.
 */
#include "wgsl/writer/loop_unroll.hpp"

#include <functional>

namespace kestrum::wgsl {

namespace {

// Reads the folded value, so a named constant serves as well as a literal. Vectors and other
// composites are turned away by their non-empty element list.
std::optional<std::int64_t> constant_integer(const Expr* e) {
    if (!e || !e->value || !e->value->elems.empty() || !e->type || !is_integer_scalar(e->type)) return std::nullopt;
    return e->value->i;
}

// Compares declarations, so a shadowing variable of the same name does not match.
bool names(const Expr* e, const Decl* var) {
    while (e && e->kind == ExprKind::Paren) e = e->args[0].get();
    return e && e->kind == ExprKind::Ident && e->decl == var;
}

// The declaration whose memory an access expression reaches: through parentheses, indexing,
// members, dereferences and lets that hold a pointer.
const Decl* root_decl(const Expr* e) {
    while (e) {
        switch (e->kind) {
            case ExprKind::Paren: case ExprKind::Index: case ExprKind::Member: e = e->args[0].get(); break;
            case ExprKind::Unary:
                if (e->name != "*" && e->name != "&") return nullptr;
                e = e->args[0].get();
                break;
            case ExprKind::Ident:
                if (e->decl && e->decl->kind == DeclKind::Let && e->decl->type &&
                    e->decl->type->kind == TypeKind::Pointer && e->decl->init) {
                    // Continue with what the pointer was made from: with `let p = &a;`, an access
                    // through p ends at a.
                    e = e->decl->init.get();
                    break;
                }
                return e->decl;
            default: return nullptr;
        }
    }
    return nullptr;
}

// Memory of the function itself: a local variable or let, a parameter passed by value, or
// what a pointer parameter into function memory points at.
bool function_memory(const Decl* d) {
    if (!d || d->module_scope || !d->type) return false;
    if (d->kind == DeclKind::Var || d->kind == DeclKind::Let) return true;
    if (d->kind != DeclKind::Param) return false;
    // An array passed by value is the function's own copy, whereas a pointer parameter counts only
    // when its address space is Function.
    return d->type->kind != TypeKind::Pointer || d->type->space == AddressSpace::Function;
}

bool fixed_array(const Type* t) {
    // One pointer level is peeled so that indexing through a pointer to an array counts too.
    // Runtime-sized and override-sized arrays fail the test because their length is not a known
    // number here.
    if (t && t->kind == TypeKind::Pointer) t = t->elem;
    return t && t->kind == TypeKind::Array && t->count > 0 && !t->count_expr;
}

// Searches the whole expression, so `a[i + 1]` and `a[b[i]]` count as well as `a[i]`.
bool mentions(const Expr* e, const Decl* var) {
    if (!e) return false;
    if (e->kind == ExprKind::Ident && e->decl == var) return true;
    for (const auto& a : e->args)
        if (mentions(a.get(), var)) return true;
    return false;
}

// Calls `visit` on every expression of `e`, outermost first, until it returns false.
bool each_expr(const Expr* e, const std::function<bool(const Expr*)>& visit) {
    if (!e) return true;
    if (!visit(e)) return false;
    for (const auto& a : e->args)
        if (!each_expr(a.get(), visit)) return false;
    return true;
}

// The caller sets the counter. The flags start false and are only ever raised, so the order in
// which statements are scanned does not matter.
struct BodyScan {
    const Decl* counter = nullptr;
    bool writes_counter = false;
    bool exits_or_nests = false;  // break, continue or a nested loop
    bool indexes_own = false;     // an own array indexed with the counter
};

void scan_expr(const Expr* e, BodyScan& scan) {
    each_expr(e, [&](const Expr* x) {
        // Once its address is taken, the counter could change through the pointer, so this counts
        // as a write.
        if (x->kind == ExprKind::Unary && x->name == "&" && root_decl(x) == scan.counter) scan.writes_counter = true;
        if (x->kind == ExprKind::Index && fixed_array(x->args[0]->type) && function_memory(root_decl(x->args[0].get())) &&
            mentions(x->args[1].get(), scan.counter))
            scan.indexes_own = true;
        return true;
    });
}

void scan_stmt(const Stmt* s, BodyScan& scan) {
    if (!s) return;
    switch (s->kind) {
        // The walk still goes on into a nested loop below, because a write to the counter in there
        // has to be found as well.
        case StmtKind::For: case StmtKind::While: case StmtKind::Loop:
        case StmtKind::Break: case StmtKind::BreakIf: case StmtKind::Continue:
            scan.exits_or_nests = true;
            break;
        case StmtKind::Assign: case StmtKind::CompoundAssign: case StmtKind::Increment: case StmtKind::Decrement:
            // Going through root_decl also catches a store such as `*p = 0` where p is a let
            // holding `&i`.
            if (root_decl(s->a.get()) == scan.counter) scan.writes_counter = true;
            break;
        default: break;
    }
    scan_expr(s->a.get(), scan);
    scan_expr(s->b.get(), scan);
    if (s->decl) scan_expr(s->decl->init.get(), scan);
    for (const auto& c : s->body) scan_stmt(c.get(), scan);
    for (const Stmt* c : {s->init.get(), s->update.get(), s->then.get(), s->otherwise.get(), s->continuing.get()})
        scan_stmt(c, scan);
    for (const auto& c : s->cases) scan_stmt(c.body.get(), scan);
}

}  // namespace

std::optional<std::int64_t> counted_loop_trips(const Stmt& loop) {
    if (loop.kind != StmtKind::For || !loop.init || loop.init->kind != StmtKind::Decl || !loop.init->decl || !loop.a ||
        !loop.update || !loop.then)
        return std::nullopt;
    const Decl* var = loop.init->decl.get();
    if (var->kind != DeclKind::Var) return std::nullopt;
    const auto start = constant_integer(var->init.get());
    const Expr* cond = loop.a.get();
    while (cond->kind == ExprKind::Paren) cond = cond->args[0].get();
    // The counter has to stand on the left: `i < 8` is accepted, `8 > i` is not.
    if (!start || cond->kind != ExprKind::Binary || cond->args.size() != 2 || !names(cond->args[0].get(), var) ||
        (cond->name != "<" && cond->name != "<="))
        return std::nullopt;
    const auto bound = constant_integer(cond->args[1].get());
    const Stmt& u = *loop.update;
    std::optional<std::int64_t> step;
    if (u.kind == StmtKind::Increment && names(u.a.get(), var)) step = 1;
    if (u.kind == StmtKind::CompoundAssign && u.op == "+" && names(u.a.get(), var)) step = constant_integer(u.b.get());
    // A zero or negative step is refused, which also keeps the division below well defined.
    if (!bound || !step || *step <= 0) return std::nullopt;
    BodyScan scan{var};
    scan_stmt(loop.then.get(), scan);
    if (scan.writes_counter) return std::nullopt;
    // Makes the bound exclusive: `i <= 7` gives the same end as `i < 8`.
    const std::int64_t end = *bound + (cond->name == "<=" ? 1 : 0);
    // Rounds up, since a last partial step still runs the body: from 0 to 10 by 3 gives (10 - 0 +
    // 3 - 1) / 3 = 4 trips, for 0, 3, 6 and 9. A start at or past the end gives 0.
    return end > *start ? (end - *start + *step - 1) / *step : 0;
}

bool loop_unroll_pays(const Stmt& loop) {
    const auto trips = counted_loop_trips(loop);
    if (!trips || *trips < 1 || *trips > kMaxUnrolledTrips) return false;
    // The declaration can be read without a check because a trip count is returned only for loops
    // that have one.
    BodyScan scan{loop.init->decl.get()};
    scan_stmt(loop.then.get(), scan);
    return !scan.exits_or_nests && scan.indexes_own;
}

bool zero_fill_unroll_pays(const Type& array) {
    return array.kind == TypeKind::Array && !array.count_expr && array.count > 0 && array.count <= kMaxUnrolledTrips;
}

}  // namespace kestrum::wgsl
