// The generation tools against the real devcloud, over a real SQLite file, called through
// their function-tool interface as the model calls them.
#include "internal/canvasagent/tool/gentool/gentool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/tool/assettool/assettool.h"
#include "internal/canvasagent/tool/mediatool/mediatool.h"
#include "internal/canvasgen/adapters.h"
#include "internal/canvasgen/testing.h"

namespace corvanta::gentools {
namespace {

using namespace std::chrono_literals;

// Gives each test the generation and asset tools in one registry, a run context, and helpers that
// edit the canvas as the user would.
class CanvasGenTools : public canvasgen::testing::GenerationTest {
 protected:
  void SetUp() override {
    GenerationTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would work on a half-built fixture.
    if (HasFatalFailure()) return;
    client = logged_in();
    canvasgen::Options o;
    // Short polling keeps tests that wait for a generation quick.
    o.pollInterval = 20ms;
    o.bus = bus;
    o.history = repo;
    // Nothing is uploaded: a local file gets a fixed address, and without one the remote address
    // is kept.
    o.ensureRemote = [](const std::string& local, const std::string& remote) -> Result<std::string> {
      return local.empty() ? remote : "https://oss.example/x";
    };
    service = std::make_shared<canvasgen::Service>(store, canvasgen::BackendClient(client),
                                                   canvasgen::AssetLocalizer(manager),
                                                   std::make_shared<canvasgen::RepoTracker>(repo), std::move(o));
    Register(reg, store, client, service);
    // Registered second, so these names follow the group's own in the registry order checked
    // below.
    assettools::Register(reg, client, store, canvasgen::AssetLocalizer(manager));
  }
  void TearDown() override {
    service.reset();
    GenerationTest::TearDown();
  }

  // A null `c` means the fixture's run context; tests pass their own to leave the run context out
  // or to cancel the call.
  Result<json::Value> call(const std::string& name, const std::string& args, const Context* c = nullptr) {
    canvastools::Entry e;
    if (!reg.Lookup(name, &e)) return fail(Error("no tool " + name));
    auto r = e.Tool->Call(c ? *c : ctx, args);
    if (!r) return fail(r.error());
    // The tool's answer arrives as std::any and must hold a json::Value; any other type makes this
    // throw.
    return std::any_cast<json::Value>(*r);
  }
  json::Value ok(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    // The streamed part is evaluated only when the expectation fails, so error() is not touched on
    // success.
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    // The expectation does not stop the test; after a failure the caller goes on with an empty
    // value.
    return r ? *r : json::Value();
  }
  std::string err(const std::string& name, const std::string& args, const Context* c = nullptr) {
    auto r = call(name, args, c);
    EXPECT_FALSE(r) << name;
    return r ? std::string() : r.error().message();
  }
  // Writes as the user and not as the agent, with status "ready" whatever the data holds.
  void addNode(const std::string& id, const std::string& type, const std::string& data) {
    auto c = store->Load(rc.CanvasID, rc.ProjectID);
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = canvas::Node{};
    op.Node->ID = id;
    op.Node->Type = type;
    // The parse result is used unchecked, so `data` has to be valid JSON.
    op.Node->Data = *json::parse(data);
    op.Node->Status = "ready";
    // The canvas is loaded just before for its revision, which lets consecutive calls build on
    // each other.
    auto r = store->Submit(canvas::Patch{rc.CanvasID, c->Revision, 0, {op}, {"user", "", ""}}, rc.ProjectID);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Each edge gets a new id, so the same two nodes can be wired more than once.
  void addEdge(const std::string& from, const std::string& to) {
    auto c = store->Load(rc.CanvasID, rc.ProjectID);
    canvas::Op op;
    op.Type = canvas::kOpAddEdge;
    op.Edge.emplace();
    op.Edge->ID = canvas::NewID("edge");
    op.Edge->Source = from;
    op.Edge->Target = to;
    ASSERT_TRUE(store->Submit(canvas::Patch{rc.CanvasID, c->Revision, 0, {op}, {"user", "", ""}}, rc.ProjectID));
  }
  // Tells devcloud how its next generations behave, so call it before submitting.
  void script(const json::Value& s) { cloud().admin("POST", "/admin/generation/script", &s); }
  // Gives 0 when the backend lists no model of the kind.
  int64_t firstModel(const std::string& kind) {
    auto list = ok("gen_list_models", R"({"kind":")" + kind + R"("})");
    return list.as_array().empty() ? 0 : *list.as_array()[0].find("id")->as_int();
  }

  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<canvasgen::Service> service;
  canvastools::Registry reg;
  runctx::RunContext rc{"1:0123456789ab", runctx::CanvasID(1), 1, runctx::kModeExecute};
  // Built from `rc`, which therefore has to be declared first. The helpers and the tools thus work
  // on the same canvas.
  Context ctx = runctx::With(Context::background(), rc);
};

// The order matters as much as the set, since it is the order in which the model is offered the
// tools.
TEST_F(CanvasGenTools, RegistryOrderAndModelLists) {
  std::vector<std::string> want = {"gen_submit_node",        "gen_list_models",        "gen_wait",
                                   "gen_node_status",        "image_get_capabilities", "image_get_config",
                                   "image_set_model",        "image_set_prompt",       "image_set_params",
                                   "video_get_capabilities", "video_get_config",       "video_set_params",
                                   "asr_get_capabilities",   "asr_get_config",         "asr_set_params",
                                   "tts_get_capabilities",   "tts_get_config",         "tts_set_params"};
  want.push_back("asset_search");
  want.push_back("asset_local_status");
  EXPECT_EQ(reg.Ordered(), want);
  EXPECT_TRUE(reg.Blacklist().empty());

  EXPECT_EQ(err("gen_list_models", R"({"kind":"Image"})"),
            "kind \"Image\" 不合法，合法取值：image / video / asr / tts");
  auto asr = ok("gen_list_models", R"({"kind":"asr"})");
  ASSERT_FALSE(asr.as_array().empty());
  // An asr model has no ratios at all, which must read as null, while an image model gives an
  // array.
  EXPECT_TRUE(asr.as_array()[0].find("ratios")->is_null());
  auto image = ok("gen_list_models", R"({"kind":"image"})");
  ASSERT_FALSE(image.as_array().empty());
  EXPECT_TRUE(image.as_array()[0].find("ratios")->is_array());

  Context none = Context::background();
  EXPECT_EQ(err("gen_node_status", "{}", &none), "缺少会话上下文,无法定位画布");
  EXPECT_EQ(err("image_get_config", R"({"node_id":"x"})", &none), "缺少会话上下文,无法定位画布");
  // With model_id 0 and nothing else there is no parameter to set, and this is reported before the
  // run context is looked up; otherwise the text of the two lines above would come back.
  EXPECT_EQ(err("image_set_params", R"({"node_id":"x","model_id":0})", &none), "至少需要设置一个参数");
}

TEST_F(CanvasGenTools, WaitTimesOutOnAnEndlessTaskAndStopsWithTheRun) {
  auto empty = ok("gen_wait", "{}");
  EXPECT_EQ(empty.get_string("message"), "没有正在生成的节点，无需等待");
  // Nothing to wait for must still give an empty list, not null.
  EXPECT_EQ(empty.find("nodes")->dump(), "[]");

  // At 20 ms a poll, 100000 polls take 2000 seconds, so the task cannot end while the test runs.
  script(json::Value::object({{"kind", "video"}, {"polls", 100000}}));
  int64_t model = firstModel("video");
  addNode("vid", "video", corvanta::sprintf(R"({"model_id":%d,"prompt":"海浪","seconds":5})", model));
  auto sub = ok("gen_submit_node", R"({"node_id":"vid"})");
  EXPECT_EQ(sub.get_string("status"), "running");
  EXPECT_EQ(sub.get_string("message"),
            corvanta::sprintf("任务已提交(任务 %d),结果会自动回写到节点", *sub.find("task_id")->as_int()));

  auto start = std::chrono::steady_clock::now();
  auto w = ok("gen_wait", R"({"node_ids":["vid"],"timeout_seconds":1})");
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of slack under the limit of 1 second; the upper one shows that
  // the limit is kept.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(w.find("timed_out")->as_bool());
  EXPECT_EQ(
      w.get_string("message"),
      "等待超时：0 个已完成、0 个失败、1 个仍在云端生成（任务没有中断，结果会自动回写到节点；可再调 gen_wait 继续等）");
  // No ids are given, so the node is found through its task target.
  auto st = ok("gen_node_status", "{}");
  EXPECT_EQ(st.find("running")->as_int(), 1);
  EXPECT_EQ(st.find("nodes")->as_array()[0].get_string("progress"), "生成中");

  // The wait below has no limit of its own and would last the default 600 seconds. Cancelling
  // after 200 ms and returning within 1 second shows that the run's cancellation is noticed
  // between the slices.
  auto cancel = with_cancel(ctx);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  start = std::chrono::steady_clock::now();
  auto r = call("gen_wait", "{}", &cancel.ctx);
  // Joined before the assertion, because leaving the test with a joinable thread would end the
  // whole process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // An unknown id is refused while the targets are chosen, before any waiting.
  EXPECT_EQ(err("gen_wait", R"({"node_ids":["nope"]})"), "节点 nope 不存在");
}

TEST_F(CanvasGenTools, TTSCapabilitiesReadTheWholeVoiceCatalogue) {
  int64_t model = firstModel("tts");
  // The rate is written as an integer on purpose, for the check of the float reader below.
  addNode("t", "tts", corvanta::sprintf(R"({"model_id":%d,"rate":2})", model));
  json::Value::Array page;
  for (int i = 1; i <= 200; ++i)
    page.push_back(json::Value::object({{"id", i}, {"name", "音色"}, {"gender", "female"}, {"model_id", model}}));
  std::string body =
      json::Value::object({{"code", 0}, {"msg", "ok"}, {"data", json::Value::object({{"list", page}, {"total", 450}})}})
          .dump();
  // The same body answers each page, so every request brings 200 voices and claims a total of 450.
  cloud().force("/api/voices", 200, body);
  // Clears the recorded requests so that the count below covers this one call.
  cloud().admin("DELETE", "/admin/requests");
  auto caps = ok("tts_get_capabilities", R"({"node_id":"t"})");
  EXPECT_EQ(cloud().requests("/api/voices").size(), 3u);  // pages 1 to 3 reach the total of 450
  // Three pages of 200 make 600: the voices received are returned as they are, not cut to the
  // claimed total.
  EXPECT_EQ(caps.find("voices")->size(), 600u);
  EXPECT_EQ(caps.get_string("node_id"), "t");

  auto cfg = ok("tts_get_config", R"({"node_id":"t"})");
  EXPECT_EQ(cfg.find("rate")->as_double(), 2);  // a whole number stored as an integer still reads
  // The node sets neither pitch nor volume, so these two are the defaults.
  EXPECT_EQ(cfg.find("pitch")->as_double(), 1);
  EXPECT_EQ(cfg.find("volume")->as_int(), 100);
  EXPECT_TRUE(cfg.get_string("message").starts_with("节点尚未设置音色"));
  EXPECT_EQ(err("image_get_capabilities", R"({"node_id":"t"})"), "节点 t 不是 image 类型");
}

// Follows one image node from no model to ready, then checks how an asr node's hints are stored
// and cleared.
TEST_F(CanvasGenTools, ConfigurationReportsInputsAndWritesParameters) {
  int64_t model = firstModel("image");
  // The stored reference carries no "source", which must come out as an empty string below.
  addNode("img", "image", R"({"ref_media":[{"kind":"image","url":"https://x/r.png","node_id":"r"}]})");
  addNode("up1", "image", R"({"url":"https://x/1.png","name":"一"})");
  // A video wired into an image node, there to show that it is not counted as a reference image.
  addNode("upv", "video", "{}");
  addEdge("up1", "img");
  // Wired twice on purpose: each edge counts as its own input.
  addEdge("up1", "img");
  addEdge("upv", "img");

  auto cfg = ok("image_get_config", R"({"node_id":"img"})");
  EXPECT_EQ(cfg.get_string("message"), "节点未设置模型,请先用 image_set_model 设置");
  EXPECT_EQ(err("image_get_capabilities", R"({"node_id":"img"})"), "节点未设置模型,请先用 image_set_model 设置模型");
  // An unknown model is refused when it is set, not only at submission.
  EXPECT_EQ(err("image_set_model", R"({"node_id":"img","model_id":999999})"), "模型 999999 不存在或不可用");
  EXPECT_EQ(err("image_set_model", corvanta::sprintf(R"({"node_id":"ghost","model_id":%d})", model)),
            "节点 ghost 不存在");
  auto set = ok("image_set_model", corvanta::sprintf(R"({"node_id":"img","model_id":%d})", model));
  EXPECT_EQ(set.get_string("message"), "已设置模型");
  auto p = ok("image_set_params", R"({"node_id":"img","prompt":"","ratio":"16:9"})");
  // The empty prompt counts as a parameter that was given, so prompt and ratio make 2.
  EXPECT_EQ(p.get_string("message"), "已设置 2 个参数");
  // Yet an empty prompt is no prompt when readiness is judged.
  EXPECT_EQ(ok("image_get_config", R"({"node_id":"img"})").get_string("message"),
            "节点缺少提示词,请用 image_set_prompt 设置");
  // Blanks alone do pass as a prompt, as the next message shows.
  ok("image_set_prompt", R"({"node_id":"img","prompt":"  "})");
  cfg = ok("image_get_config", R"({"node_id":"img"})");
  // One item from the node's list and two edges from up1 make 3; the video adds none.
  EXPECT_EQ(cfg.get_string("message"), "配置已就绪,有 3 张参考图,可直接提交生成");
  auto refs = cfg.find("ref_images")->as_array();
  ASSERT_EQ(refs.size(), 3u);
  // The stored list comes first, then the wired nodes in edge order.
  EXPECT_EQ(refs[0].get_string("source"), "");
  EXPECT_EQ(refs[1].get_string("source"), "edge");
  EXPECT_EQ(refs[1].get_string("name"), "一");
  auto caps = ok("image_get_capabilities", R"({"node_id":"img"})");
  EXPECT_EQ(*caps.find("model_id")->as_int(), model);

  addNode("a", "asr", "{}");
  ok("asr_set_params", R"({"node_id":"a","language_hints":["zh","","en"],"model_id":1})");
  auto a = ok("asr_get_config", R"({"node_id":"a"})");
  // The empty hint between the two languages is dropped.
  EXPECT_EQ(a.find("language_hints")->dump(), R"(["zh","en"])");
  EXPECT_TRUE(a.find("audio_input")->is_null());
  // An empty list clears the hints, which then read as null and not as [].
  ok("asr_set_params", R"({"node_id":"a","language_hints":[]})");
  EXPECT_TRUE(ok("asr_get_config", R"({"node_id":"a"})").find("language_hints")->is_null());
}

// A tool loads the canvas and then submits; a second writer on the same node is meant to hit the
// gap between the two.
TEST_F(CanvasGenTools, AConflictingConcurrentWriteReturnsTheStoreText) {
  addNode("img", "image", "{}");
  std::atomic<bool> stop{false};
  std::thread user([&] {
    for (int i = 0; !stop; ++i) {
      // The user loads afresh each round, so these writes are based on a recent revision. Their
      // results are ignored, as some may lose the race.
      auto c = store->Load(rc.CanvasID, rc.ProjectID);
      canvas::Op op;
      op.Type = canvas::kOpUpdateNode;
      op.NodeID = "img";
      op.Fields = json::Value::object({{"name", i}});
      (void)store->Submit(canvas::Patch{rc.CanvasID, c->Revision, 0, {op}, {"user", "", ""}}, rc.ProjectID);
      std::this_thread::sleep_for(200us);
    }
  });
  std::optional<Error> refused;
  // The collision depends on timing, so the test tries until it happens, for 20 seconds at most.
  auto until = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; !refused && std::chrono::steady_clock::now() < until; ++i) {
    auto r = call("image_set_prompt", corvanta::sprintf(R"({"node_id":"img","prompt":"p%d"})", i));
    if (!r) refused = r.error();
  }
  // The writer is stopped and joined before any assertion can leave the test.
  stop = true;
  user.join();
  ASSERT_TRUE(refused);
  // The store's own text, unchanged: a conflict on the node, or (when the user's writes ran
  // past the arbitration window meanwhile) the revision gap.
  if (refused->is(canvas::ErrPatchConflict()))
    EXPECT_EQ(refused->message(), "节点 [img] 已被用户修改，请重新读取画布后再决定是否重试");
  else
    EXPECT_TRUE(refused->is(canvas::ErrRevisionGap())) << refused->message();
}

// The asset tools share this fixture: they read the generations the service made.
TEST_F(CanvasGenTools, AssetSearchAndLocalStatus) {
  EXPECT_EQ(err("asset_search", R"({"kind":"audio"})"), "kind \"audio\" 不合法，合法取值：image / video");
  // The generation ends within the submission itself, so no wait is needed before the search.
  script(json::Value::object({{"kind", "image"}, {"immediate", true}}));
  int64_t model = firstModel("image");
  // num 3 gives one task with three assets, whose seq runs from 0 to 2.
  addNode("img", "image",
          corvanta::sprintf(R"({"model_id":%d,"prompt":"一只红色的狐狸","num":3,"ratio":"1:1"})", model));
  auto sub = ok("gen_submit_node", R"({"node_id":"img"})");
  ASSERT_EQ(sub.get_string("status"), "done");
  int64_t task = *sub.find("task_id")->as_int();

  // A limit of 0 does not mean no results: all three assets come back.
  auto found = ok("asset_search", R"({"kind":"image","limit":0})");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.as_array()[2].find("seq")->as_int(), 2);
  EXPECT_EQ(found.as_array()[0].get_string("status"), "已完成");
  EXPECT_EQ(ok("asset_search", R"({"kind":"image","limit":2})").size(), 2u);
  EXPECT_EQ(ok("asset_search", R"({"kind":"video"})").size(), 0u);

  EXPECT_EQ(err("asset_local_status", "{}"), "至少要给 node_ids 或 task_ids 之一");
  // Task ids alone do not say which kind of task they belong to, so the kind is required with
  // them.
  EXPECT_EQ(err("asset_local_status", R"({"task_ids":[1]})"), "按 task_ids 查时必须给 kind，合法取值：image / video");
  // A download the cache already started in the background may still be running.
  json::Value st;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    // Of the three ids, 0 is dropped, the real task gives an item and 999999 gives one without a
    // record: two items in all.
    st = ok("asset_local_status",
            corvanta::sprintf(R"({"task_ids":[0,%d,999999],"kind":"image","ensure_local":true})", task));
    if (st.find("ready")->as_int() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(st.find("items")->size(), 2u);
  EXPECT_TRUE(st.find("items")->as_array()[0].find("is_local")->as_bool());
  EXPECT_EQ(st.find("items")->as_array()[0].get_string("progress"), "已在本机");
  EXPECT_EQ(st.find("items")->as_array()[1].get_string("progress"), "没有本地化记录（产出可能还没出来，或未登记）");
  EXPECT_EQ(st.get_string("message"), "2 条素材：1 已在本机、0 正在/待下载、1 无本地化记录");
  // Going through the node must lead to the same task as the submission returned.
  auto byNode = ok("asset_local_status", R"({"node_ids":["img"]})");
  EXPECT_EQ(*byNode.find("items")->as_array()[0].find("task_id")->as_int(), task);
  Context none = Context::background();
  // The asset tools have their own wording here, with a full-width comma, so it differs from
  // kNoRunContext.
  EXPECT_EQ(err("asset_local_status", R"({"node_ids":["img"]})", &none), "缺少会话上下文，无法定位画布");
  // 61 characters are cut to 60 and the ellipsis is added on top.
  EXPECT_EQ(assettools::truncate(std::string(61, 'a'), 60), std::string(60, 'a') + "…");
}

// The media tools on a video that devcloud generated: ffmpeg reads the node's result
// address and its product becomes a new node.
TEST_F(CanvasGenTools, MediaFFmpegScalesAGeneratedVideoIntoANewNode) {
  mediatool::Deps md;
  md.Store = store;
  md.Toolchain = mediatool::Detect("", "");
  md.BaseDir = (dir.path() / "work").string();
  // Shared with the service, so that a file the media tool produces is known to the service too;
  // the last check relies on it.
  md.LocalFiles = service->LocalFiles();
  md.TrustedOrigins = {client->BaseURL()};  // the stand-in backend serves the generated video
  ASSERT_TRUE(mediatool::Register(reg, md));

  script(json::Value::object({{"kind", "video"}, {"polls", 1}}));
  int64_t model = firstModel("video");
  addNode("vid", "video", corvanta::sprintf(R"({"model_id":%d,"prompt":"海浪","seconds":1})", model));
  ok("gen_submit_node", R"({"node_id":"vid"})");
  // ffmpeg needs the result address, so the generation has to be done before the next step.
  auto w = ok("gen_wait", R"({"node_ids":["vid"],"timeout_seconds":60})");
  ASSERT_EQ(w.find("done")->as_int(), 1) << w.dump();

  // scale=160:-2 sets the width to 160 and lets ffmpeg pick an even height that keeps the
  // proportions; -an drops the sound.
  auto out = ok(
      "media_ffmpeg",
      R"({"input_nodes":["vid"],"args":["-vf","scale=160:-2","-an"],"output_name":"small.mp4","create_node_type":"video"})");
  ASSERT_FALSE(out.get_string("node_id").empty());
  // Asks for the width of the first video stream only, printed bare, so the output is just the
  // number.
  auto probe = ok(
      "media_ffprobe",
      corvanta::sprintf(
          R"({"input_node":"%s","args":["-v","error","-select_streams","v:0","-show_entries","stream=width","-of","csv=p=0"]})",
          out.get_string("node_id")));
  EXPECT_EQ(probe.get_string("output"), "160");
  // The product counts as placed: a later generation may upload it.
  EXPECT_TRUE(service->LocalFiles()->Check(out.get_string("output_path")));
}

}  // namespace
}  // namespace corvanta::gentools
