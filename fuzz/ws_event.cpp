// The backend's websocket frames as the client reads them and the events the program acts on:
// a frame decoded as the reading pump decodes it; an "event" frame becomes the "ws:event"
// payload the UI and the event listener get, and the listener turns "clip.run" and
// "clip.export" into clip jobs. An event's data always reaches the payload (it was valid JSON
// in the frame), and only those two topics make jobs, each of its one step.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "internal/eventsub/eventsub.h"
#include "internal/wsclient/client.h"
#include "internal/wsclient/manager.h"

using namespace corvanta;

namespace {

class Jobs final : public eventsub::clipRunner {
 public:
  void Submit(const clip::Job& job) override {
    std::lock_guard lk(mu);
    got.push_back(job);
  }
  std::mutex mu;  // guards got
  std::vector<clip::Job> got;
};

std::shared_ptr<Jobs> jobs() {
  static std::shared_ptr<Jobs> j = [] {
    // The listener reads the settings (notice preferences) from the working folder.
    if (::chdir(fuzzing::scratch().c_str()) != 0) std::abort();
    auto made = std::make_shared<Jobs>();
    eventsub::SetClipRunner(made);
    return made;
  }();
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto runner = jobs();
  {
    std::lock_guard lk(runner->mu);
    runner->got.clear();
  }
  wsclient::Frame f;
  if (!json::unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), f)) return 0;
  if (f.type == "error") {
    wsclient::ErrorPayload p;
    if (!f.data.empty()) (void)json::unmarshal(f.data.text, p);
    return 0;
  }
  if (f.type != "event") return 0;
  wsclient::Event e{f.id, f.topic, f.data, f.ts};
  json::Value payload = wsclient::EventPayload(e);
  const json::Value* d = payload.find("data");
  if (!d) std::abort();
  if (!e.Data.empty()) {
    auto v = json::parse(e.Data.text);
    if (!v || (!v->is_null() && d->is_null())) std::abort();
  }
  eventsub::detail::handleWsEvent(payload);
  std::lock_guard lk(runner->mu);
  for (const clip::Job& job : runner->got) {
    const bool run = f.topic == "clip.run", exp = f.topic == "clip.export";
    if (!run && !exp) std::abort();
    if (job.Steps != std::vector<clip::Step>{run ? clip::StepPrepare : clip::StepExport}) std::abort();
  }
  if (runner->got.size() > 1) std::abort();
  return 0;
}
