#pragma once

#include <string>

#include "installer/bootstrapper/foundation/bootstrapper_command.h"

// A command whose work is not in this build yet: it ends the run with id 37 and a plain reason.
class CPendingCmd : public IBootstrapperCommand {
 public:
  explicit CPendingCmd(std::string what) : what_(std::move(what)) {}
  void Do() override;
  void Rollback() override {}

 private:
  std::string what_;
};
