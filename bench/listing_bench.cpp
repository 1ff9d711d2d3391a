// A bound listing against the same REST call made directly. The bound side is the call as
// the page makes it: a call frame over the UI server's bridge websocket to the Material
// service's ListMaterials, through the backend client to devcloud and back, until the page
// has the whole result frame (the page's own parse of that frame is not timed, as the direct
// side's one parse stands for it). The direct side is the same GET of /api/materials with the
// same token, answered by the same devcloud, and one parse of the body. The two sides take
// turns call by call in one run, at 100, 1,000 and 10,000 materials listed in one page, in
// a process whose allocator is set as the program sets it at its start.
// Before timing, each load checks that the page's value is, byte for byte, what decoding the
// envelope's data as text into the records and encoding them gives for the same answer.
// Prints each load's medians and ratio (the median of the rounds' ratios), then the ratio at
// 10,000 last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/json.h"
#include "bench/load_average.h"
#include "core/services/material/material.h"
#include "devcloud/testing.h"
#include "internal/apiclient/client.h"
#include "platform/http/http.h"
#include "platform/httpserver/testing.h"
#include "platform/shell/bridge.h"
#include "platform/shell/ui_server.h"

namespace json = corvanta::json;
namespace shell = corvanta::shell;
namespace apiclient = corvanta::apiclient;
namespace http = corvanta::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPhone = "13912345678";
constexpr const char* kPassword = "bench-pass-123";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Adds materials to the logged-in account until it holds `n`.
bool fill(apiclient::Client& c, int have, int n) {
  std::vector<apiclient::MaterialCreateItem> items;
  for (int i = have; i < n; ++i) {
    std::string path = "/home/user/视频/素材 " + std::to_string(i) + ".mp4";
    items.push_back({"素材 <" + std::to_string(i) + "> & 片段",
                     0,
                     1 + i % 2,
                     "备注 " + std::to_string(i),
                     {"口播", "tag" + std::to_string(i % 7)},
                     path,
                     path,
                     i % 3 == 0,
                     1048576 + i,
                     1920,
                     1080,
                     30 + i % 600,
                     i % 5 == 0,
                     1 + i % 2});
  }
  for (size_t off = 0; off < items.size(); off += 2000) {
    std::vector<apiclient::MaterialCreateItem> part(items.begin() + off,
                                                    items.begin() + std::min(items.size(), off + 2000));
    auto r = c.CreateMaterials(part);
    if (!r) {
      std::fprintf(stderr, "creating materials: %s\n", r.error().what().c_str());
      return false;
    }
  }
  return true;
}

// The envelope as text: the answer's data member kept as raw text.
struct textEnvelope {
  int64_t code = 0;
  std::string msg;
  json::Raw data;
};
inline auto json_fields(const textEnvelope*) {
  return json::fields(json::field(&textEnvelope::code, "code"), json::field(&textEnvelope::msg, "msg"),
                      json::field(&textEnvelope::data, "data"));
}

// The page's value for an answer body, by way of the data member's text: the list decoded
// from it (null entries of the list dropped) and encoded as the bridge encodes results.
std::string page_value_via_text(const std::string& body) {
  textEnvelope env;
  if (!json::unmarshal(body, env)) return "(no envelope)";
  auto v = json::parse(env.data.text);
  if (!v) return "(no data)";
  if (json::Value* list = v->find("list"); list && list->is_array())
    std::erase_if(list->as_array(), [](const json::Value& x) { return x.is_null(); });
  apiclient::MaterialList out;
  if (!json::from_value(*v, out)) return "(not a list)";
  return json::marshal(out).value_or("(no encoding)");
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator settings the program makes at its start.
  corvanta::allocator::keep_freed_memory();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  std::printf("load average at start: %s\n", load_average().c_str());

  corvanta::devcloud::testing::Devcloud cloud({"--demo-phone", kPhone, "--demo-password", kPassword});
  if (!cloud.ok()) {
    std::fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
    return 1;
  }
  auto client = apiclient::Client::New(cloud.url(), nullptr);
  if (auto r = client->Login(kPhone, kPassword, "", ""); !r) {
    std::fprintf(stderr, "login: %s\n", r.error().what().c_str());
    return 1;
  }
  const std::string token = client->Credential()->Token;

  // The Material service bound and served by the UI server's bridge, as start-up wires it.
  auto svc = std::make_shared<corvanta::services::material::Service>(client, nullptr);
  shell::BoundService bound = corvanta::services::material::bind(svc);
  std::map<uint32_t, shell::Invoker> methods;
  uint32_t list_id = 0;
  for (const auto& m : bound.methods) {
    methods[m.id] = m.invoke;
    if (m.method == "ListMaterials") list_id = m.id;
  }
  shell::Bridge bridge(
      [&](uint32_t id, const std::vector<json::Value>& args) -> corvanta::Result<std::string> {
        auto it = methods.find(id);
        if (it == methods.end()) return corvanta::fail(corvanta::Error("未知的方法编号"));
        return it->second(args);
      },
      nullptr, "bench");
  shell::UiServerOptions o;
  o.access = shell::UiAccess::create();
  shell::UiServer ui(o, bridge);
  if (auto r = ui.start(); !r) {
    std::fprintf(stderr, "UI server: %s\n", r.error().what().c_str());
    return 1;
  }
  corvanta::httptest::WsClient page;
  if (page.connect(ui.port(), "/bridge",
                   {"Origin: " + o.access->origin(),
                    "Cookie: " + std::string(shell::UiAccess::kCookieName) + "=" + o.access->session()}) != 101) {
    std::fprintf(stderr, "bridge: no websocket\n");
    return 1;
  }

  http::Client direct;
  int64_t seq = 0;
  std::string last_value;

  auto bound_call = [&](int n) -> double {
    std::string frame = R"({"t":"call","seq":)" + std::to_string(++seq) + R"(,"id":)" + std::to_string(list_id) +
                        R"(,"args":[{"ClassID":0,"Keyword":"","ParseStatus":-1,"Page":1,"Size":)" + std::to_string(n) +
                        "}]}";
    auto t = Clock::now();
    page.send_text(frame);
    auto reply = page.read_text(std::chrono::seconds(60));
    double ms = ms_since(t);
    std::string head = R"({"t":"result","seq":)" + std::to_string(seq) + R"(,"ok":true,"value":)";
    if (!reply || reply->compare(0, head.size(), head) != 0) {
      std::fprintf(stderr, "bound call failed: %.200s\n", reply ? reply->c_str() : "(no answer)");
      std::exit(1);
    }
    last_value = reply->substr(head.size(), reply->size() - head.size() - 1);
    return ms;
  };
  auto direct_call = [&](int n) -> double {
    http::Request req;
    req.method = "GET";
    req.url = cloud.url() + "/api/materials?page=1&size=" + std::to_string(n);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", "Bearer " + token);
    auto t = Clock::now();
    auto resp = direct.Do(req);
    auto v = resp ? json::parse(resp->body) : corvanta::Result<json::Value>(corvanta::fail(resp.error()));
    double ms = ms_since(t);
    if (!v || v->find("data") == nullptr) {
      std::fprintf(stderr, "direct call failed\n");
      std::exit(1);
    }
    return ms;
  };

  std::printf("%-10s %12s %12s %8s\n", "materials", "bound ms", "direct ms", "ratio");
  int have = 0;
  double last_ratio = 0;
  for (int n : {100, 1000, 10000}) {
    if (!fill(*client, have, n)) return 1;
    have = n;
    // One unmeasured call of each side first (connections, caches), and the page's bytes.
    bound_call(n);
    direct_call(n);
    {
      http::Request req;
      req.method = "GET";
      req.url = cloud.url() + "/api/materials?page=1&size=" + std::to_string(n);
      req.headers.set("Authorization", "Bearer " + token);
      auto resp = direct.Do(req);
      if (!resp || page_value_via_text(resp->body) != last_value) {
        std::fprintf(stderr, "the page's value at %d materials differs from the data decoded as text\n", n);
        return 1;
      }
    }
    std::vector<double> b, d, ratios;
    for (int r = 0; r < rounds; ++r) {
      // The order alternates, so neither side always runs right after the other.
      double bm, dm;
      if (r % 2) {
        bm = bound_call(n);
        dm = direct_call(n);
      } else {
        dm = direct_call(n);
        bm = bound_call(n);
      }
      b.push_back(bm);
      d.push_back(dm);
      ratios.push_back(bm / dm);
    }
    last_ratio = median(ratios);
    std::printf("%-10d %12.2f %12.2f %8.3f\n", n, median(b), median(d), last_ratio);
  }
  page.disconnect();
  ui.stop();
  std::printf("load average at end: %s\n", load_average().c_str());
  std::printf("bound / direct at 10000 materials:\n");
  std::printf("ratio: %.3f\n", last_ratio);
  return 0;
}
