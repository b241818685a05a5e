// bremsa: the parts-locator link as a D-Bus session service. The bus starts it on the first call (through
// its activation file); it leaves when idle. It takes no credentials on its command line.

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "locator/bremsa_service.h"
#include "locator/bremsa_settings.h"
#include "platform/system/quiet_sigpipe.h"

namespace {

// The help text lists the bus name, both objects with their signatures and status numbers, and the
// settings keys. It is printed only for --help or -h.
const char* const kHelp = R"(bremsa - the parts-locator link of the Veltrane catalogue, as a D-Bus service

Usage: bremsa            run the service (the session bus starts it on the first call)
       bremsa --help     show this text

Bus name:  com.quorvex.Bremsa (session bus)
Object:    /cD2DLink   interface com.quorvex.Bremsa.cD2DLink
  AuthUser(s ServerName, s UserID, s Pwd, s ProductID, s ProdVer) -> n status        (sssss -> n)
  Locator(s ServerName, s UserID, s Pwd, n OEMID, s ProductID, s ProdVer, s Params)
                                                                    -> n status        (sssnsss -> n)
  Locator(s ServerName, s UserID, s Pwd, n OEMID, s ProductID, s ProdVer) -> n status (Params "")
  GetVersion() -> s      GetPath() -> s      IsSUCCEEDED() -> s

Status: -1 success, -100 access not granted, -200 empty answer, -300 UserID or Pwd empty,
        -400 no part record, -500 run-time failure, -600 no browser.

Object:    /cParlo     interface com.quorvex.Bremsa.cParlo   (one link per calling connection)
  ParloLocator(s ServerName, s UserID, s Pwd, s PartsList) -> n status                (ssss -> n)
  GetParloURL() -> s   GetPartsNotSent() -> s   GetErrorDesc() -> s
  GetVersion() -> s    GetPath() -> s           OpenParloURL() -> i

Status: -1 every part in the link, -100 some parts did not fit (GetPartsNotSent), -600 failure
        (GetErrorDesc). OpenParloURL: above 32 opened, 2 no opener, 31 not a web link or refused
        (16 pages waiting to be fetched already included).

Settings: $XDG_CONFIG_HOME/bremsa/bremsa.conf (mode 0600): host, scheme, company_id, req_by,
          connect_timeout, total_timeout, page_wait, opener, code_page, ca_file, idle_exit,
          aes_key_text, aes_iv, date_epoch, date_offset.

Example:
  gdbus call --session --dest com.quorvex.Bremsa --object-path /cD2DLink \
    --method com.quorvex.Bremsa.cD2DLink.IsSUCCEEDED
)";

}  // namespace

int main(int argc, char** argv) {
  // A service: a browser or caller that hangs up mid-answer never ends it.
  platform::system::quietWriteSignalsInProgram();
  // Only the first argument is examined, since both branches return. --help or -h exits 0,
  // anything else exits 2, both before any Qt or settings work.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    std::fprintf(stderr, "bremsa: unknown argument (see bremsa --help)\n");
    return 2;
  }
  // The application object is built before the service, and app.exec runs its event loop until the
  // application quits.
  QCoreApplication app(argc, argv);
  std::string warning;
  // A settings warning is printed but not fatal; the service still starts with the settings that
  // were loaded.
  bremsa::BremsaSettings settings = bremsa::loadBremsaSettings(&warning);
  if (!warning.empty()) std::fprintf(stderr, "bremsa: %s\n", warning.c_str());
  bremsa::BremsaService service(std::move(settings));
  QString why;
  // When start fails, why holds the reason, printed in the local 8-bit encoding, and the exit
  // status is 1.
  if (!service.start(&why)) {
    std::fprintf(stderr, "bremsa: %s\n", why.toLocal8Bit().constData());
    return 1;
  }
  return app.exec();
}
