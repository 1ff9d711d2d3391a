// The call bridge's frames and the bound methods' argument decoding, as a page sends them:
// a first byte below 0x80 picks one of the methods below and the rest is the "args" member of
// a call frame; any other input goes in as a whole frame (lines are frames). Every call gets
// exactly one result frame; a method that ran returns its decoded arguments, and what it
// returned decodes again into the same values.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/shell/bridge.h"
#include "platform/shell/registry.h"

using namespace corvanta;

namespace {

struct Rec {
  int64_t id = 0;
  std::string name;
  std::vector<double> xs;
  std::optional<bool> on;
};
inline auto json_fields(const Rec*) {
  return json::fields(json::field(&Rec::id, "id"), json::field(&Rec::name, "name"),
                      json::field(&Rec::xs, "xs").omitempty(), json::field(&Rec::on, "on").omitempty());
}

struct Echo {
  std::string Str(std::string s) { return s; }
  int64_t Int(int64_t v) { return v; }
  double Num(double v) { return v; }
  bool Flag(bool v) { return v; }
  std::vector<std::string> List(std::vector<std::string> v) { return v; }
  std::map<std::string, int64_t> Dict(std::map<std::string, int64_t> v) { return v; }
  std::optional<std::string> Maybe(std::optional<std::string> v) { return v; }
  Rec Record(Rec r) { return r; }
  std::vector<Rec> Two(std::string name, std::vector<Rec> rs) {
    for (auto& r : rs) r.name += name;
    return rs;
  }
};

// The decoded result of method `i` re-encoded, or nullopt when it does not decode.
template <class T>
std::optional<std::string> again(const json::Value& v) {
  T out{};
  if (!json::from_value(v, out)) return std::nullopt;
  auto text = json::marshal(out);
  if (!text) std::abort();
  return *text;
}

std::optional<std::string> roundTrip(size_t method, const json::Value& v) {
  switch (method) {
    case 0:
      return again<std::string>(v);
    case 1:
      return again<int64_t>(v);
    case 2:
      return again<double>(v);
    case 3:
      return again<bool>(v);
    case 4:
      return again<std::vector<std::string>>(v);
    case 5:
      return again<std::map<std::string, int64_t>>(v);
    case 6:
      return again<std::optional<std::string>>(v);
    case 7:
      return again<Rec>(v);
    default:
      return again<std::vector<Rec>>(v);
  }
}

struct World {
  shell::Registry registry;
  std::vector<uint32_t> ids;
  std::unique_ptr<shell::Bridge> bridge;
  std::mutex mu;  // guards frames
  std::vector<std::string> frames;

  World() {
    auto svc = shell::ServiceBinder<Echo>(std::make_shared<Echo>(), shell::service_package("echo"), "Echo")
                   .method("Str", &Echo::Str)
                   .method("Int", &Echo::Int)
                   .method("Num", &Echo::Num)
                   .method("Flag", &Echo::Flag)
                   .method("List", &Echo::List)
                   .method("Dict", &Echo::Dict)
                   .method("Maybe", &Echo::Maybe)
                   .method("Record", &Echo::Record)
                   .method("Two", &Echo::Two)
                   .build();
    for (const auto& m : svc.methods) ids.push_back(m.id);
    if (!registry.add(std::move(svc))) std::abort();
    bridge = std::make_unique<shell::Bridge>(
        [this](uint32_t id, const std::vector<json::Value>& args) -> Result<std::string> {
          const shell::BoundMethod* m = registry.find(id);
          if (!m) return fail("no such method");
          return m->invoke(args);
        },
        nullptr, "fuzz.bridge");
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  World& w = world();
  {
    std::lock_guard lk(w.mu);
    w.frames.clear();
  }
  auto session = w.bridge->open([&w](std::string frame) {
    std::lock_guard lk(w.mu);
    w.frames.push_back(std::move(frame));
  });
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool call = data[0] < 0x80;
  const size_t method = data[0] % w.ids.size();
  if (call) {
    session->receive("{\"t\":\"call\",\"seq\":1,\"id\":" + std::to_string(w.ids[method]) +
                     ",\"args\":" + std::string(rest) + "}");
  } else {
    for (size_t at = 0; at <= rest.size();) {
      size_t end = rest.find('\n', at);
      if (end == std::string_view::npos) end = rest.size();
      session->receive(rest.substr(at, end - at));
      at = end + 1;
    }
  }
  w.bridge->wait_idle();
  session->close();
  std::vector<std::string> frames;
  {
    std::lock_guard lk(w.mu);
    frames.swap(w.frames);
  }
  for (const auto& f : frames)
    if (!json::parse(f)) std::abort();  // the bridge writes JSON only
  if (!call) return 0;
  // The frame is well formed up to its arguments: a parse failure answers nothing (no seq).
  if (!json::parse("{\"t\":\"call\",\"seq\":1,\"id\":1,\"args\":" + std::string(rest) + "}")) {
    if (!frames.empty()) std::abort();
    return 0;
  }
  if (frames.size() != 1) std::abort();
  auto f = json::parse(frames[0]);
  if (f->get_string("t") != "result") std::abort();
  const json::Value* ok = f->find("ok");
  if (!ok || !ok->is_bool()) std::abort();
  if (ok->as_bool()) {
    const json::Value* v = f->find("value");
    if (!v) std::abort();
    auto first = roundTrip(method, *v);
    if (!first) std::abort();  // what a method returned does not decode again
    auto reparsed = json::parse(*first);
    if (!reparsed || roundTrip(method, *reparsed) != first) std::abort();
  }
  return 0;
}
