#pragma once
// One running Tarnholm per user: the first start owns a lock and a local socket; a later start
// hands its arguments and working directory over the socket and ends.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

namespace tarnholm::host {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // key: the application identifier; the user is added here.
  explicit SingleInstance(const QString& identifier, QObject* parent = nullptr);

  enum class Role { Primary, Forwarded };
  // Becomes the primary instance, or forwards to the running one. Throws on failure.
  Role claim(const QStringList& arguments, const QString& working_dir);

  std::function<void(const QStringList& args, const QString& cwd)> on_second_start;

 private:
  bool forward(const QStringList& arguments, const QString& working_dir, int timeout_ms);
  void accept();

  QString name_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace tarnholm::host
