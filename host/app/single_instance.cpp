#include "single_instance.hpp"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <stdexcept>

#include <unistd.h>

namespace tarnholm::host {
namespace {

QString runtime_dir() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir;
}

}  // namespace

SingleInstance::SingleInstance(const QString& identifier, QObject* parent) : QObject(parent) {
  name_ = runtime_dir() + "/" + identifier + "-" + QString::number(::getuid());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::Role SingleInstance::claim(const QStringList& arguments, const QString& working_dir) {
  // The lock decides who is first; the socket only carries the hand-over. A stale lock of a
  // crashed instance is taken over by QLockFile.
  lock_ = std::make_unique<QLockFile>(name_ + ".lock");
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) {
    QLocalServer::removeServer(name_);
    if (!server_.listen(name_)) {
      throw std::runtime_error("single-instance socket: " + server_.errorString().toStdString());
    }
    return Role::Primary;
  }
  // The running instance may still be starting; give it a few seconds to listen.
  if (forward(arguments, working_dir, 5000)) return Role::Forwarded;
  throw std::runtime_error("another Tarnholm is starting or not answering");
}

bool SingleInstance::forward(const QStringList& arguments, const QString& working_dir, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeout_ms) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (socket.waitForConnected(500)) {
      QByteArray message;
      QDataStream out(&message, QIODevice::WriteOnly);
      out << arguments << working_dir;
      socket.write(message);
      if (socket.waitForBytesWritten(2000)) {
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
        return true;
      }
    }
    QThread::msleep(100);
  }
  return false;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // A hand-over is a few hundred bytes; anything much larger is not ours.
      if (socket->bytesAvailable() > 1 << 20) {
        socket->abort();
        return;
      }
      QDataStream in(socket->peek(socket->bytesAvailable()));
      QStringList args;
      QString cwd;
      in.startTransaction();
      in >> args >> cwd;
      if (!in.commitTransaction()) return;  // wait for the rest
      socket->readAll();
      if (on_second_start) on_second_start(args, cwd);
    });
  }
}

}  // namespace tarnholm::host
