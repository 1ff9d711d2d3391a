// Named events with one payload. An event emitted by the backend goes to the UI and to the
// in-process listeners of its name; an event from the UI goes to the in-process listeners.
// Each listener call runs on a thread of its own under the crash-log guard, so a slow or
// failing listener holds up nothing else (and two events may be handled out of order).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace corvanta::shell {

using Listener = std::function<void(const json::Value& data)>;

// Every method may be called from any thread, also from inside a listener; none waits for
// a listener to run (emit hands the frame to the UI sink on the caller's thread).
class EventHub {
 public:
  // `tag` is the crash-log source tag of the listener threads.
  explicit EventHub(std::string tag);

  // Registers a listener; returns its handle for off().
  uint64_t on(const std::string& name, Listener fn);
  void off(uint64_t handle);
  void off_all(const std::string& name);

  // Where backend events go to reach the UI (the JSON text of one bridge frame).
  void set_ui_sink(std::function<void(const std::string& frame)> sink);

  // A backend event: to the UI and to the in-process listeners.
  void emit(const std::string& name, const json::Value& data);
  // An event from the UI: to the in-process listeners only.
  void dispatch(const std::string& name, const json::Value& data);

  // The bridge frame of an event: {"t":"event","name":...,"data":...}.
  static std::string frame(const std::string& name, const json::Value& data);

 private:
  struct State {
    std::mutex mu;  // guards listeners and sink
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<Listener>>> listeners;
    std::function<void(const std::string&)> sink;
  };
  std::string tag_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<uint64_t> next_{1};
};

}  // namespace corvanta::shell
