#include "rendering.hpp"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QStringList>

namespace tarnholm::host {
namespace {

bool gpu_switched_off() {
  QStringList flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(' ', Qt::SkipEmptyParts);
  flags += QCoreApplication::arguments();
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

}  // namespace

bool renders_in_software() {
  static const bool software = gpu_switched_off() || opengl_is_software();
  return software;
}

}  // namespace tarnholm::host
