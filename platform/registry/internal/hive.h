#pragma once

// The registry's keys in memory, and the transactions that load a hive into them and store it back.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace platform::registry::internal {

struct Node {
  std::string name;
  bool isVolatile = false;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Node>> children;  // sorted by name, case ignored
};

Node* child(Node& n, const std::string& name);
Node* addChild(Node& n, const std::string& name, bool isVolatile);
std::vector<std::string> splitPath(const std::string& path);
Node* findNode(Node& root, const std::vector<std::string>& parts);
Value* findValue(Node& n, const std::string& name);

// 0 when this user may change the hive; else 5, with the file or folder and the reason as the last store
// problem.
uint32_t checkWritable(Hive h);
// Runs `f` on the hive as stored, under its lock shared; a ClassesRoot hive is the machine hive's.
uint32_t readTransaction(Hive h, const std::function<uint32_t(Node&)>& f);
// Runs `f` on the hive under its lock held alone, and stores the hive when `f` succeeds and set `changed`.
uint32_t writeTransaction(Hive h, const std::function<uint32_t(Node&, bool&)>& f);

// Called after a write puts each file of a hive in place or removes it, with the file's path; a test stops
// the writer there to see what a run killed between two replacements leaves. Set it before any thread
// writes.
void setReplacedHookForTesting(std::function<void(const std::string& path)> hook);

}  // namespace platform::registry::internal
