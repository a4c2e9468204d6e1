/*
 * Turns WGSL text into the declarations, statements and expressions of a Program. parse_module()
 * tokenizes the source, then one Parser walks the tokens with a single cursor: directives first,
 * then declarations, which descend into blocks, statements and expressions. Each parsing method
 * starts at the current token and leaves the cursor just after what it took. The first error makes
 * the token stream read as ended, so the methods unwind by themselves and hand back placeholder
 * nodes on the way. Nesting is bounded twice, once for the parser's own recursion and once for the
 * height of the expression trees it builds.
 */
#include "wgsl/reader/parser.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <unordered_set>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

namespace {

// Deeper trees are refused so that no later recursive pass can exhaust the stack.
constexpr int kMaxDepth = 256;

// In an expression, '<' after one of these names opens a template list, and after another name it
// is the less-than operator. So `vec3<f32>(x)` becomes a call with a template argument, while `i <
// n` becomes a comparison. A generator left out here would be misread as a comparison wherever it
// is used as a constructor.
const std::unordered_set<std::string_view> kTemplateGenerators = {
    "vec2", "vec3", "vec4", "mat2x2", "mat2x3", "mat2x4", "mat3x2", "mat3x3", "mat3x4", "mat4x2", "mat4x3",
    "mat4x4", "array", "atomic", "ptr", "bitcast", "texture_1d", "texture_2d", "texture_2d_array",
    "texture_3d", "texture_cube", "texture_cube_array", "texture_multisampled_2d", "texture_storage_1d",
    "texture_storage_2d", "texture_storage_2d_array", "texture_storage_3d"};

// ident() refuses these as declared names, and primary() refuses them as the start of an
// expression. The lexer's tokens don't set keywords apart from other identifiers, so this set is
// what does.
const std::unordered_set<std::string_view> kReservedWords = {
    "fn", "var", "let", "const", "override", "struct", "alias", "if", "else", "for", "while", "loop",
    "continuing", "switch", "case", "default", "break", "continue", "return", "discard", "true", "false",
    "enable", "requires", "diagnostic", "const_assert"};

class Parser {
public:
    // The token list must not be empty and must finish with the End token: peek() falls back to
    // the last element, and at_end() looks for its kind.
    Parser(std::vector<Token> toks, Program& m, Diagnostics& d) : toks_(std::move(toks)), m_(m), diags_(d) {}

    void module() {
        directives();
        // Each round either consumes tokens or reports an error, and an error makes at_end() true,
        // so the loop can't stall on a token it doesn't understand.
        while (!at_end()) {
            if (accept(";")) continue;
            global_decl();
        }
    }

private:
    // After the first error the token stream reads as ended, so every loop stops.
    const Token& peek(size_t k = 0) const {
        if (diags_.failed()) return end_token();
        // Clamped to the last token. With 5 tokens, pos_ at 4 and k at 3, index 4 is read, so
        // looking ahead near the end needs no check by the caller.
        size_t i = std::min(pos_ + k, toks_.size() - 1);
        return toks_[i];
    }
    const Token& end_token() const { return toks_.back(); }
    bool at_end() const { return peek().kind == TokenKind::End; }
    // Keywords and names are both Ident tokens and are compared by their text. Number tokens don't
    // match, whatever their text.
    bool is(std::string_view text, size_t k = 0) const {
        const Token& t = peek(k);
        return (t.kind == TokenKind::Punct || t.kind == TokenKind::Ident) && t.text == text;
    }
    // Returns the token that was current before the step. The cursor stops on the last token and
    // doesn't move after an error. The reference stays valid while parsing goes on, because toks_
    // is not resized after construction.
    const Token& next() {
        const Token& t = peek();
        if (!diags_.failed() && pos_ < toks_.size() - 1) ++pos_;
        return t;
    }
    bool accept(std::string_view text) {
        if (!is(text)) return false;
        next();
        return true;
    }
    void error(SourcePos p, std::string msg) { diags_.error(p, std::move(msg)); }
    std::string describe(const Token& t) const {
        return t.kind == TokenKind::End ? std::string("end of input") : fmt::format("'{}'", t.text);
    }
    // Consumes the token if it matches. Once an error has been recorded it fails silently, because
    // peek() then shows the end of input and a second message would only describe that.
    bool expect(std::string_view text) {
        if (accept(text)) return true;
        if (!diags_.failed()) error(peek().pos, fmt::format("expected '{}', found {}", text, describe(peek())));
        return false;
    }
    // A '>' that closes a template list may be glued to the next symbol ('>>', '>=', '>>=').
    bool expect_template_close() {
        // This check has to come first: the code below reads toks_ directly, to be able to change
        // the token, and so bypasses the pretended end that peek() gives after an error.
        if (diags_.failed()) return false;
        Token& t = toks_[pos_];
        // Only the first '>' is cut off and the cursor stays put, so the rest is read as a token
        // of its own. In `array<vec2<f32>>` the inner list turns '>>' into '>', which the outer
        // list then consumes. In `var a: vec2<f32>= b` the '>=' becomes '=' and introduces the
        // initializer. The column moves along so that later messages point at the remainder.
        if (t.kind == TokenKind::Punct && t.text.size() > 1 && t.text[0] == '>') {
            t.text.remove_prefix(1);
            t.pos.column += 1;
            return true;
        }
        return expect(">");
    }
    // Reads a name that is being declared. `what` goes into the messages and carries its own
    // article, as in "a member name". On failure the result is an empty string and the token is
    // not consumed.
    std::string ident(std::string_view what) {
        const Token& t = peek();
        if (t.kind != TokenKind::Ident || t.text == "_") {
            error(t.pos, fmt::format("expected {}, found {}", what, describe(t)));
            return {};
        }
        if (kReservedWords.count(t.text)) {
            error(t.pos, fmt::format("'{}' is a reserved word and cannot be used as {}", t.text, what));
            return {};
        }
        // Only a double underscore is refused: `_a` passes and `__a` does not. A lone '_' was
        // already turned away above.
        if (t.text.size() >= 2 && t.text[0] == '_' && t.text[1] == '_') {
            error(t.pos, fmt::format("identifier '{}' must not start with two underscores", t.text));
            return {};
        }
        return std::string(next().text);
    }

    // Counts the live recursive calls for as long as the guard is in scope. Expressions and
    // statements share the one counter, and a construct may use several levels: each pair of
    // parentheses costs one in binary() and one in unary(). The constructor can't stop the call it
    // guards; it records the error, after which the methods see the end of input and recurse no
    // further.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& pp, SourcePos pos) : p(pp) {
            if (++p.depth_ > kMaxDepth) p.error(pos, "nesting too deep");
        }
        ~DepthGuard() { --p.depth_; }
    };

    void directives() {
        // Holds the position of the rounding extension's name until all directives are read,
        // because `enable f16;` may come after it.
        std::optional<SourcePos> rounding_enable;
        while (true) {
            if (is("enable") || is("requires")) {
                // Both directives share the name list, but only names after `enable` are checked
                // and recorded in the module. Names after `requires` are just consumed. A trailing
                // comma before the ';' is accepted.
                bool enable = next().text == "enable";
                do {
                    Token t = peek();
                    if (t.kind != TokenKind::Ident) {
                        error(t.pos, fmt::format("expected an extension name, found {}", describe(t)));
                        return;
                    }
                    next();
                    if (enable) {
                        if (t.text == kF16RoundToNearestEvenExtension) rounding_enable = t.pos;
                        else if (t.text != "f16")
                            error(t.pos, fmt::format("unknown extension '{}'", t.text));
                        m_.enables.emplace_back(t.text);
                    }
                } while (accept(",") && !is(";"));
                expect(";");
            } else if (is("diagnostic")) {
                next();
                skip_parens();
                expect(";");
            } else {
                break;
            }
        }
        if (rounding_enable && !m_.has_enable("f16"))
            error(*rounding_enable, fmt::format("extension '{}' needs 'enable f16;'", kF16RoundToNearestEvenExtension));
    }

    // Skips a balanced group without looking at its content. For `(a, (b))` depth runs 1, 2, 1, 0,
    // and the closing ')' is consumed in the same round that brings it to 0.
    void skip_parens() {
        if (!expect("(")) return;
        int depth = 1;
        while (depth > 0 && !at_end()) {
            if (is("(")) ++depth;
            if (is(")")) --depth;
            next();
        }
        if (depth > 0) error(peek().pos, "expected ')'");
    }

    // Reads a run of attributes, possibly none. Names are only required to be identifiers and are
    // not matched against a known set; arguments are kept as unevaluated expressions.
    // `@location(0)` gives the name "location" with one argument, and `@diagnostic(...)` is parsed
    // but not kept.
    std::vector<Attribute> attributes() {
        std::vector<Attribute> out;
        while (is("@")) {
            Attribute a;
            a.pos = next().pos;
            Token t = peek();
            if (t.kind != TokenKind::Ident) {
                error(t.pos, fmt::format("expected an attribute name, found {}", describe(t)));
                return out;
            }
            a.name = next().text;
            if (a.name == "diagnostic") {
                skip_parens();
                continue;
            }
            if (accept("(")) {
                while (!is(")") && !at_end()) {
                    a.args.push_back(expression());
                    if (!accept(",")) break;
                }
                expect(")");
            }
            out.push_back(std::move(a));
        }
        return out;
    }

    void global_decl() {
        // Attributes come before the keyword that tells the kind of declaration, so they are held
        // here and moved to the declaration at the end.
        auto attrs = attributes();
        const Token& t = peek();
        if (is("struct")) {
            m_.decls.push_back(struct_decl());
        } else if (is("fn")) {
            m_.decls.push_back(function_decl());
        } else if (is("var")) {
            auto d = var_decl();
            expect(";");
            m_.decls.push_back(std::move(d));
        } else if (is("const") || is("override") || is("let")) {
            if (is("let")) {
                error(t.pos, "'let' declarations are only allowed inside functions");
                return;
            }
            auto d = value_decl();
            expect(";");
            m_.decls.push_back(std::move(d));
        } else if (is("alias")) {
            auto d = std::make_unique<Decl>();
            d->kind = DeclKind::Alias;
            d->pos = next().pos;
            d->name = ident("an alias name");
            expect("=");
            d->type_expr = type_expr();
            expect(";");
            m_.decls.push_back(std::move(d));
        } else if (is("const_assert")) {
            auto d = std::make_unique<Decl>();
            d->kind = DeclKind::ConstAssert;
            d->pos = next().pos;
            d->init = expression();
            expect(";");
            m_.decls.push_back(std::move(d));
        } else if (is("enable") || is("requires") || is("diagnostic")) {
            error(t.pos, "directives must come before any declaration");
            return;
        } else {
            error(t.pos, fmt::format("expected a declaration, found {}", describe(t)));
            return;
        }
        // The branches that add no declaration have returned by now, so the last element is the
        // one just parsed. After an error the attributes are dropped.
        if (!m_.decls.empty() && !diags_.failed()) {
            auto& back = m_.decls.back();
            for (auto& a : attrs) back->attrs.push_back(std::move(a));
        }
    }

    std::unique_ptr<Decl> struct_decl() {
        auto d = std::make_unique<Decl>();
        d->kind = DeclKind::Struct;
        d->pos = next().pos;
        d->name = ident("a structure name");
        expect("{");
        while (!is("}") && !at_end()) {
            auto m = std::make_unique<Decl>();
            // Members use the same node kind as function parameters; what tells them apart is that
            // they sit in `members` and not in `params`.
            m->kind = DeclKind::Param;
            m->attrs = attributes();
            m->pos = peek().pos;
            m->name = ident("a member name");
            expect(":");
            m->type_expr = type_expr();
            d->members.push_back(std::move(m));
            if (!accept(",")) break;
        }
        expect("}");
        accept(";");
        return d;
    }

    std::unique_ptr<Decl> function_decl() {
        auto d = std::make_unique<Decl>();
        d->kind = DeclKind::Function;
        d->pos = next().pos;
        d->name = ident("a function name");
        expect("(");
        while (!is(")") && !at_end()) {
            auto p = std::make_unique<Decl>();
            p->kind = DeclKind::Param;
            p->attrs = attributes();
            p->pos = peek().pos;
            p->name = ident("a parameter name");
            expect(":");
            p->type_expr = type_expr();
            d->params.push_back(std::move(p));
            if (!accept(",")) break;
        }
        expect(")");
        // For a function, type_expr is the return type and stays null when there is no '->'. The
        // attributes of the result go to return_attrs, apart from those of the function itself.
        if (accept("->")) {
            d->return_attrs = attributes();
            d->type_expr = type_expr();
        }
        d->body = block();
        return d;
    }

    // Leaves the ';' to the caller, since the same form appears at module scope, in blocks and in
    // a for-header. The address space and access mode are stored as written, without checking here
    // that they are known words.
    std::unique_ptr<Decl> var_decl() {
        auto d = std::make_unique<Decl>();
        d->kind = DeclKind::Var;
        d->pos = next().pos;
        if (accept("<")) {
            d->space_name = peek().kind == TokenKind::Ident ? next().text : std::string();
            if (d->space_name.empty()) error(peek().pos, "expected an address space");
            if (accept(",")) {
                if (peek().kind == TokenKind::Ident) d->access_name = next().text;
                else error(peek().pos, "expected an access mode");
            }
            // Needed in place of a plain expect(">"), so that the '>' may be glued to a following
            // symbol.
            expect_template_close();
        }
        d->pos = peek().pos;
        d->name = ident("a variable name");
        if (accept(":")) d->type_expr = type_expr();
        if (accept("=")) d->init = expression();
        return d;
    }

    std::unique_ptr<Decl> value_decl() {
        auto d = std::make_unique<Decl>();
        // The view points into the source text and not at the token, so it is still good for the
        // message below after the cursor has moved on.
        std::string_view kw = next().text;
        d->kind = kw == "const" ? DeclKind::Const : kw == "let" ? DeclKind::Let : DeclKind::Override;
        d->pos = peek().pos;
        d->name = ident("a name");
        if (accept(":")) d->type_expr = type_expr();
        if (accept("=")) {
            // Only an override may go without a value; its init then stays null.
            d->init = expression();
        } else if (d->kind != DeclKind::Override) {
            error(peek().pos, fmt::format("'{}' declaration needs an initializer", kw));
        }
        return d;
    }

    ExprPtr type_expr() {
        const Token& t = peek();
        if (t.kind != TokenKind::Ident) {
            error(t.pos, fmt::format("expected a type, found {}", describe(t)));
            // A placeholder node instead of null, so that callers can use the result without a
            // check while the error unwinds them.
            return make(ExprKind::Ident, t.pos);
        }
        return template_ident(true);
    }

    ExprPtr make(ExprKind k, SourcePos p) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->pos = p;
        return e;
    }

    // Sets a node's height from its children, so it must run after they are attached. DepthGuard
    // can't replace it: `a + b + c` is built by a loop at constant recursion depth, yet each
    // operator puts the earlier tree one level lower. If a leaf has depth n, `a + b` has n + 1 and
    // the whole has n + 2. Long chains of '.' and '[ ]' grow the same way.
    void set_depth(Expr& e) {
        for (auto& c : e.args)
            if (c) e.depth = std::max(e.depth, c->depth + 1);
        for (auto& c : e.targs)
            if (c) e.depth = std::max(e.depth, c->depth + 1);
        if (e.depth > kMaxDepth) error(e.pos, "expression nesting too deep");
    }

    // An identifier, with a template list when it names a type generator (or always in type position).
    ExprPtr template_ident(bool type_position) {
        // Callers have already checked that the current token is an identifier, so it is taken
        // below without a test.
        DepthGuard g(*this, peek().pos);
        auto e = make(ExprKind::Ident, peek().pos);
        e->name = next().text;
        if (is("<") && (type_position || kTemplateGenerators.count(e->name))) {
            next();
            // The test for '>' allows a trailing comma. When the list ends in a glued token such
            // as '>>', the missing comma ends the loop instead.
            while (!is(">") && !at_end()) {
                e->targs.push_back(template_arg());
                if (!accept(",")) break;
            }
            expect_template_close();
        }
        set_depth(*e);
        return e;
    }

    // Arguments may be types or values, as in `array<f32, N + 1>`, and both are read as
    // expressions. Parentheses start again at the lowest level, so `array<f32, (8 >> 1)>` can
    // still hold a shift.
    ExprPtr template_arg() {
        // Relational and shift operators would be read as the end of the list.
        return binary(kAdditiveLevel);
    }

    // --- expressions --------------------------------------------------------------------
    static constexpr int kAdditiveLevel = 9;

    // A higher number binds tighter. The -1 lies below every minimum that binary() is called with,
    // so a token that isn't a binary operator ends the expression. That includes '=' and '+=',
    // which are left for simple_statement().
    static int precedence(const Token& t) {
        if (t.kind != TokenKind::Punct) return -1;
        std::string_view s = t.text;
        if (s == "||") return 1;
        if (s == "&&") return 2;
        if (s == "|") return 3;
        if (s == "^") return 4;
        if (s == "&") return 5;
        if (s == "==" || s == "!=") return 6;
        if (s == "<" || s == ">" || s == "<=" || s == ">=") return 7;
        if (s == "<<" || s == ">>") return 8;
        if (s == "+" || s == "-") return 9;
        if (s == "*" || s == "/" || s == "%") return 10;
        return -1;
    }

public:
    ExprPtr expression() { return binary(1); }

private:
    // Precedence climbing: takes operators of at least min_prec and parses each right side one
    // level higher, which makes equal operators group to the left. In `a - b - c` the right side
    // of the first '-' is read with minimum 10, stops at the second '-' (9), and the result is (a
    // - b) - c. In `a + b * c` the '*' (10) passes that minimum and stays with b.
    ExprPtr binary(int min_prec) {
        DepthGuard g(*this, peek().pos);
        auto lhs = unary();
        while (!diags_.failed()) {
            int p = precedence(peek());
            if (p < min_prec) break;
            Token op = next();
            auto rhs = binary(p + 1);
            auto e = make(ExprKind::Binary, op.pos);
            e->name = op.text;
            e->args.reserve(2);
            e->args.push_back(std::move(lhs));
            e->args.push_back(std::move(rhs));
            set_depth(*e);
            lhs = std::move(e);
        }
        return lhs;
    }

    // Prefix operators nest to the right, and postfix forms bind tighter: `-a.b[0]` negates the
    // element, and `!!x` gives two Unary nodes.
    ExprPtr unary() {
        DepthGuard g(*this, peek().pos);
        const Token& t = peek();
        if (t.kind == TokenKind::Punct && (t.text == "-" || t.text == "!" || t.text == "~" || t.text == "*" || t.text == "&")) {
            auto e = make(ExprKind::Unary, t.pos);
            e->name = next().text;
            e->args.push_back(unary());
            set_depth(*e);
            return e;
        }
        return postfix(primary());
    }

    // Wraps the expression once per suffix, so `a.b[1]` is an Index whose first argument is the
    // Member node and whose second is the literal 1. The loop adds no recursion for a long chain;
    // set_depth() limits it.
    ExprPtr postfix(ExprPtr e) {
        while (!diags_.failed()) {
            if (is("[")) {
                next();
                // The position is read from the base expression here, before `e` is moved into the
                // new node.
                auto x = make(ExprKind::Index, e->pos);
                x->args.reserve(2);
                x->args.push_back(std::move(e));
                x->args.push_back(expression());
                expect("]");
                set_depth(*x);
                e = std::move(x);
            } else if (is(".")) {
                auto x = make(ExprKind::Member, next().pos);
                const Token& t = peek();
                if (t.kind != TokenKind::Ident) {
                    error(t.pos, fmt::format("expected a member name, found {}", describe(t)));
                    return e;
                }
                x->pos = t.pos;
                x->name = next().text;
                x->args.push_back(std::move(e));
                set_depth(*x);
                e = std::move(x);
            } else {
                break;
            }
        }
        return e;
    }

    ExprPtr primary() {
        const Token& t = peek();
        if (t.kind == TokenKind::Int || t.kind == TokenKind::Float) {
            auto e = make(ExprKind::Literal, t.pos);
            e->name = next().text;
            return e;
        }
        if (t.kind == TokenKind::Ident) {
            // Must come before the reserved-word test, because both words are in that set too.
            if (t.text == "true" || t.text == "false") {
                auto e = make(ExprKind::Literal, t.pos);
                e->name = next().text;
                return e;
            }
            if (kReservedWords.count(t.text)) {
                error(t.pos, fmt::format("expected an expression, found {}", describe(t)));
                return make(ExprKind::Literal, t.pos);
            }
            auto id = template_ident(false);
            if (is("(")) {
                // The callee is not kept as a child; its name and template arguments move into the
                // call. `vec3<f32>(1, 2, 3)` becomes a Call named vec3 with one template argument
                // and three arguments, so constructors and function calls have the same shape
                // here.
                auto call = make(ExprKind::Call, id->pos);
                call->name = id->name;
                call->targs = std::move(id->targs);
                next();
                while (!is(")") && !at_end()) {
                    call->args.push_back(expression());
                    if (!accept(",")) break;
                }
                expect(")");
                set_depth(*call);
                return call;
            }
            return id;
        }
        if (is("(")) {
            // Parentheses keep a node of their own in the tree instead of dissolving into the
            // inner expression.
            auto e = make(ExprKind::Paren, next().pos);
            e->args.push_back(expression());
            expect(")");
            set_depth(*e);
            return e;
        }
        error(t.pos, fmt::format("expected an expression, found {}", describe(t)));
        return make(ExprKind::Literal, t.pos);
    }

    // --- statements ---------------------------------------------------------------------
    StmtPtr make_stmt(StmtKind k, SourcePos p) {
        auto s = std::make_unique<Stmt>();
        s->kind = k;
        s->pos = p;
        return s;
    }

    StmtPtr block() {
        DepthGuard g(*this, peek().pos);
        auto b = make_stmt(StmtKind::Block, peek().pos);
        if (!expect("{")) return b;
        while (!is("}") && !at_end()) b->body.push_back(statement());
        expect("}");
        return b;
    }

    StmtPtr statement() {
        // Attributes in front of a statement are parsed, so that they are accepted, and then
        // discarded.
        attributes();
        const Token& t = peek();
        // Copied before any token is consumed, so that the statement is placed at its first token.
        SourcePos p = t.pos;
        if (is(";")) {
            next();
            return make_stmt(StmtKind::Empty, p);
        }
        if (is("{")) return block();
        if (is("if")) return if_stmt();
        if (is("switch")) return switch_stmt();
        if (is("loop")) return loop_stmt();
        if (is("for")) return for_stmt();
        if (is("while")) {
            next();
            auto s = make_stmt(StmtKind::While, p);
            s->a = expression();
            s->then = block();
            return s;
        }
        if (is("break")) {
            next();
            if (accept("if")) {
                auto s = make_stmt(StmtKind::BreakIf, p);
                s->a = expression();
                expect(";");
                return s;
            }
            expect(";");
            return make_stmt(StmtKind::Break, p);
        }
        if (is("continue")) {
            next();
            expect(";");
            return make_stmt(StmtKind::Continue, p);
        }
        if (is("discard")) {
            next();
            expect(";");
            return make_stmt(StmtKind::Discard, p);
        }
        if (is("return")) {
            next();
            auto s = make_stmt(StmtKind::Return, p);
            // A return without a value leaves `a` null.
            if (!is(";")) s->a = expression();
            expect(";");
            return s;
        }
        if (is("const_assert")) {
            next();
            auto s = make_stmt(StmtKind::ConstAssert, p);
            s->a = expression();
            expect(";");
            return s;
        }
        // The ';' is consumed here and not in simple_statement(), because the update part of a
        // for-header ends in ')' instead.
        auto s = simple_statement();
        expect(";");
        return s;
    }

    // Declarations, assignments, increments and calls: the forms allowed in a for-header too.
    StmtPtr simple_statement() {
        SourcePos p = peek().pos;
        if (is("var")) {
            auto s = make_stmt(StmtKind::Decl, p);
            s->decl = var_decl();
            return s;
        }
        if (is("let") || is("const")) {
            auto s = make_stmt(StmtKind::Decl, p);
            s->decl = value_decl();
            return s;
        }
        if (is("_")) {
            next();
            auto s = make_stmt(StmtKind::Phony, p);
            expect("=");
            s->a = expression();
            return s;
        }
        // The left side is read with unary() and not expression(), which covers targets such as
        // `*p`, `a[i]` and `v.x` but stops before a binary operator. `a + b = c` therefore fails
        // at the '+'.
        auto lhs = unary();
        if (lhs->kind == ExprKind::Call && !is("=") && !is("++") && !is("--")) {
            auto s = make_stmt(StmtKind::Call, p);
            s->a = std::move(lhs);
            return s;
        }
        const Token& t = peek();
        if (is("++") || is("--")) {
            // Increments and assignments are placed at their operator, unlike calls and
            // declarations, which are placed at their first token.
            auto s = make_stmt(t.text == "++" ? StmtKind::Increment : StmtKind::Decrement, t.pos);
            next();
            s->a = std::move(lhs);
            return s;
        }
        if (is("=")) {
            auto s = make_stmt(StmtKind::Assign, t.pos);
            next();
            s->a = std::move(lhs);
            s->b = expression();
            return s;
        }
        // Every operator of two or more characters that ends in '=' counts as a compound
        // assignment, except the four comparisons. The final '=' is then dropped, so '+=' is
        // stored as "+" and '>>=' as ">>".
        if (t.kind == TokenKind::Punct && t.text.size() >= 2 && t.text.back() == '=' && t.text != "==" &&
            t.text != "!=" && t.text != "<=" && t.text != ">=") {
            auto s = make_stmt(StmtKind::CompoundAssign, t.pos);
            s->op = next().text;
            s->op.pop_back();
            s->a = std::move(lhs);
            s->b = expression();
            return s;
        }
        error(t.pos, fmt::format("expected an assignment or a call, found {}", describe(t)));
        return make_stmt(StmtKind::Empty, p);
    }

    StmtPtr if_stmt() {
        // An else-if chain recurses through this method and not through nested blocks, so it needs
        // its own guard: each further `else if` costs one level.
        DepthGuard g(*this, peek().pos);
        auto s = make_stmt(StmtKind::If, next().pos);
        s->a = expression();
        s->then = block();
        if (accept("else")) {
            if (is("if")) s->otherwise = if_stmt();
            else s->otherwise = block();
        }
        return s;
    }

    StmtPtr switch_stmt() {
        auto s = make_stmt(StmtKind::Switch, next().pos);
        s->a = expression();
        attributes();
        expect("{");
        while (!is("}") && !at_end()) {
            SwitchCase c;
            c.pos = peek().pos;
            // `default` may stand alone or among the selectors, as in `case 1, default`. Both set
            // the same flag, and the other selectors are kept.
            if (accept("default")) {
                c.is_default = true;
            } else if (accept("case")) {
                // Stopping at '{' as well as ':' allows a trailing comma even when the colon,
                // which is optional, is left out.
                while (!is(":") && !is("{") && !at_end()) {
                    if (accept("default")) c.is_default = true;
                    else c.selectors.push_back(expression());
                    if (!accept(",")) break;
                }
            } else {
                error(peek().pos, fmt::format("expected 'case' or 'default', found {}", describe(peek())));
                break;
            }
            accept(":");
            attributes();
            c.body = block();
            s->cases.push_back(std::move(c));
        }
        expect("}");
        return s;
    }

    StmtPtr loop_stmt() {
        auto s = make_stmt(StmtKind::Loop, next().pos);
        attributes();
        DepthGuard g(*this, peek().pos);
        // The body is built by hand instead of through block(), because `continuing` has to be
        // recognized between the statements. It ends the loop body: after its block only the
        // closing '}' is accepted.
        auto body = make_stmt(StmtKind::Block, peek().pos);
        expect("{");
        while (!is("}") && !at_end()) {
            if (is("continuing")) {
                next();
                attributes();
                s->continuing = block();
                break;
            }
            body->body.push_back(statement());
        }
        expect("}");
        s->then = std::move(body);
        return s;
    }

    StmtPtr for_stmt() {
        auto s = make_stmt(StmtKind::For, next().pos);
        expect("(");
        // Each part of the header may be missing and then stays null, so `for (;;) {}` has no
        // init, condition or update.
        if (!is(";")) s->init = simple_statement();
        expect(";");
        if (!is(";")) s->a = expression();
        expect(";");
        if (!is(")")) s->update = simple_statement();
        expect(")");
        s->then = block();
        return s;
    }

    // Changed in place by expect_template_close(), but never grown or shrunk, since methods hold
    // references to its elements across calls.
    std::vector<Token> toks_;
    // Always a valid index; it stops at the last token.
    size_t pos_ = 0;
    int depth_ = 0;
    Program& m_;
    Diagnostics& diags_;
};

}  // namespace

// Callers must check `diags` before using `module`. If tokenizing fails, or `diags` already holds
// an error, the module is left untouched; after a parse error it may hold the earlier declarations
// and an incomplete last one.
void parse_module(std::string_view source, Program& module, Diagnostics& diags) {
    auto toks = tokenize(source, diags);
    if (diags.failed()) return;
    Parser p(std::move(toks), module, diags);
    p.module();
}

}  // namespace kestrum::wgsl
