// The window of the installer's HTML interface: a dialog holding a Qt WebEngine view, with the page
// bridge (clicks on DEX_* elements answered synchronously through the page's prompt hook).
#include <QCloseEvent>
#include <QDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/ui/html_ui.h"
#include "platform/system/gui.h"

namespace {

CLog& log() {
  return *CLog::GetInstance();
}

// The script text in kBridgeScript spells this prefix out again, so the two must change together.
const char kBridgeMarker[] = "korvane-bridge:";

// Catches clicks on DEX_* elements and hands their attributes to the program before click() returns.
const char kBridgeScript[] = R"JS(
(function (token) {
  var prompt = window.prompt;
  document.addEventListener('click', function (event) {
    var element = event.target;
    if (!element || !element.id || element.id.indexOf('DEX_') !== 0) return;
    var attributes = {};
    for (var i = 0; i < element.attributes.length; i++)
      attributes[element.attributes[i].name.toLowerCase()] = element.attributes[i].value;
    var answer = prompt.call(window, 'korvane-bridge:' + token + ':' + JSON.stringify({ id: element.id, attributes: attributes }), '');
    if (!answer) return;
    var outputs = JSON.parse(answer);
    for (var name in outputs) element.setAttribute(name, outputs[name]);
  }, true);
})(%1);
)JS";

// The bridge script with a token of its own: only the installer's own script, injected into the main
// frame alone, knows it, so a frame the page made (a data: document) cannot speak for the page.
QString bridgeScriptWithToken(const QString& token) {
  // The token becomes a JS string literal: {"v":"ab12"} in compact JSON, minus its first 5
  // characters ({"v":) and its last one (}), leaves "ab12" with its quotes and escapes, and that
  // replaces %1.
  return QString::fromUtf8(kBridgeScript)
      .arg(QString::fromUtf8(QJsonDocument(QJsonObject{{"v", token}}).toJson(QJsonDocument::Compact))
               .mid(5)
               .chopped(1));
}

// Four 32-bit values from the system generator, in hex and zero-padded to 8 digits each, so the
// token always has 32 characters; 0x1a2b becomes "00001a2b".
QString newBridgeToken() {
  QString token;
  for (int i = 0; i < 4; ++i)
    token += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
  return token;
}

// canonicalFilePath resolves symlinks and "..", and it is empty for a path that does not exist, so
// a missing file is never inside. The trailing "/" stops "/out" from matching "/output/x", and the
// folder itself does not count as inside it.
bool isInside(const QString& path, const QString& folder) {
  if (folder.isEmpty()) return false;
  const QString real = QFileInfo(path).canonicalFilePath();
  const QString root = QFileInfo(folder).canonicalFilePath();
  return !real.isEmpty() && !root.isEmpty() && real.startsWith(root + "/");
}

// Only the run's own files and harmless inline content: nothing remote, nothing elsewhere on disk.
bool allowedUrl(const QUrl& url, const QString& folder) {
  // about, data and blob pass without any folder check. A file URL must lie under the allowed
  // folder, and every other scheme (http, https and the like) is refused.
  const QString scheme = url.scheme();
  if (scheme == "about" || scheme == "data" || scheme == "blob") return true;
  if (scheme == "file") return isInside(url.toLocalFile(), folder);
  return false;
}

class Interceptor : public QWebEngineUrlRequestInterceptor {
 public:
  explicit Interceptor(CHtmlUI& ui, QObject* parent) : QWebEngineUrlRequestInterceptor(parent), ui_(ui) {}
  // Runs for every request the profile makes, subresources included. The allowed folder is read
  // again on each request, so a change to it applies at once.
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (!allowedUrl(info.requestUrl(), QString::fromStdString(ui_.GetAllowedFolder()))) {
      log().Warning("CHtmlDialog: refused a request for %s",
                    info.requestUrl().toString().toStdString().c_str());
      info.block(true);
    }
  }

 private:
  CHtmlUI& ui_;
};

class BridgePage : public QWebEnginePage {
 public:
  BridgePage(CHtmlUI& ui, QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent), ui_(ui), token_(newBridgeToken()) {}

  const QString& token() const { return token_; }

 protected:
  // Navigations follow the same rule as requests; returning false cancels the navigation.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    const bool allowed = allowedUrl(url, QString::fromStdString(ui_.GetAllowedFolder()));
    if (!allowed)
      log().Warning("CHtmlDialog: refused to navigate to %s", url.toString().toStdString().c_str());
    return allowed;
  }

  bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& defaultValue,
                        QString* result) override {
    // Prompts that do not start with the marker get Qt's default prompt handling.
    if (!message.startsWith(kBridgeMarker))
      return QWebEnginePage::javaScriptPrompt(origin, message, defaultValue, result);
    // Answered only for the main frame's page from the output folder, through the script that holds the
    // token; anything else asking in the bridge's form is refused without a dialog.
    const QString prefix = QString(kBridgeMarker) + token_ + ":";
    const QString folder = QString::fromStdString(ui_.GetAllowedFolder());
    // Four checks must all pass: the message carries this page's token, the prompt comes from a
    // file origin, and the page's current URL is a local file inside the allowed folder. Returning
    // false answers the page's prompt with null, so the script leaves the element as it is.
    if (!message.startsWith(prefix) || origin.scheme() != "file" || !url().isLocalFile() ||
        !allowedUrl(url(), folder)) {
      log().Warning("CHtmlDialog: refused a bridge request from %s", origin.toString().toStdString().c_str());
      return false;
    }
    // Malformed JSON gives an empty object: id becomes "" and attributes stay empty, and the
    // request is still handed on. Attribute values that are not strings read as "".
    const QJsonObject request = QJsonDocument::fromJson(message.mid(prefix.size()).toUtf8()).object();
    std::map<std::string, std::string> attributes;
    const QJsonObject given = request.value("attributes").toObject();
    for (auto it = given.begin(); it != given.end(); ++it)
      attributes[it.key().toStdString()] = it.value().toString().toStdString();
    // The in-bridge flag is set only for the duration of HandleBridgeRequest, which runs
    // synchronously while the page's click handler waits for the prompt to return.
    ui_.SetInBridge(true);
    const auto outputs = ui_.HandleBridgeRequest(request.value("id").toString().toStdString(), attributes);
    ui_.SetInBridge(false);
    QJsonObject answer;
    for (const auto& [name, value] : outputs)
      answer.insert(QString::fromStdString(name), QString::fromStdString(value));
    *result = QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    // Returning true answers the prompt with *result, and no dialog is shown. An empty output map
    // gives "{}", so the page sets no attributes.
    return true;
  }

  // Page console output goes to the debug log with its source and line.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    log().Debug("CHtmlDialog: page console %s:%d: %s", source.toStdString().c_str(), line,
                message.toStdString().c_str());
  }

 private:
  CHtmlUI& ui_;
  QString token_;
};

// The dialog: no close button; a window-manager close, Enter and Escape never close it.
class Dialog : public QDialog {
 public:
  // With CustomizeWindowHint and only a title hint, the frame shows no close, minimize or maximize
  // buttons.
  Dialog() : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}

 protected:
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
  // With empty accept and reject, neither Escape nor a done() call can end the dialog.
  void reject() override {}
  void accept() override {}
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }
};

class HtmlDialogHost : public IPageHost {
 public:
  explicit HtmlDialogHost(CHtmlUI& ui) : ui_(ui) {
    // Created without a Qt parent; the host deletes it in its destructor.
    dialog_ = new Dialog();
    dialog_->setWindowTitle("Korvane Setup");
    dialog_->resize(497, 354);
    // A private profile that keeps nothing: no disk cache, no cookies, no storage.
    profile_ = new QWebEngineProfile(dialog_);
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    // The interceptor is parented to the profile and is freed with it.
    profile_->setUrlRequestInterceptor(new Interceptor(ui_, profile_));
    page_ = new BridgePage(ui_, profile_, dialog_);
    // Local pages may load file URLs but cannot reach remote ones; the interceptor still limits
    // files to the allowed folder.
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    QWebEngineScript bridge;
    bridge.setName("korvane-bridge");
    bridge.setSourceCode(bridgeScriptWithToken(page_->token()));
    // Injected at document creation in the main world, so it captures the page's own window.prompt
    // before page scripts run. It is kept out of subframes, so no frame ever learns the token.
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    page_->scripts().insert(bridge);
    view_ = new QWebEngineView(dialog_);
    view_->setPage(page_);
    auto* layout = new QVBoxLayout(dialog_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // Centres the 497x354 window on the screen's available area, offsetting it by 248,177 from the
    // centre.
    if (QScreen* screen = dialog_->screen()) {
      const QRect area = screen->availableGeometry();
      dialog_->move(area.center() - QPoint(dialog_->width() / 2, dialog_->height() / 2));
    }

    // A load in progress marks the page not loaded, so callFunction refuses calls until it
    // finishes.
    QObject::connect(page_, &QWebEnginePage::loadStarted, dialog_, [this] { loaded_ = false; });
    // loaded_ becomes true even when ok is false. The callback is moved out and cleared before it
    // is called, so a callback that navigates again can set a new onLoaded_ without it being
    // wiped.
    QObject::connect(page_, &QWebEnginePage::loadFinished, dialog_, [this](bool ok) {
      loaded_ = true;
      log().Debug("%s: Completed Loading File %s", "CHtmlDialog::OnDocumentComplete",
                  page_->url().toString().toStdString().c_str());
      if (onLoaded_) {
        auto done = std::move(onLoaded_);
        onLoaded_ = nullptr;
        done(ok);
      }
    });
    // After a renderer crash the page counts as unloaded, and the UI is told the page is gone.
    QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, dialog_,
                     [this](QWebEnginePage::RenderProcessTerminationStatus, int code) {
                       log().Error("CHtmlDialog: the page's renderer ended (%d)", code);
                       loaded_ = false;
                       ui_.OnPageGone();
                     });
    // An empty placeholder document until the first page is loaded.
    page_->setHtml("<html></html>");
  }

  ~HtmlDialogHost() override {
    // The UI is told first, so it stops using the page before anything is deleted.
    ui_.OnPageGone();
    // The page goes before its profile, the profile before the window.
    delete view_;
    delete page_;
    delete profile_;
    delete dialog_;
  }

  void setWindowTitle(const std::string& title) override {
    dialog_->setWindowTitle(QString::fromStdString(title));
  }
  void show() override {
    dialog_->showNormal();
    dialog_->raise();
    dialog_->activateWindow();
  }
  void hide() override { dialog_->hide(); }
  // The address is split at its first '?': "C:/out/p.html?step=2" loads the local file
  // C:/out/p.html with the query step=2. A callback still pending from an earlier call is replaced
  // and never called.
  void navigate(const std::string& address, std::function<void(bool)> loaded) override {
    log().Info("%s: Loading file %s", "CHtmlDialog::NavigateToFile", address.c_str());
    const size_t query = address.find('?');
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(address.substr(0, query)));
    if (query != std::string::npos) url.setQuery(QString::fromStdString(address.substr(query + 1)));
    onLoaded_ = std::move(loaded);
    loaded_ = false;
    page_->load(url);
  }
  bool isPageLoaded() const override { return loaded_; }
  // Runs done at once when a page is loaded. Otherwise it replaces any pending callback, including
  // one set by navigate.
  void whenReady(std::function<void(bool)> done) override {
    if (loaded_) {
      done(true);
      return;
    }
    onLoaded_ = std::move(done);
  }
  void callFunction(const std::string& name, const std::string& argument,
                    std::function<void(bool)> done) override {
    // Without a loaded page, done gets false at once and nothing reaches the page.
    if (!loaded_) {
      log().Error("%s: Unable to call javascript funtion '%s' with data '%s' as no page has been loaded yet",
                  "CHtmlDialog::RunJScript1", name.c_str(), argument.c_str());
      done(false);
      return;
    }
    // Name and argument travel JSON-encoded: quotes or "</script>" in them stay text.
    const QString call =
        QString(
            "(function(){ var f = window[%1]; if (typeof f !== 'function') return false; f(%2); return true; "
            "})()")
            .arg(QString::fromUtf8(QJsonDocument(QJsonObject{{"v", QString::fromStdString(name)}})
                                       .toJson(QJsonDocument::Compact))
                     .mid(5)
                     .chopped(1),
                 QString::fromUtf8(QJsonDocument(QJsonObject{{"v", QString::fromStdString(argument)}})
                                       .toJson(QJsonDocument::Compact))
                     .mid(5)
                     .chopped(1));
    const std::string function = name;
    // runJavaScript is asynchronous. done gets true whenever the script ran, even when
    // window[name] was not a function; that case is only logged.
    page_->runJavaScript(call, [done, function](const QVariant& result) {
      if (!result.toBool())
        log().Error("%s: Failed to invoke javascript function '%s'", "CHtmlDialog::CallJScript",
                    function.c_str());
      done(true);
    });
  }
  void* window() override { return dialog_; }
  void redraw() override { dialog_->update(); }
  // An empty string for any URL that is not a local file, such as the placeholder document.
  std::string currentPath() const override {
    const QUrl url = page_->url();
    return url.isLocalFile() ? url.toLocalFile().toStdString() : std::string();
  }

 private:
  CHtmlUI& ui_;
  Dialog* dialog_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  BridgePage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
  // Only one load callback waits at a time; navigate and whenReady each overwrite it.
  bool loaded_ = false;
  std::function<void(bool)> onLoaded_;
};

}  // namespace

std::unique_ptr<IPageHost> CreateHtmlDialogHost(CHtmlUI& ui) {
  // Without a display, null is returned before any Qt widget is created.
  if (platform::system::gui::isHeadless()) {
    log().Error("CHtmlUI::Create: no display: the installer's window cannot be shown");
    return nullptr;
  }
  return std::make_unique<HtmlDialogHost>(ui);
}
