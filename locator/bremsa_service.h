#pragma once

// The bremsa D-Bus service: owns the bus name, one object per automation class, and leaves once it has
// been idle (no call, no parts-list page waiting for the browser) for the idle_exit setting.

#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "locator/bremsa_settings.h"
#include "locator/d2d_link.h"
#include "locator/parlo_link.h"
#include "platform/web/browser_post.h"

namespace bremsa {

inline constexpr const char* kBusName = "com.quorvex.Bremsa";
inline constexpr const char* kD2DLinkPath = "/cD2DLink";
inline constexpr const char* kD2DLinkInterface = "com.quorvex.Bremsa.cD2DLink";
inline constexpr const char* kParloPath = "/cParlo";
inline constexpr const char* kParloInterface = "com.quorvex.Bremsa.cParlo";

class BremsaService;

// Base of every exported object: admits only callers of this user and keeps the service from leaving.
class ServiceObject : public QObject, protected QDBusContext {
  Q_OBJECT
 public:
  explicit ServiceObject(BremsaService& service);

 protected:
  // Held for the length of a call: the idle period counts from the call's end.
  class Busy {
   public:
    explicit Busy(BremsaService& service);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    BremsaService& service_;
  };

  // False (after replying with an access error) when the caller runs as another user.
  bool admitCaller();
  BremsaService& service_;
};

// /cD2DLink: the parts-locator link.
class D2DLinkObject : public ServiceObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.quorvex.Bremsa.cD2DLink")
 public:
  explicit D2DLinkObject(BremsaService& service);

 public slots:
  short AuthUser(const QString& ServerName, const QString& UserID, const QString& Pwd,
                 const QString& ProductID, const QString& ProdVer);
  short Locator(const QString& ServerName, const QString& UserID, const QString& Pwd, short OEMID,
                const QString& ProductID, const QString& ProdVer, const QString& Params);
  // Params left out.
  short Locator(const QString& ServerName, const QString& UserID, const QString& Pwd, short OEMID,
                const QString& ProductID, const QString& ProdVer);
  QString GetVersion();
  QString GetPath();
  QString IsSUCCEEDED();

 private:
  cD2DLink link_;
};

// /cParlo: the Parlo search link. Each calling connection has its own link, parts-not-sent and error text,
// as each caller had its own object; they are dropped when that caller leaves the bus.
class ParloObject : public ServiceObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.quorvex.Bremsa.cParlo")
 public:
  explicit ParloObject(BremsaService& service);
  ~ParloObject() override;

  // How many callers have a state now.
  std::size_t callers() const { return states_.size(); }

 public slots:
  short ParloLocator(const QString& ServerName, const QString& UserID, const QString& Pwd,
                     const QString& PartsList);
  QString GetParloURL();
  QString GetPartsNotSent();
  QString GetErrorDesc();
  QString GetVersion();
  QString GetPath();
  int OpenParloURL();

 private slots:
  void callerLeft(const QString& caller);

 private:
  // The caller's state; created (and its departure watched) only when `create`.
  cParlo* state(bool create);

  std::map<QString, std::unique_ptr<cParlo>> states_;
  QDBusServiceWatcher* watcher_ = nullptr;
};

class BremsaService : public QObject {
  Q_OBJECT
 public:
  explicit BremsaService(BremsaSettings settings);
  ~BremsaService() override;

  // Registers every object and takes the bus name; false with a reason when another instance has it or
  // there is no session bus.
  bool start(QString* why);

  const BremsaSettings& settings() const { return settings_; }
  platform::web::BrowserPoster& browser() { return browser_; }
  // Every call restarts the idle period; one handed over while leaving takes the bus name back first.
  void markBusy();
  // One line to the service's log (stderr); callers never pass secrets.
  void log(const std::string& text) const;

 private:
  // Leaves once idle: gives up the bus name, answers every call already handed over, then quits; a call
  // handed over meanwhile takes the name back, and the service stays.
  void checkIdle();
  void answerHandedOverCalls();
  // Takes the bus name back for a call handed over while leaving (before it is answered), so that its
  // caller's next calls come here too; false when another instance has it already.
  bool takeNameBack();

  BremsaSettings settings_;
  platform::web::BrowserPoster browser_;
  // One object per automation class, by path; a further class is added in the constructor.
  std::vector<std::pair<QString, std::unique_ptr<ServiceObject>>> objects_;
  QTimer idleTimer_;
  QElapsedTimer sinceLastCall_;
  std::uint64_t calls_ = 0;
  // The bus name is given up; the service only answers what was handed over before.
  bool leaving_ = false;
  // Another instance took the name while this one was leaving: this one leaves in any case.
  bool nameTaken_ = false;
};

}  // namespace bremsa
