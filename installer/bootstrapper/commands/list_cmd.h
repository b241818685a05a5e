#pragma once

// The /l command: lists the files of a package.

#include <string>

#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"
#include "installer/bootstrapper/ui/splash.h"

// /l: lists the files of the package with their sizes, in a message box and the log.
class CListPackageContentsCmd : public IBootstrapperCommand {
 public:
  CListPackageContentsCmd();
  void Do() override;
  void Rollback() override {}

  // The text the command shows for the package at `packagePath` (through the run's package manager).
  static std::string BuildListing(const std::string& packagePath);

 private:
  CSplash splash_;
};
