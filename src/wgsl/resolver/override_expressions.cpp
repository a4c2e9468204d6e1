/*
 * Three recursive walks over typed expression trees whose values may depend on overrides: one
 * tests that a tree holds only permitted nodes, one folds it bottom-up with the defaults, and one
 * gathers the overrides it depends on. They read the values, types and declarations stored on the
 * nodes, so names and types must be resolved first.
 */
#include <algorithm>

#include "wgsl/resolver/const_eval.hpp"
#include "wgsl/resolver/resolver.hpp"

namespace kestrum::wgsl {

bool is_override_expression(const Expr* e) {
    if (e->value) return true;
    switch (e->kind) {
        case ExprKind::Literal: return true;
        case ExprKind::Ident:
            return e->decl && (e->decl->kind == DeclKind::Const || e->decl->kind == DeclKind::Override);
        case ExprKind::Call:
            if (e->call != CallKind::Builtin && e->call != CallKind::Construct && e->call != CallKind::Convert) return false;
            break;
        case ExprKind::Unary:
            if (e->name == "&" || e->name == "*") return false;
            break;
        default: break;
    }
    for (auto& a : e->args)
        if (!is_override_expression(a.get())) return false;
    return true;
}

// Operands are folded before the node itself, so a missing value below leaves the result empty
// unless a node on the way up already holds its own value.
std::optional<ConstValue> value_with_defaults(const Expr* e) {
    if (e->value) return e->value;
    std::vector<ConstValue> args;
    for (auto& a : e->args) {
        auto v = value_with_defaults(a.get());
        if (!v) return std::nullopt;
        args.push_back(std::move(*v));
    }
    switch (e->kind) {
        case ExprKind::Ident: return e->decl && e->decl->kind == DeclKind::Override ? e->decl->value : std::nullopt;
        case ExprKind::Paren: return args[0];
        case ExprKind::Unary: {
            auto v = fold_unary(e->name, args[0], e->type);
            return v ? std::optional<ConstValue>(std::move(*v)) : std::nullopt;
        }
        case ExprKind::Binary: {
            auto v = fold_binary(e->name, args[0], args[1], e->type);
            return v ? std::optional<ConstValue>(std::move(*v)) : std::nullopt;
        }
        case ExprKind::Call: {
            if ((e->call == CallKind::Convert || e->call == CallKind::Construct) && e->type->is_scalar() && args.size() == 1) {
                auto v = convert_value_explicit(args[0], e->type);
                return v ? std::optional<ConstValue>(std::move(*v)) : std::nullopt;
            }
            if (e->call != CallKind::Builtin) return std::nullopt;
            std::vector<const ConstValue*> ptrs;
            // The pointers are taken only once args is complete, because a later push_back could
            // move the elements and leave them dangling.
            for (auto& v : args) ptrs.push_back(&v);
            return fold_builtin(e->name, ptrs, e->type);
        }
        default: return std::nullopt;
    }
}

void overrides_read(const Expr* e, std::vector<Decl*>& out) {
    if (!e) return;
    if (e->kind == ExprKind::Ident && e->decl && e->decl->kind == DeclKind::Override) {
        Decl* d = e->decl;
        if (std::find(out.begin(), out.end(), d) != out.end()) return;
        // Recorded before its initializer is followed, so a shared dependency is walked once. If b
        // has a derived default a * 3, then b + a yields b, a.
        out.push_back(d);
        if (d->derived_default) overrides_read(d->init.get(), out);
        return;
    }
    for (auto& a : e->args) overrides_read(a.get(), out);
}

}  // namespace kestrum::wgsl
