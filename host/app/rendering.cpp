#include "rendering.hpp"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QStringList>

namespace tarnholm::host {
namespace {

bool gpu_switched_off(const QStringList& arguments) {
  QStringList flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(' ', Qt::SkipEmptyParts);
  flags += arguments;
  for (const QString& flag : flags) {
    if (flag == "--disable-gpu" || flag == "--disable-gpu-compositing") return true;
  }
  return qEnvironmentVariable("QT_QUICK_BACKEND") == "software" ||
         qEnvironmentVariable("QSG_RHI_BACKEND") == "software";
}

bool opengl_is_software() {
  QOpenGLContext context;
  if (!context.create()) return true;
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!context.makeCurrent(&surface)) return true;
  const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  QString renderer = QString::fromLatin1(text ? text : "").toLower();
  context.doneCurrent();
  for (const char* cpu : {"llvmpipe", "softpipe", "swiftshader", "software rasterizer"}) {
    if (renderer.contains(QLatin1String(cpu))) return true;
  }
  return renderer.isEmpty();
}

void use_software_scene_graph() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

}  // namespace

void prepare_rendering(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (!gpu_switched_off(arguments)) return;
  // Nothing will draw through OpenGL, so the application does not open the context it would
  // otherwise share with the engine: on a machine without a GPU that context alone loads a
  // software rasterizer (LLVM, some 30 MiB) and compiles shaders at start-up.
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
  use_software_scene_graph();
}

bool renders_in_software() {
  static const bool software = gpu_switched_off(QCoreApplication::arguments()) || opengl_is_software();
  return software;
}

void choose_window_rendering() {
  // The engine's frames arrive as CPU bitmaps then; composing them through OpenGL would only add
  // a software GL context (threads, buffers, shader compiles) to the start and to every frame.
  // With the software scene graph the engine also keeps its GPU process off.
  if (renders_in_software()) use_software_scene_graph();
}

}  // namespace tarnholm::host
