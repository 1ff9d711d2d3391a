// How a tool call is judged before it runs: the verdict a checker gives and the four
// checkers of the assistant (cost of generations, removal of canvas content, file paths of
// media commands, and a plain confirmation of any tool).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace corvanta::permission {

// One tool call to judge.
struct Request {
  std::string SessionKey;
  std::string CallID;  // the key of the open question
  std::string ToolName;
  std::string DisplayName;
  json::Value Arguments;    // the call's arguments as an object
  double EstimatedFee = 0;  // in fen
};

// A checker's verdict; neither flag set means no opinion, and the next checker is asked.
struct CheckResult {
  bool NeedsApproval = false;
  bool Allow = false;
  std::string Reason;  // shown to the user with the question
  bool IsRisk = false;
};

// Checkers keep no state and may be called from any thread.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual CheckResult Check(const Context& ctx, const Request& req) const = 0;
};

// Judges "gen_" tools: a known fee within the threshold runs, anything else is asked.
struct CostChecker : Checker {
  double SingleThresholdFen = 0;
  explicit CostChecker(double threshold) : SingleThresholdFen(threshold) {}
  CheckResult Check(const Context& ctx, const Request& req) const override;
};

// Asks before a "canvas_" tool removes nodes or clears the canvas.
struct DestructiveChecker : Checker {
  CheckResult Check(const Context& ctx, const Request& req) const override;
};

// Whether `path` lies within one of the folders.
using ContainsFunc = std::function<bool(const std::string& path, const std::vector<std::string>& roots)>;

// Asks when a "media_" tool reads or writes a path outside the allowed folders.
struct PathChecker : Checker {
  std::vector<std::string> AllowedRoots;
  ContainsFunc Contains;  // without it the checker has no opinion
  CheckResult Check(const Context& ctx, const Request& req) const override;
};

// Asks for every tool, naming it by its display name.
struct DetailChecker : Checker {
  std::map<std::string, std::string> Names;
  CheckResult Check(const Context& ctx, const Request& req) const override;
};

// The cost (100 fen), destructive, path and detail checkers, in that order.
std::vector<std::shared_ptr<Checker>> DefaultCheckers(std::map<std::string, std::string> names,
                                                      std::vector<std::string> roots, ContainsFunc contains);

}  // namespace corvanta::permission
