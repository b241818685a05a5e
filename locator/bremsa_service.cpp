// The D-Bus objects of the two links: their methods, one call at a time, from the session's own user.
#include "locator/bremsa_service.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <algorithm>
#include <cstdio>

#include "platform/crypto/aes_hex.h"

namespace bremsa {

namespace {

std::string utf8(const QString& s) {
  return s.toStdString();
}

}  // namespace

ServiceObject::ServiceObject(BremsaService& service) : QObject(nullptr), service_(service) {}

ServiceObject::Busy::Busy(BremsaService& service) : service_(service) {
  service_.markBusy();
}

ServiceObject::Busy::~Busy() {
  service_.markBusy();
}

bool ServiceObject::admitCaller() {
  if (!calledFromDBus()) return true;
  QDBusConnectionInterface* bus = connection().interface();
  const QDBusReply<uint> uid = bus ? bus->serviceUid(message().service()) : QDBusReply<uint>();
  if (uid.isValid() && uid.value() == ::geteuid()) return true;
  sendErrorReply(QDBusError::AccessDenied, QStringLiteral("bremsa serves only its own user"));
  return false;
}

D2DLinkObject::D2DLinkObject(BremsaService& service)
    : ServiceObject(service),
      link_(service.settings(), service.browser(), [&service](const std::string& t) { service.log(t); }) {}

short D2DLinkObject::AuthUser(const QString& ServerName, const QString& UserID, const QString& Pwd,
                              const QString& ProductID, const QString& ProdVer) {
  const Busy busy(service_);
  if (!admitCaller()) return 0;
  return link_.AuthUser(utf8(ServerName), utf8(UserID), utf8(Pwd), utf8(ProductID), utf8(ProdVer));
}

short D2DLinkObject::Locator(const QString& ServerName, const QString& UserID, const QString& Pwd,
                             short OEMID, const QString& ProductID, const QString& ProdVer,
                             const QString& Params) {
  const Busy busy(service_);
  if (!admitCaller()) return 0;
  link_.setCaller(calledFromDBus() ? utf8(message().service()) : std::string());
  return link_.Locator(utf8(ServerName), utf8(UserID), utf8(Pwd), OEMID, utf8(ProductID), utf8(ProdVer),
                       utf8(Params));
}

short D2DLinkObject::Locator(const QString& ServerName, const QString& UserID, const QString& Pwd,
                             short OEMID, const QString& ProductID, const QString& ProdVer) {
  return Locator(ServerName, UserID, Pwd, OEMID, ProductID, ProdVer, QString());
}

QString D2DLinkObject::GetVersion() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  try {
    return QString::fromStdString(link_.GetVersion());
  } catch (const std::exception& e) {
    sendErrorReply(QDBusError::Failed, QString::fromStdString(e.what()));
    return {};
  }
}

QString D2DLinkObject::GetPath() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  try {
    return QString::fromStdString(link_.GetPath());
  } catch (const std::exception& e) {
    sendErrorReply(QDBusError::Failed, QString::fromStdString(e.what()));
    return {};
  }
}

QString D2DLinkObject::IsSUCCEEDED() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  return QString::fromStdString(link_.IsSUCCEEDED());
}

ParloObject::ParloObject(BremsaService& service) : ServiceObject(service) {}

ParloObject::~ParloObject() = default;

cParlo* ParloObject::state(bool create) {
  // A direct call (not over the bus) has the empty name.
  const QString caller = calledFromDBus() ? message().service() : QString();
  if (auto it = states_.find(caller); it != states_.end()) return it->second.get();
  if (!create) return nullptr;
  if (!caller.isEmpty()) {
    if (!watcher_) {
      watcher_ = new QDBusServiceWatcher(this);
      watcher_->setConnection(connection());
      watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
      connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &ParloObject::callerLeft);
    }
    watcher_->addWatchedService(caller);
  }
  auto parlo = std::make_unique<cParlo>(service_.settings(), service_.browser(),
                                        [this](const std::string& t) { service_.log(t); });
  parlo->setCaller(utf8(caller));
  cParlo* raw = parlo.get();
  states_.emplace(caller, std::move(parlo));
  // It may have left before the watch was in place.
  if (!caller.isEmpty()) {
    QDBusConnectionInterface* bus = connection().interface();
    if (bus && !bus->isServiceRegistered(caller).value()) {
      QMetaObject::invokeMethod(this, "callerLeft", Qt::QueuedConnection, Q_ARG(QString, caller));
    }
  }
  return raw;
}

void ParloObject::callerLeft(const QString& caller) {
  if (watcher_) watcher_->removeWatchedService(caller);
  if (states_.erase(caller) > 0) {
    service_.log("a Parlo caller left the bus; its link is dropped (" + std::to_string(states_.size()) +
                 " callers remain)");
  }
}

short ParloObject::ParloLocator(const QString& ServerName, const QString& UserID, const QString& Pwd,
                                const QString& PartsList) {
  const Busy busy(service_);
  if (!admitCaller()) return 0;
  std::string pwd = utf8(Pwd);
  const platform::crypto::WipeOnExit wipePwd(pwd);
  return state(true)->ParloLocator(utf8(ServerName), utf8(UserID), pwd, utf8(PartsList));
}

QString ParloObject::GetParloURL() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  const cParlo* parlo = state(false);
  return parlo ? QString::fromStdString(parlo->GetParloURL()) : QString();
}

QString ParloObject::GetPartsNotSent() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  const cParlo* parlo = state(false);
  return parlo ? QString::fromStdString(parlo->GetPartsNotSent()) : QString();
}

QString ParloObject::GetErrorDesc() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  const cParlo* parlo = state(false);
  return parlo ? QString::fromStdString(parlo->GetErrorDesc()) : QString();
}

QString ParloObject::GetVersion() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  return QString::fromStdString(bremsaVersion());
}

QString ParloObject::GetPath() {
  const Busy busy(service_);
  if (!admitCaller()) return {};
  try {
    return QString::fromStdString(programFolder());
  } catch (const std::exception& e) {
    sendErrorReply(QDBusError::Failed, QString::fromStdString(e.what()));
    return {};
  }
}

int ParloObject::OpenParloURL() {
  const Busy busy(service_);
  if (!admitCaller()) return 0;
  // A caller without a link opens the empty link, which is refused.
  if (cParlo* parlo = state(false)) return parlo->OpenParloURL();
  cParlo empty(service_.settings(), service_.browser(), [this](const std::string& t) { service_.log(t); });
  return empty.OpenParloURL();
}

BremsaService::BremsaService(BremsaSettings settings)
    : settings_(std::move(settings)), browser_([this](const std::string& text) { log(text); }) {
  objects_.emplace_back(QString::fromLatin1(kD2DLinkPath), std::make_unique<D2DLinkObject>(*this));
  objects_.emplace_back(QString::fromLatin1(kParloPath), std::make_unique<ParloObject>(*this));
  sinceLastCall_.start();
  connect(&idleTimer_, &QTimer::timeout, this, &BremsaService::checkIdle);
}

BremsaService::~BremsaService() = default;

bool BremsaService::start(QString* why) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    *why = QStringLiteral("no session bus: ") + bus.lastError().message();
    return false;
  }
  // Objects first, so that a caller woken by the name finds them there.
  for (const auto& [path, object] : objects_) {
    if (!bus.registerObject(path, object.get(), QDBusConnection::ExportAllSlots)) {
      *why = QStringLiteral("the object %1 cannot be registered").arg(path);
      return false;
    }
  }
  if (!bus.registerService(QString::fromLatin1(kBusName))) {
    *why = QStringLiteral("the bus name %1 is taken: %2")
               .arg(QString::fromLatin1(kBusName), bus.lastError().message());
    return false;
  }
  idleTimer_.start(std::min<qint64>(1000, std::max<qint64>(50, settings_.idleExit.count() / 4)));
  return true;
}

void BremsaService::markBusy() {
  ++calls_;
  sinceLastCall_.restart();
  if (leaving_ && !nameTaken_ && takeNameBack()) leaving_ = false;
}

bool BremsaService::takeNameBack() {
  // The call may leave its caller a state here (the Parlo link it asks for next): answered by an instance
  // that then leaves, its next call would find a new instance without it. A caller that calls again only
  // after the answer reaches the bus after the name is back, so it finds this instance.
  if (QDBusConnection::sessionBus().registerService(QString::fromLatin1(kBusName))) {
    log("a call came in while leaving, staying");
    return true;
  }
  log("a call came in while leaving and another instance has the name: answering it, then leaving");
  nameTaken_ = true;
  return false;
}

void BremsaService::log(const std::string& text) const {
  std::fprintf(stderr, "bremsa: %s\n", text.c_str());
}

void BremsaService::checkIdle() {
  // The session ended (its bus is gone): nobody can call any more.
  if (!QDBusConnection::sessionBus().isConnected()) {
    log("the session bus is gone, leaving");
    QCoreApplication::quit();
    return;
  }
  if (!leaving_) {
    if (sinceLastCall_.elapsed() < settings_.idleExit.count()) return;
    if (browser_.pendingPages() > 0) return;
    log("idle, leaving");
    // The name goes first: a call from now on starts a new instance, and none is handed to this one.
    QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(kBusName));
    leaving_ = true;
  }
  answerHandedOverCalls();
  // A call handed over meanwhile took the name back: the service stays for its caller.
  if (!leaving_) return;
  // A page a call just made waiting keeps the service until it is fetched or expires.
  if (browser_.pendingPages() > 0) return;
  QCoreApplication::quit();
}

void BremsaService::answerHandedOverCalls() {
  // The bus keeps order on the connection: whatever it handed over before answering a call of ours arrives
  // ahead of that answer, and our own answers reach it ahead of that call. So a round trip to the bus
  // followed by the calls it brought in, until one brings none, leaves no call unanswered.
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QDBusMessage roundTrip = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
  // A call that took the name back ends the rounds: the service stays, and its event loop answers the rest.
  std::uint64_t before = 0;
  do {
    before = calls_;
    bus.call(roundTrip, QDBus::Block);
    QCoreApplication::sendPostedEvents();
  } while (calls_ != before && leaving_);
  if (!leaving_) return;
  // What was answered last (introspection too) is out before the service leaves.
  bus.call(roundTrip, QDBus::Block);
}

}  // namespace bremsa
