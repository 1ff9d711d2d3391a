// The UI event sink: the bus's one global subscriber, turning each event of the canvas
// assistant into a named UI event with a flat key–value payload for the web UI.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "internal/canvasagent/event/event.h"

namespace corvanta::event {

// Sends one UI event named by the first argument, with the first payload as its data.
using EmitFunc = std::function<void(const std::string& name, const std::vector<json::Value>& payloads)>;

// Keeps no state: Deliver runs on each publishing thread, several at once.
class ShellSink : public Sink {
 public:
  explicit ShellSink(EmitFunc emit) : emit_(std::move(emit)) {}
  // Emits the translated event; an event the UI does not know is dropped. Never fails.
  Result<void> Deliver(const ExecEvent& ev) override;

 private:
  EmitFunc emit_;
};

std::shared_ptr<ShellSink> NewShellSink(EmitFunc emit);

namespace detail {
// The UI event name and payload of a bus event; an empty name for an event the UI does
// not know. A payload of another record type reads as zero values.
std::pair<std::string, json::Value> translate(const ExecEvent& ev);
}  // namespace detail

}  // namespace corvanta::event
