// A command runner for diagnostics collection tests: canned output per
// program, every call recorded, "exec: not found" for the rest.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/diag/collect.h"

namespace tq::testsupport {

struct FakeRunner {
  std::map<std::string, diag::CommandOutput> byProgram;
  std::vector<std::vector<std::string>> calls;
  diag::CommandRunner fn() {
    return [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      auto it = byProgram.find(program);
      if (it == byProgram.end()) return diag::CommandOutput{"", Error("exec: not found")};
      return it->second;
    };
  }
};

}  // namespace tq::testsupport
