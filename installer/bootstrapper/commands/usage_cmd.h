#pragma once

// The /? command: shows the usage text.

#include <string>

#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"

// Shows the usage text in the run's language (a box unless silent) and logs it.
class CUsageCmd : public IBootstrapperCommand {
 public:
  void Do() override;
  void Rollback() override {}

  // The text as it is shown, for the program name and language given.
  static std::string BuildText(const std::string& programName, uint32_t languageId);
};
