/*
 * Holds WGSL types and answers questions about them. TypeTable keeps one object per distinct type,
 * so types other than structs can be compared by pointer; the builders fill a Type and hand it to
 * intern, while new_struct bypasses that. The free functions walk a type through elem and members
 * to give its spelling, its category or its memory layout. Struct layout reads the align, offset
 * and size stored on the members, which must be filled in first.
 */
#include "wgsl/ast.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrum::wgsl {

namespace {

// Uses division, so align need not be a power of two; 12 with align 16 gives 16. An align of 0
// returns v instead of dividing by zero.
uint64_t round_up(uint64_t align, uint64_t v) { return align == 0 ? v : (v + align - 1) / align * align; }

// dim is a code, not a number of axes: 3 means 2d_array and 6 means 3d.
const char* texture_dim_suffix(int dim) {
    switch (dim) {
        case 1: return "1d";
        case 2: return "2d";
        case 3: return "2d_array";
        case 4: return "cube";
        case 5: return "cube_array";
        case 6: return "3d";
        default: return "?";
    }
}

const char* access_name(Access a) {
    switch (a) {
        case Access::Read: return "read";
        case Access::Write: return "write";
        case Access::ReadWrite: return "read_write";
        default: return "";
    }
}

const char* space_name(AddressSpace s) {
    switch (s) {
        case AddressSpace::Function: return "function";
        case AddressSpace::Private: return "private";
        case AddressSpace::Workgroup: return "workgroup";
        case AddressSpace::Uniform: return "uniform";
        case AddressSpace::Storage: return "storage";
        case AddressSpace::Handle: return "handle";
        default: return "";
    }
}

}  // namespace

TypeTable::TypeTable() {
    // The order must match the indices in scalar(). These types are not entered in index_, so they
    // have to be fetched through scalar() and sampler(); interning one would yield a second
    // pointer for the same type.
    const TypeKind ks[] = {TypeKind::Void, TypeKind::Bool, TypeKind::AbstractInt, TypeKind::AbstractFloat,
                           TypeKind::I32, TypeKind::U32, TypeKind::F32, TypeKind::F16};
    for (int i = 0; i < 8; ++i) {
        Type t;
        t.kind = ks[i];
        storage_.push_back(t);
        // The table hands out pointers into storage_, so that container must not move its elements
        // when it grows.
        scalars_[i] = &storage_.back();
    }
    Type s;
    s.kind = TypeKind::Sampler;
    storage_.push_back(s);
    samplers_[0] = &storage_.back();
    s.kind = TypeKind::ComparisonSampler;
    storage_.push_back(s);
    samplers_[1] = &storage_.back();
}

const Type* TypeTable::scalar(TypeKind k) const {
    switch (k) {
        case TypeKind::Void: return scalars_[0];
        case TypeKind::Bool: return scalars_[1];
        case TypeKind::AbstractInt: return scalars_[2];
        case TypeKind::AbstractFloat: return scalars_[3];
        case TypeKind::I32: return scalars_[4];
        case TypeKind::U32: return scalars_[5];
        case TypeKind::F32: return scalars_[6];
        case TypeKind::F16: return scalars_[7];
        default: return nullptr;
    }
}

const Type* TypeTable::sampler(bool comparison) const { return samplers_[comparison ? 1 : 0]; }

const Type* TypeTable::intern(Type t) {
    // elem goes in by address, which is enough as long as it is itself a unique pointer from this
    // table. A field that is to tell types apart must be in this key; name and members are not,
    // which is why structs do not come through here.
    std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", static_cast<int>(t.kind),
                                  static_cast<const void*>(t.elem), t.count, t.rows, static_cast<int>(t.space),
                                  static_cast<int>(t.access), static_cast<int>(t.texture_kind), t.dim, t.format,
                                  static_cast<const void*>(t.count_expr));
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    storage_.push_back(std::move(t));
    index_.emplace(key, &storage_.back());
    return &storage_.back();
}

const Type* TypeTable::vec(uint32_t n, const Type* elem) {
    Type t;
    t.kind = TypeKind::Vector;
    t.count = n;
    t.elem = elem;
    return intern(t);
}

const Type* TypeTable::mat(uint32_t cols, uint32_t rows, const Type* elem) {
    Type t;
    t.kind = TypeKind::Matrix;
    t.count = cols;
    t.rows = rows;
    t.elem = elem;
    return intern(t);
}

// A count of 0 stands for a runtime-sized array: type_name then leaves the count out and
// has_runtime_array returns true.
const Type* TypeTable::array(const Type* elem, uint32_t count) {
    Type t;
    t.kind = TypeKind::Array;
    t.count = count;
    t.elem = elem;
    return intern(t);
}

// The default count gives size_of a number to work with. The expression's address keeps arrays
// with equal defaults but different expressions apart, though type_name prints them alike.
const Type* TypeTable::override_array(const Type* elem, const Expr* count_expr, uint32_t default_count) {
    Type t;
    t.kind = TypeKind::Array;
    t.count = default_count;
    t.elem = elem;
    t.count_expr = count_expr;
    return intern(t);
}

const Type* TypeTable::atomic(const Type* elem) {
    Type t;
    t.kind = TypeKind::Atomic;
    t.elem = elem;
    return intern(t);
}

const Type* TypeTable::pointer(AddressSpace space, const Type* elem, Access access) {
    Type t;
    t.kind = TypeKind::Pointer;
    t.space = space;
    t.elem = elem;
    t.access = access;
    return intern(t);
}

// Arguments that a kind does not use still enter the key, so callers must pass the same filler
// each time to get the same type back.
const Type* TypeTable::texture(TextureKind kind, int dim, const Type* sample, const std::string& format,
                               Access access) {
    Type t;
    t.kind = TypeKind::Texture;
    t.texture_kind = kind;
    t.dim = dim;
    t.elem = sample;
    t.format = format;
    t.access = access;
    return intern(t);
}

// Each call makes a new type, even for a name used before. The pointer is not const, so the caller
// can fill in members afterwards.
Type* TypeTable::new_struct(const std::string& name) {
    Type t;
    t.kind = TypeKind::Struct;
    t.name = name;
    storage_.push_back(std::move(t));
    return &storage_.back();
}

bool Program::has_enable(std::string_view extension) const {
    return std::find(enables.begin(), enables.end(), extension) != enables.end();
}

std::string type_name(const Type* t) {
    if (!t) return "?";
    switch (t->kind) {
        case TypeKind::Void: return "void";
        case TypeKind::Bool: return "bool";
        case TypeKind::AbstractInt: return "abstract-int";
        case TypeKind::AbstractFloat: return "abstract-float";
        case TypeKind::I32: return "i32";
        case TypeKind::U32: return "u32";
        case TypeKind::F32: return "f32";
        case TypeKind::F16: return "f16";
        case TypeKind::Vector: return fmt::format("vec{}<{}>", t->count, type_name(t->elem));
        case TypeKind::Matrix: return fmt::format("mat{}x{}<{}>", t->count, t->rows, type_name(t->elem));
        case TypeKind::Array:
            return t->count ? fmt::format("array<{}, {}>", type_name(t->elem), t->count)
                            : fmt::format("array<{}>", type_name(t->elem));
        case TypeKind::Struct: return t->name;
        case TypeKind::Atomic: return fmt::format("atomic<{}>", type_name(t->elem));
        case TypeKind::Pointer:
            // Without an access mode the comma goes too: ptr<function, f32> against ptr<storage,
            // u32, read_write>.
            return fmt::format("ptr<{}, {}{}{}>", space_name(t->space), type_name(t->elem),
                               t->access == Access::None ? "" : ", ", access_name(t->access));
        case TypeKind::Sampler: return "sampler";
        case TypeKind::ComparisonSampler: return "sampler_comparison";
        case TypeKind::Texture:
            switch (t->texture_kind) {
                case TextureKind::Sampled:
                    return fmt::format("texture_{}<{}>", texture_dim_suffix(t->dim), type_name(t->elem));
                case TextureKind::Multisampled:
                    return fmt::format("texture_multisampled_2d<{}>", type_name(t->elem));
                case TextureKind::Depth: return fmt::format("texture_depth_{}", texture_dim_suffix(t->dim));
                case TextureKind::DepthMultisampled: return "texture_depth_multisampled_2d";
                case TextureKind::Storage:
                    return fmt::format("texture_storage_{}<{}, {}>", texture_dim_suffix(t->dim), t->format,
                                       access_name(t->access));
            }
    }
    return "?";
}

bool is_float_scalar(const Type* t) {
    return t && (t->kind == TypeKind::F32 || t->kind == TypeKind::F16 || t->kind == TypeKind::AbstractFloat);
}

bool is_integer_scalar(const Type* t) {
    return t && (t->kind == TypeKind::I32 || t->kind == TypeKind::U32 || t->kind == TypeKind::AbstractInt);
}

const Type* scalar_of(const Type* t) {
    if (!t) return nullptr;
    if (t->kind == TypeKind::Vector || t->kind == TypeKind::Matrix) return t->elem;
    return t->is_scalar() ? t : nullptr;
}

// Looks through vectors, matrices and arrays, so an array of abstract-int vectors counts too.
bool is_abstract(const Type* t) {
    if (!t) return false;
    if (t->kind == TypeKind::AbstractInt || t->kind == TypeKind::AbstractFloat) return true;
    if (t->kind == TypeKind::Vector || t->kind == TypeKind::Matrix || t->kind == TypeKind::Array)
        return is_abstract(t->elem);
    return false;
}

// One unsuitable part rules out the whole: a struct holding a runtime-sized array is refused
// because that array is.
bool is_constructible(const Type* t) {
    if (!t) return false;
    if (t->is_scalar() || t->kind == TypeKind::Vector || t->kind == TypeKind::Matrix) return true;
    if (t->kind == TypeKind::Array) return t->count != 0 && is_constructible(t->elem);
    if (t->kind == TypeKind::Struct) {
        for (auto& m : t->members)
            if (!is_constructible(m.type)) return false;
        return true;
    }
    return false;
}

// bool is left out, and through elem so are vectors and arrays of it. The array count is not
// looked at, so runtime-sized arrays can pass.
bool is_host_shareable(const Type* t) {
    if (!t) return false;
    switch (t->kind) {
        case TypeKind::I32: case TypeKind::U32: case TypeKind::F32: case TypeKind::F16: return true;
        case TypeKind::Vector: case TypeKind::Matrix: case TypeKind::Atomic: case TypeKind::Array:
            return is_host_shareable(t->elem);
        case TypeKind::Struct:
            for (auto& m : t->members)
                if (!is_host_shareable(m.type)) return false;
            return true;
        default: return false;
    }
}

bool has_runtime_array(const Type* t) {
    if (!t) return false;
    if (t->kind == TypeKind::Array) return t->count == 0;
    // WGSL allows a runtime-sized array only as the last member, so the others need no look.
    if (t->kind == TypeKind::Struct && !t->members.empty()) return has_runtime_array(t->members.back().type);
    return false;
}

uint64_t align_of(const Type* t) {
    if (!t) return 1;
    switch (t->kind) {
        case TypeKind::Bool: case TypeKind::I32: case TypeKind::U32: case TypeKind::F32: return 4;
        case TypeKind::F16: return 2;
        case TypeKind::Atomic: return 4;
        case TypeKind::Vector: {
            uint64_t s = size_of(t->elem);
            // A vec3 is aligned like a vec4: vec3<f32> has size 12 but alignment 16.
            return t->count == 2 ? 2 * s : 4 * s;
        }
        case TypeKind::Matrix: return (t->rows == 2 ? 2 : 4) * size_of(t->elem);
        case TypeKind::Array: return align_of(t->elem);
        case TypeKind::Struct: {
            uint64_t a = 1;
            // Takes the alignment stored on the member, not that of its type, so a larger one set
            // there carries over to the struct.
            for (auto& m : t->members) a = std::max(a, m.align);
            return a;
        }
        default: return 4;
    }
}

// t is the array, not its element, and must not be null. For vec3<f32> elements the stride is 12
// rounded up to 16.
uint64_t array_stride(const Type* t) { return round_up(align_of(t->elem), size_of(t->elem)); }

uint64_t size_of(const Type* t) {
    if (!t) return 0;
    switch (t->kind) {
        case TypeKind::Bool: case TypeKind::I32: case TypeKind::U32: case TypeKind::F32: return 4;
        case TypeKind::F16: return 2;
        case TypeKind::Atomic: return 4;
        case TypeKind::Vector: return t->count * size_of(t->elem);
        case TypeKind::Matrix: {
            uint64_t col_align = (t->rows == 2 ? 2 : 4) * size_of(t->elem);
            // Each column takes a padded slot: mat3x3<f32> has 12-byte columns rounded up to 16,
            // so 48 bytes.
            return t->count * round_up(col_align, t->rows * size_of(t->elem));
        }
        // A runtime-sized array is counted as one element.
        case TypeKind::Array: return (t->count ? t->count : 1) * array_stride(t);
        case TypeKind::Struct: {
            if (t->members.empty()) return 0;
            auto& last = t->members.back();
            // Relies on the last member ending furthest. Two vec3<f32> at offsets 0 and 16 end at
            // 28, rounded up to 32.
            return round_up(align_of(t), last.offset + last.size);
        }
        default: return 0;
    }
}

}  // namespace kestrum::wgsl
