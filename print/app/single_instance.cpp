// One talvik at a time: an earlier run of the same user is asked to close its windows.
#include "print/app/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "platform/system/folders.h"

namespace talvik {

namespace {

// The request line is this word followed by the titles, each after a tab, and a newline; the
// listener drops a connection whose first field differs.
constexpr char kRequest[] = "close-windows";
constexpr char kReply[] = "closed\n";

}  // namespace

// Empty when no runtime folder is known; then asking and listening both return false at once.
std::string SingleInstance::defaultSocketPath() {
  std::string dir = platform::system::runtimeDirectory();
  return dir.empty() ? std::string() : dir + "/talvik.sock";
}

SingleInstance::SingleInstance(std::string socketPath)
    : path_(socketPath.empty() ? defaultSocketPath() : std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

// Connecting may take up to 500 ms, writing and each read up to timeoutMs; true only when the
// reply is exactly kReply, newline included.
bool SingleInstance::askEarlierInstanceToClose(const std::vector<std::string>& titles, int timeoutMs) {
  if (path_.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path_));
  if (!socket.waitForConnected(500)) return false;
  QByteArray request(kRequest);
  for (const auto& t : titles) request += '\t' + QByteArray::fromStdString(t);
  request += '\n';
  socket.write(request);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  QByteArray reply;
  while (!reply.contains('\n') && socket.waitForReadyRead(timeoutMs)) reply += socket.readAll();
  return reply == kReply;
}

bool SingleInstance::listen(CloseHandler handler) {
  if (path_.empty()) return false;
  handler_ = std::move(handler);
  if (!server_) {
    // Parented to this object, so Qt deletes it with it; a later call to listen reuses it and only
    // replaces the handler.
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* s = server_->nextPendingConnection()) {
        QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
          // readyRead can fire before a whole line has arrived; the request is handled once a line
          // can be read.
          if (!s->canReadLine()) return;
          QList<QByteArray> parts = s->readLine().trimmed().split('\t');
          if (parts.isEmpty() || parts.front() != kRequest) {
            s->disconnectFromServer();
            return;
          }
          std::vector<std::string> titles;
          for (qsizetype i = 1; i < parts.size(); ++i) titles.push_back(parts[i].toStdString());
          if (handler_) handler_(titles);
          s->write(kReply);
          s->flush();
          s->disconnectFromServer();
        });
      }
    });
  }
  // A socket left by a run that ended without closing it is stale: the earlier instance was asked first.
  QLocalServer::removeServer(QString::fromStdString(path_));
  // False when the server cannot listen on the path; the handler stays set either way.
  return server_->listen(QString::fromStdString(path_));
}

}  // namespace talvik
