/*
 * Builds the text of GLSL main() around a shader entry point that is itself written as an ordinary
 * function. entry_wrapper turns each parameter into an argument string through input_value, puts
 * the variable initialisation in front of the call and sends the result through output_value.
 * Those two also declare the location variables in globals_text_ and record them in the EntryPoint
 * for reflection. The wrapper is called after run has written the module's globals and functions,
 * and it reads state that must be complete by then, such as uniform_copies_ and private_inits_.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

// A value without a built-in name must carry a location, since *loc is read unchecked. After an
// error the text "0" stands in as the argument so that writing can go on.
std::string Emitter::input_value(const Type* t, const std::string& builtin, std::optional<uint32_t> loc, bool flat,
                        const std::string& name, EntryPoint& ep) {
    if (!builtin.empty()) {
        const char* v = builtin_input(builtin);
        if (!v) {
            error(entry_.pos, fmt::format("built-in '{}' is not an input", builtin));
            return "0";
        }
        return v;
    }
    std::string var = fmt::format("kx_in_{}", *loc);
    bool is_int = is_integer_scalar(scalar_of(t));
    // GLSL rejects an integer fragment input that is not flat, so integers get the qualifier even
    // when the shader did not ask for it. output_value does the same on the other side of the
    // interface for stage 1.
    if (entry_.stage == 2 && (is_int || flat)) globals_text_ += "flat ";
    globals_text_ += fmt::format("layout(location = {}) in {} {};\n", *loc, type(t), var);
    ep.inputs.push_back(reflect_stage_variable(name, *loc, t));
    return var;
}

void Emitter::output_value(const Type* t, const std::string& builtin, std::optional<uint32_t> loc, bool flat,
                  const std::string& name, const std::string& value, EntryPoint& ep) {
    if (!builtin.empty()) {
        if (builtin == "position") {
            main_body_ += fmt::format("    gl_Position = {};\n", value);
            // WebGPU clip space has y up; Vulkan's has y down.
            main_body_ += "    gl_Position.y = -gl_Position.y;\n";
        } else if (builtin == "frag_depth") {
            main_body_ += fmt::format("    gl_FragDepth = {};\n", value);
        } else if (builtin == "sample_mask") {
            main_body_ += fmt::format("    gl_SampleMask[0] = int({});\n", value);
        } else {
            error(entry_.pos, fmt::format("built-in '{}' is not an output", builtin));
        }
        return;
    }
    std::string var = fmt::format("kx_out_{}", *loc);
    bool is_int = is_integer_scalar(scalar_of(t));
    if (entry_.stage == 1 && (is_int || flat)) globals_text_ += "flat ";
    globals_text_ += fmt::format("layout(location = {}) out {} {};\n", *loc, type(t), var);
    main_body_ += fmt::format("    {} = {};\n", var, value);
    ep.outputs.push_back(reflect_stage_variable(name, *loc, t));
}

void Emitter::entry_wrapper(EntryPoint& ep) {
    std::string args;
    for (auto& p : entry_.params) {
        std::string v;
        if (p->type->kind == TypeKind::Struct) {
            std::vector<std::string> parts;
            for (auto& m : p->type->members) parts.push_back(input_value(m.type, m.builtin, m.location, m.flat, m.name, ep));
            type(p->type);
            v = struct_ctor(p->type, parts);
        } else {
            v = input_value(p->type, p->builtin, p->location, p->flat, p->name, ep);
        }
        args += (args.empty() ? "" : ", ") + v;
    }
    std::string init = derived_inits_ + uniform_copies_;
    if (!workgroup_vars_.empty()) {
        std::string wg_total = "(gl_WorkGroupSize.x * gl_WorkGroupSize.y * gl_WorkGroupSize.z)";
        std::string body;
        // Statements written through line() land in the local body while out_ points at it; the
        // pointer is cleared again before body goes out of scope.
        out_ = &body;
        indent_ = 1;
        for (Decl* g : workgroup_vars_) {
            if (g->type->kind == TypeKind::Array) {
                zero_array_loop(g->glsl_name, g->type, "gl_LocalInvocationIndex", wg_total);
            } else {
                // Workgroup memory is one copy shared by the whole group, so a single invocation
                // clears a non-array variable.
                line("if (gl_LocalInvocationIndex == 0u) {");
                line(fmt::format("    {} = {};", g->glsl_name, zero(g->type)));
                line("}");
            }
        }
        // Every invocation waits here until the clearing is finished; without it one could enter
        // the shader's function and read a variable that is not yet zeroed.
        line("barrier();");
        out_ = nullptr;
        init += body;
    }
    for (Decl* g : private_inits_) {
        if (g->init) init += fmt::format("    {} = {};\n", g->glsl_name, ex(g->init.get()));
        else init += fmt::format("    {} = {};\n", g->glsl_name, zero(g->type));
    }
    std::string call = fmt::format("{}({})", entry_.glsl_name, args);
    const Type* rt = entry_.type;
    if (!rt || rt->kind == TypeKind::Void) {
        main_body_ = "    " + call + ";\n";
    } else if (rt->kind == TypeKind::Struct) {
        // This assignment replaces main_body_, so it must come before the output_value calls,
        // which append to it.
        main_body_ = fmt::format("    {} kx_result = {};\n", type(rt), call);
        for (auto& m : rt->members)
            output_value(m.type, m.builtin, m.location, m.flat, m.name, "kx_result." + glsl_identifier(m.name), ep);
    } else {
        main_body_ = fmt::format("    {} kx_result = {};\n", type(rt), call);
        output_value(rt, entry_.builtin, entry_.location, entry_.flat, "", "kx_result", ep);
    }
    main_text_ = "void main() {\n" + init + main_body_ + "}\n";
}

}  // namespace kestrum::wgsl
