#pragma once
// The GUI's shared look.
struct ImGuiContext;

namespace kestrum {

// Installs the program's fonts on the context: DejaVu Sans (standing in for Segoe UI and
// Segoe UI Symbol) ahead of the toolkit's own font, which stays as the fall-back when the
// font files are missing. Calling it again on the same context changes nothing.
void setup_fonts(ImGuiContext* context);

}  // namespace kestrum
