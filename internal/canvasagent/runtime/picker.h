// The media picker: a tool of a run asks the user to choose media. The request goes out as
// a bus event (the UI receives "canvas:media:pick") and the tool's thread waits for the
// UI's answer, the end of its run or five minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/canvasagent/event/event.h"
#include "internal/canvasagent/tool/canvastool/canvastool.h"

namespace corvanta::canvasagent {

// Every method may be called from any thread and returns at once, except Pick, which
// blocks its caller (a tool on a run thread) until the answer, the end of the run or the
// time-out. Pick publishes the request on its caller's thread, never under the lock.
class mediaPicker : public canvastools::Picker {
 public:
  explicit mediaPicker(std::shared_ptr<event::Publisher> bus,
                       std::chrono::milliseconds timeout = std::chrono::minutes(5))
      : bus_(std::move(bus)), timeout_(timeout) {}

  Result<std::vector<canvastools::PickedMedia>> Pick(const Context& ctx, const std::string& source,
                                                     const std::vector<std::string>& kinds) override;
  // Hands the answer to the open request; false when the request is not open or already
  // holds an answer.
  bool Submit(const std::string& request_id, const std::vector<canvastools::PickedMedia>& picked);
  // "pick-<session key>-<n>", n counting every request of the process from 1.
  std::string nextID(const std::string& session_key);

 private:
  struct slot {
    std::optional<std::vector<canvastools::PickedMedia>> answer;
  };
  std::shared_ptr<event::Publisher> bus_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;                   // guards pending_, seq_ and every slot's answer; never held while publishing
  std::condition_variable_any cv_;  // signalled when an answer arrives
  std::map<std::string, std::shared_ptr<slot>> pending_;
  uint64_t seq_ = 0;
};

}  // namespace corvanta::canvasagent
