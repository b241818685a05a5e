#pragma once

// What start-up and the process state know of the package manager: it is made through
// CreatePackageManager (defined with the commands) and lives until the process ends. The package classes
// derive their manager from this interface.
class IPackageManager {
 public:
  virtual ~IPackageManager() = default;
  // Deletes what the manager extracted and an output folder it created.
  virtual void Cleanup() = 0;
};

// Makes the run's package manager; defined by the command library.
IPackageManager* CreatePackageManager();
