#pragma once

// What start-up and the process state know of the package manager: the commands make it
// (commands/package_manager_factory.h) and it lives until the process ends. The package classes derive their
// manager from this interface.
class IPackageManager {
 public:
  virtual ~IPackageManager() = default;
  // Deletes what the manager extracted and an output folder it created.
  virtual void Cleanup() = 0;
};
