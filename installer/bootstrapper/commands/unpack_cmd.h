#pragma once

// The /e command: extracts a package into a folder.

#include <string>

#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"

// Extracts a package into a folder together with a copy of the program stripped of its package.
class CUnpackCmd : public IBootstrapperCommand {
 public:
  // Reads the extraction folder (raises ids 2, 3 or 5).
  CUnpackCmd();
  void Do() override;
  void Rollback() override {}

  const std::string& GetExtractionDirectoryField() const { return extractionDirectory_; }

 protected:
  // The /e folder as a full path; an existing file or a folder this user may not write raises id 5.
  std::string GetExtractionDirectory();

  std::string extractionDirectory_;
  std::string strippedCopy_;
};
