#pragma once
// How the web engine will draw: on a GPU, or on the CPU. Drawn on the CPU, every animation frame
// costs a full software composite, so the page is told to keep its decorations still.

namespace tarnholm::host {

// True when the engine's GPU use is switched off by its flags (QTWEBENGINE_CHROMIUM_FLAGS or the
// command line), when Qt Quick draws in software, or when the only OpenGL is itself a CPU
// rasterizer (llvmpipe, softpipe, SwiftShader). Needs the QGuiApplication; asks OpenGL once.
bool renders_in_software();

// Before the QApplication: when the engine's GPU use is switched off by its flags, the application
// draws without OpenGL at all (no GL context, software scene graph).
void prepare_rendering(int argc, char* argv[]);

// Picks how the windows compose the engine's frames (the software scene graph when the engine
// draws on the CPU); after the QApplication, before the first web view or profile exists.
void choose_window_rendering();

}  // namespace tarnholm::host
