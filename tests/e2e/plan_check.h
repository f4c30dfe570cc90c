// The plan agrees with the run: before an update run, velmora-plan (the
// command in VELMORA_PLAN) plans it; the plan must change nothing, and the
// run must then show exactly the planned messages and change exactly the
// planned files.
#ifndef VELMORA_TESTS_E2E_PLAN_CHECK_H
#define VELMORA_TESTS_E2E_PLAN_CHECK_H

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// A JSON value, as much of JSON as the plan uses.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;
  const Json& operator[](const std::string& name) const;
};

// Parses one JSON document of velmora-plan or velmora-pack, each string
// back into the bytes the program read: every character is the reading of
// one Windows-1252 byte (docs/plan.md), \u00XX that of the byte XX.
bool ParseJson(const std::string& text, Json* value);

// The planner's command, or an empty list when VELMORA_PLAN is unset.
std::vector<std::string> PlannerCommand();

// True when a run with these arguments and options is an update run that
// the planner can plan: the tool as configured, no limits, no kill.
bool RunIsPlannable(const std::vector<std::string>& args,
                    const RunOptions& options);

struct PlanCheck {
  bool planned = false;
  Json plan;
  int exit_code = -1;
  std::vector<std::pair<std::string, std::string>> tree_before;
};

// Runs the planner, checks that it changed nothing and that its output is
// well formed.
PlanCheck PlanBeforeRun(const Sandbox& box, const RunOptions& options);

// Compares the run that followed with the plan.
void CompareRunWithPlan(const Sandbox& box, const PlanCheck& check,
                        const RunResult& run);

}  // namespace e2e

#endif  // VELMORA_TESTS_E2E_PLAN_CHECK_H
