// The four model protocols' stream decoders on an outside event stream: the first byte picks
// the protocol, the rest is the body as the server sent it. Every object read goes through
// the protocol's accumulator where it has one.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/modelapi/chat.h"
#include "platform/modelapi/gemini.h"
#include "platform/modelapi/messages.h"
#include "platform/modelapi/responses.h"

using namespace corvanta;
using namespace corvanta::modelapi;

namespace {

// The events of a whole body, as the client's event stream gives them ("[DONE]" ends it).
class BodyEvents : public EventStream {
 public:
  explicit BodyEvents(std::string_view body) {
    SSEParser p;
    auto r = p.feed(body, [&](Event& e) -> Result<void> {
      events_.push_back(e);
      return {};
    });
    if (!r) err_ = r.error();
  }
  bool next() override {
    if (!events_.empty() && events_.front().data == "[DONE]") done_ = true;
    if (events_.empty() || done_) return false;
    current_ = std::move(events_.front());
    events_.pop_front();
    return true;
  }
  const Event& current() const override { return current_; }
  const std::optional<Error>& err() const override { return err_; }
  void close() override { events_.clear(); }
  bool done() const override { return done_; }

 private:
  bool done_ = false;
  std::deque<Event> events_;
  Event current_;
  std::optional<Error> err_;
};

template <class Stream, class Each>
void drain(std::string_view body, Each each) {
  Stream s(std::make_unique<BodyEvents>(body));
  while (s.next()) each(s.current());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      ChatCompletionAccumulator acc;
      drain<ChatChunkStream>(body, [&](const json::Value& chunk) { acc.AddChunk(chunk); });
      (void)acc.completion().dump();
      break;
    }
    case 1: {
      MessageAccumulator acc;
      drain<MessageEventStream>(body, [&](const json::Value& event) { (void)acc.Accumulate(event); });
      (void)acc.message().dump();
      break;
    }
    case 2:
      drain<ResponseEventStream>(body, [](const json::Value& event) { (void)event.dump(); });
      break;
    default:
      drain<GeminiChunkStream>(body, [](const json::Value& chunk) { (void)chunk.dump(); });
      break;
  }
  return 0;
}
