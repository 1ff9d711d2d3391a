// The generation service against the real devcloud, over a real SQLite file holding the
// canvas, its revisions, the node-task rows and the asset cache. Generation tasks are
// scripted through devcloud's admin interface; polls run every 20 ms instead of 4 s.
#include "internal/canvasgen/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/testing.h"
#include "internal/canvasgen/adapters.h"
#include "internal/canvasgen/testing.h"

namespace corvanta::canvasgen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a service with fast polling on top of the shared cloud, store and asset manager.
class CanvasgenService : public testing::GenerationTest {
 protected:
  void SetUp() override {
    GenerationTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // before the service uses what it should have made.
    if (HasFatalFailure()) return;
    service = makeService(20ms);
  }
  void TearDown() override {
    // The service goes first: its watcher threads still use the store and manager that the base
    // class takes down.
    service.reset();
    GenerationTest::TearDown();
  }

  // `listen`: the service sees user patches as they are accepted.
  std::unique_ptr<Service> makeService(std::chrono::milliseconds interval, std::chrono::milliseconds max_watch = 60s,
                                       bool listen = true) {
    Options o;
    o.pollInterval = interval;
    o.maxWatch = max_watch;
    if (listen) o.bus = bus;
    o.history = repo;
    // The output folder alone is allowed, so files written under "private" need a placement by the
    // user.
    o.allowedFolders = {(dir.path() / "output").string()};
    // Stands in for the upload: it notes the local path and answers an address that keeps the file
    // name and drops the folders. Even a call with an empty path is noted, so an empty `uploads`
    // shows that the resolver never got this far.
    o.ensureRemote = [this](const std::string& local, const std::string& remote) -> Result<std::string> {
      std::lock_guard lk(mu);
      uploads.push_back(local);
      return local.empty() ? remote : "https://oss.example/" + fs::path(local).filename().string();
    };
    return std::make_unique<Service>(store, BackendClient(logged_in()), AssetLocalizer(manager),
                                     std::make_shared<RepoTracker>(repo), std::move(o));
  }

  void script(const json::Value& s) { cloud().admin("POST", "/admin/generation/script", &s); }

  // Adds a node through a patch of the given origin.
  void addNode(const std::string& id, const std::string& type, const char* data, const char* origin = "agent") {
    // Going through the store rather than writing rows gives the patch a revision and an origin,
    // and the origin decides whether the local files in it count as placed by the user.
    auto c = store->Load(kCanvas, 1);
    ASSERT_TRUE(c);
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = canvas::Node{};
    op.Node->ID = id;
    op.Node->Type = type;
    op.Node->Data = *json::parse(data);
    canvas::Patch p{kCanvas, c->Revision, 0, {op}, {origin, "", ""}};
    auto r = store->Submit(p, 1);
    ASSERT_TRUE(r) << r.error().message();
  }
  canvas::Node node(const std::string& id) {
    auto c = store->Load(kCanvas, 1);
    // Points into the loaded canvas, which ends with this function, so the node is returned by
    // copy. A missing node comes back as a default one.
    const canvas::Node* n = c ? c->FindNode(id) : nullptr;
    return n ? *n : canvas::Node{};
  }
  Result<SubmitOut> submit(const std::string& id, const char* origin = "agent", Params p = {}) {
    return service->Submit(SubmitIn{kCanvas, 1, id, std::move(p), {origin, "", ""}});
  }
  std::string nodeTaskStatus(const std::string& kind, int64_t task_id) {
    auto s = db->SQL()->session();
    auto st = s->query("SELECT status FROM canvas_node_task WHERE kind = ? AND task_id = ?", kind, task_id);
    // A failed query and a missing row both give an empty string.
    if (!st || !st->step().value_or(false)) return {};
    return st->text(0);
  }
  std::string writeFile(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "media";
    return p.string();
  }

  static constexpr const char* kCanvas = "canvas-1";
  std::unique_ptr<Service> service;
  std::mutex mu;  // guards uploads
  std::vector<std::string> uploads;
};

// Covers the path on which Submit settles the node itself and no watcher is needed.
TEST_F(CanvasgenService, ImageAnsweredAtOnceLeavesTheFirstURLAndCachesAllThree) {
  script(json::Value::object({{"kind", "image"}, {"immediate", true}}));
  addNode("img", "image", R"({"model_id":1,"prompt":"a red fox","num":3,"ratio":"1:1"})");
  auto out = submit("img");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Status, "done");
  ASSERT_EQ(out->URLs.size(), 3u);
  EXPECT_GT(out->TaskID, 0);
  canvas::Node n = node("img");
  EXPECT_EQ(n.Status, "done");
  EXPECT_EQ(n.Data.get_string("url"), out->URLs[0]);
  // The settling patch sets the marker to null, which removes the key.
  EXPECT_FALSE(n.Data.find("submit_pending"));
  ASSERT_TRUE(n.TaskRef);
  EXPECT_EQ(n.TaskRef->TaskID, out->TaskID);
  // The row keeps the status that the tracker wrote, although the node is already done.
  EXPECT_EQ(nodeTaskStatus("image", out->TaskID), "queued");
  // The copies may arrive after Submit has returned, so the three sequence numbers 0 to 2 are
  // checked until they are local files on disk.
  EXPECT_TRUE(testkit::eventually(
      [&] {
        for (int i = 0; i < 3; ++i) {
          auto r = manager->Resolve("image", out->TaskID, i);
          if (!r || !*r || !(*r)->IsLocal || !fs::exists((*r)->Path)) return false;
        }
        return true;
      },
      30s));
  // The rule is stored for the last picture too. The model name and route ids are empty because
  // Submit does not fill them in.
  auto rule = manager->GetRule("image", out->TaskID, 2);
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule,
            R"({"kind":"image","model_id":1,"model_name":"","prompt":"a red fox","ratio":"1:1","quality":"","count":3,)"
            R"("ref_images":[],"route_ids":[]})");
}

TEST_F(CanvasgenService, VideoIsWatchedToDoneAtTheThirdPoll) {
  script(json::Value::object({{"kind", "video"}, {"polls", 3}}));
  addNode("vid", "video", R"({"model_id":2,"prompt":"waves","seconds":2})");
  auto out = submit("vid");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Status, "running");
  EXPECT_EQ(nodeTaskStatus("video", out->TaskID), "queued");
  // Submit tracks the task with sequence number 0, so the lookup needs the same.
  auto found = repo->FindNodeByTask("video", out->TaskID, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "vid");

  auto sig = service->Watch(kCanvas, 1, "vid");  // shares the watcher Submit started
  // Comparing the pointers shows that a repeated watch joins the existing watcher instead of
  // starting another.
  EXPECT_EQ(sig, service->Watch(kCanvas, 1, "vid"));
  ASSERT_TRUE(sig->Wait(60s));
  canvas::Node n = node("vid");
  EXPECT_EQ(n.Status, "done");
  // The origin stays with whoever added the node, even though the last patch came from the
  // watcher.
  EXPECT_EQ(n.Origin, "agent");
  EXPECT_NE(n.Data.get_string("url").find(".mp4"), std::string::npos);
  EXPECT_EQ(canvas::DataInt(n.Data, "task_id"), out->TaskID);
  // Two reads find the task unfinished and the third finds it done; a fourth would mean the
  // watcher went on after settling.
  EXPECT_EQ(cloud().requests("/api/video/task/" + std::to_string(out->TaskID)).size(), 3u);
  // The settling patch is the watcher's own.
  auto revs = repo->ListRevisions(kCanvas, 1);
  ASSERT_TRUE(revs);
  // Revisions are listed newest first, so the front one is the settling patch.
  EXPECT_EQ(revs->front().Origin, "system");
  // Nothing left to watch once done.
  EXPECT_TRUE(service->Watch(kCanvas, 1, "vid")->IsSet());
}

TEST_F(CanvasgenService, FailedTasksSettleWithTheirTextOrAPlainOne) {
  // An empty backend message is replaced by a plain text and a given one is kept. A task that
  // succeeds without a result also fails the node, with a text that differs between video and
  // speech.
  struct Case {
    const char* kind;
    const char* data;
    json::Value script;
    const char* want;
  } cases[] = {
      {"video", R"({"model_id":2,"prompt":"x"})",
       json::Value::object({{"kind", "video"}, {"polls", 1}, {"outcome", "failed"}, {"error_msg", ""}}), "生成失败"},
      {"tts", R"({"model_id":3,"text":"你好","voice_id":4})",
       json::Value::object({{"kind", "tts"}, {"polls", 2}, {"outcome", "failed"}, {"error_msg", "音色已下线"}}),
       "音色已下线"},
      {"video", R"({"model_id":2,"prompt":"y"})",
       json::Value::object({{"kind", "video"}, {"polls", 1}, {"outcome", "empty"}}), "生成结果为空"},
      {"tts", R"({"model_id":3,"text":"好","voice_id":4})",
       json::Value::object({{"kind", "tts"}, {"polls", 1}, {"outcome", "empty"}}), "合成结果为空"},
  };
  int i = 0;
  for (auto& c : cases) {
    // A new node per case, n0 to n3, keeps one case's final state out of the next.
    std::string id = "n" + std::to_string(i++);
    // The script has to be in place before the submission that it is meant for.
    script(c.script);
    addNode(id, c.kind, c.data);
    auto out = submit(id);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(service->Watch(kCanvas, 1, id)->Wait(60s));
    canvas::Node n = node(id);
    EXPECT_EQ(n.Status, "failed") << id;
    EXPECT_EQ(n.Error, c.want) << id;
  }
}

TEST_F(CanvasgenService, SpeechIsSynthesisedAndRecognised) {
  addNode("tts", "tts", R"({"model_id":3,"text":"你好世界","voice_id":4,"volume":80})");
  auto out = submit("tts");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(service->Watch(kCanvas, 1, "tts")->Wait(60s));
  canvas::Node t = node("tts");
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_NE(t.Data.get_string("url").find(".wav"), std::string::npos);
  // Reads back what was sent, which shows that the node's volume of 80 survived merging and
  // reached the request.
  auto body = json::parse(cloud().requests("/api/tts/synthesize").back().get_string("body"));
  EXPECT_EQ(body->find("volume")->number_text(), "80");

  // A remote address, so the audio needs no placement by the user.
  addNode("asr", "asr", R"({"model_id":5,"audio_url":"https://cdn.example/a.wav","language_hints":["zh"]})");
  ASSERT_TRUE(submit("asr"));
  ASSERT_TRUE(service->Watch(kCanvas, 1, "asr")->Wait(60s));
  canvas::Node a = node("asr");
  EXPECT_EQ(a.Status, "done") << a.Error;
  EXPECT_FALSE(a.Data.get_string("recognition_text").empty());
  EXPECT_GT(a.Data.find("sentences")->size(), 0u);
}

// The first submission runs on its own thread, since Submit blocks until the backend has answered.
TEST_F(CanvasgenService, ASecondSubmissionOfANodeInProgressIsBusyAndOrdersNothing) {
  cloud().force("/api/image/generate", 0, "", "application/json", 1, 800);
  addNode("img", "image", R"({"model_id":1,"prompt":"slow"})");
  Result<SubmitOut> first = fail("unset");
  std::thread t([&] { first = submit("img"); });
  // The marker is committed before the order, so a running node means that the first submission
  // already holds the lock.
  ASSERT_TRUE(testkit::eventually([&] { return node("img").Status == "running"; }, 10s));
  auto second = submit("img");
  // The thread writes `first`, so it must have ended before the result is read.
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "该节点正在生成中，请等当前任务出结果后再提交");
  ASSERT_TRUE(first) << first.error().message();
  // The refused submission never reached the backend.
  EXPECT_EQ(cloud().requests("/api/image/generate").size(), 1u);
  // Once the task is over the node can be submitted again.
  ASSERT_TRUE(service->Watch(kCanvas, 1, "img")->Wait(60s));
  EXPECT_TRUE(submit("img"));
}

TEST_F(CanvasgenService, AnAnswerWithNeitherTaskNorURLFailsTheNode) {
  script(json::Value::object({{"kind", "image"}, {"no_task", true}}));
  addNode("img", "image", R"({"model_id":1,"prompt":"nothing"})");
  auto out = submit("img");
  ASSERT_FALSE(out);
  // The caller gets the cause with a prefix, while the node stores the bare cause checked below.
  EXPECT_EQ(out.error().message(), "提交生成失败: 服务端既没返回产出地址也没返回任务号");
  canvas::Node n = node("img");
  EXPECT_EQ(n.Status, "failed");
  EXPECT_EQ(n.Error, "服务端既没返回产出地址也没返回任务号");
  EXPECT_FALSE(n.Data.find("submit_pending"));
}

TEST_F(CanvasgenService, RefusalsBeforeOrderingLeaveTheCanvasUntouched) {
  addNode("txt", "text", R"({"prompt":"x"})");
  // The node type is checked before the settings, so a text node is refused for its type and not
  // for its missing model.
  auto r = submit("txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "该类型节点不支持生成：text");
  EXPECT_TRUE(is(r.error(), ErrUnsupported()));
  // This node has a text and a voice but no model_id, so validation is what stops it.
  addNode("tts", "tts", R"({"text":"x","voice_id":1})");
  EXPECT_EQ(submit("tts").error().message(), "请先选择生成模型");
  EXPECT_EQ(submit("missing").error().message(), "节点 missing 不存在");
  // Still a draft, because these refusals come before the running marker is written.
  EXPECT_EQ(node("tts").Status, "draft");
  EXPECT_TRUE(cloud().requests("/api/tts/synthesize").empty());
}

TEST_F(CanvasgenService, ALocalFileTheUserNeverPlacedIsNotUploaded) {
  // Lies outside the allowed output folder, and the patches that mention it come from the agent,
  // so neither ground for an upload applies.
  std::string secret = writeFile(dir.path() / "private" / "photo.png");
  addNode("img", "image",
          sprintf(R"({"model_id":1,"prompt":"x","ref_media":[{"kind":"image","local_path":"%s"}]})", secret).c_str());
  auto r = submit("img");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), sprintf("参考素材「%s」不可用: 不允许上传该本地文件：%s", secret, secret));
  // A connected node whose url the model pointed at a local file, and an ASR audio input.
  addNode("src", "image", sprintf(R"({"url":"%s","local_source":true})", secret).c_str());
  addNode("img2", "image", R"({"model_id":1,"prompt":"x"})");
  {
    auto c = store->Load(kCanvas, 1);
    canvas::Op op;
    op.Type = canvas::kOpAddEdge;
    op.Edge = canvas::Edge{"e1", "src", "img2", "", "", "", "agent", ""};
    ASSERT_TRUE(store->Submit(canvas::Patch{kCanvas, c->Revision, 0, {op}, {"agent", "", ""}}, 1));
  }
  r = submit("img2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), sprintf("上游节点 src 的参考素材不可用: 不允许上传该本地文件：%s", secret));
  // Recognition audio takes its own way through Submit and must meet the same rule.
  std::string audio = writeFile(dir.path() / "private" / "voice.wav");
  addNode("asr", "asr", sprintf(R"({"model_id":5,"audio_url":"%s"})", audio).c_str());
  r = submit("asr");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), sprintf("音频地址解析失败: 不允许上传该本地文件：%s", audio));
  // Neither the upload nor any of the orders was attempted, which the next lines confirm for the
  // backend.
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(cloud().requests("/api/image/generate").empty());
  EXPECT_TRUE(cloud().requests("/api/asr/recognize").empty());
  EXPECT_EQ(node("img").Status, "draft");
}

TEST_F(CanvasgenService, FilesTheUserPlacedOrTheProgramOwnsAreUploaded) {
  std::string placed = writeFile(dir.path() / "private" / "mine.png");
  // Allowed by its folder alone: no user patch mentions it.
  std::string output = writeFile(dir.path() / "output" / "image" / "made.jpg");
  // The user origin makes the service record the path when the patch arrives on the bus.
  addNode("u", "image", sprintf(R"({"url":"%s","local_source":true})", placed).c_str(), "user");
  script(json::Value::object({{"kind", "image"}, {"immediate", true}}));
  addNode(
      "img", "image",
      sprintf(R"({"model_id":1,"prompt":"x","ref_media":[{"kind":"image","local_path":"%s"},{"node_id":"u"}]})", output)
          .c_str());
  auto c = store->Load(kCanvas, 1);
  canvas::Op op;
  // Connects u as an upstream node of img, which refers to it by node_id.
  op.Type = canvas::kOpAddEdge;
  op.Edge = canvas::Edge{"e1", "u", "img", "", "", "", "user", ""};
  ASSERT_TRUE(store->Submit(canvas::Patch{kCanvas, c->Revision, 0, {op}, {"user", "", ""}}, 1));
  auto out = submit("img");
  ASSERT_TRUE(out) << out.error().message();
  // The references keep the order of ref_media: the output file first, then the user's node.
  EXPECT_EQ(out->RefImages, (std::vector<std::string>{"https://oss.example/made.jpg", "https://oss.example/mine.png"}));
  auto body = json::parse(cloud().requests("/api/image/generate").back().get_string("body"));
  EXPECT_EQ(body->find("ref_images")->size(), 2u);
}

TEST_F(CanvasgenService, FilesTheUserPlacedInAnEarlierRunAreUploaded) {
  std::string placed = writeFile(dir.path() / "private" / "old.wav");
  // Starts with the other file's full path, so a lookup that matched prefixes or parts of a path
  // would mix the two up.
  std::string longer = writeFile(dir.path() / "private" / "old.wav.mp3");
  // With no bus, the new service can learn of the placement only from the stored history, as after
  // a restart.
  service = makeService(20ms, 60s, false);  // sees no patch as it happens
  addNode("asr", "asr", sprintf(R"({"model_id":5,"audio_url":"%s"})", placed).c_str(), "user");
  addNode("asr2", "asr", sprintf(R"({"model_id":5,"audio_url":"%s"})", longer).c_str(), "agent");
  auto out = submit("asr");
  ASSERT_TRUE(out) << out.error().message();
  // The node now holds the uploaded address instead of the local path, written along with the
  // running marker.
  EXPECT_EQ(node("asr").Data.get_string("audio_url"), "https://oss.example/old.wav");
  // The agent's patch mentions the longer path, and that does not count as a placement by the
  // user.
  auto refused = submit("asr2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), sprintf("音频地址解析失败: 不允许上传该本地文件：%s", longer));
}

TEST_F(CanvasgenService, ShutdownStopsWatchersWithinASecond) {
  service = makeService(200ms);
  for (const char* id : {"a", "b"}) {
    // At 200 ms a poll, 100000 polls would take over five hours, so the watchers cannot end by
    // themselves during the test.
    script(json::Value::object({{"kind", "video"}, {"polls", 100000}}));
    addNode(id, "video", R"({"model_id":2,"prompt":"forever"})");
    ASSERT_TRUE(submit(id));
  }
  auto sig = service->Watch(kCanvas, 1, "a");
  EXPECT_FALSE(sig->IsSet());
  auto start = std::chrono::steady_clock::now();
  service->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The signal means that watching is over, not that the task has finished; the node below is
  // still running.
  EXPECT_TRUE(sig->IsSet());
  EXPECT_EQ(node("a").Status, "running");
  // After a shutdown no new watcher starts, so the signal comes back already set although the task
  // is pending.
  EXPECT_TRUE(service->Watch(kCanvas, 1, "a")->IsSet());
}

TEST_F(CanvasgenService, ATaskPastThePollingLimitLeavesTheNodeRunningForALaterWatch) {
  testkit::LogCapture logs;
  // A limit of 150 ms leaves room for about seven polls, far fewer than the script demands.
  service = makeService(20ms, 150ms);
  script(json::Value::object({{"kind", "video"}, {"polls", 100000}}));
  addNode("vid", "video", R"({"model_id":2,"prompt":"slow"})");
  ASSERT_TRUE(submit("vid"));
  auto sig = service->Watch(kCanvas, 1, "vid");
  // Reaching the limit sets the signal without settling the node, so waiters must look at the
  // node's status for the outcome.
  ASSERT_TRUE(sig->Wait(10s));
  EXPECT_EQ(node("vid").Status, "running");
  int warnings = 0;
  for (const auto& l : logs.lines()) warnings += l.find("生成任务超过轮询上限") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  auto again = service->Watch(kCanvas, 1, "vid");
  // A finished watcher is not reused: the node still awaits its task, so this call starts a fresh
  // one with an unset signal.
  EXPECT_NE(again, sig);
  EXPECT_FALSE(again->IsSet());
}

TEST_F(CanvasgenService, RemovingAWatchedNodeEndsItsWatcherQuietly) {
  script(json::Value::object({{"kind", "video"}, {"polls", 100000}}));
  addNode("vid", "video", R"({"model_id":2,"prompt":"gone"})");
  ASSERT_TRUE(submit("vid"));
  auto sig = service->Watch(kCanvas, 1, "vid");
  // Capture begins after the submission, so the check at the end concerns the removal and what the
  // watcher does about it.
  testkit::LogCapture logs;
  auto c = store->Load(kCanvas, 1);
  canvas::Op op;
  op.Type = canvas::kOpRemoveNode;
  op.NodeID = "vid";
  ASSERT_TRUE(store->Submit(canvas::Patch{kCanvas, c->Revision, 0, {op}, {"user", "", ""}}, 1));
  ASSERT_TRUE(sig->Wait(10s));
  // The removal accounts for the single new revision; the watcher wrote nothing for the missing
  // node.
  EXPECT_EQ(store->Load(kCanvas, 1)->Revision, c->Revision + 1);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CanvasgenService, ResumePicksUpPendingTasksAfterARestart) {
  script(json::Value::object({{"kind", "video"}, {"polls", 2}}));
  addNode("vid", "video", R"({"model_id":2,"prompt":"later"})");
  // The long interval keeps this service from seeing the second poll, leaving a pending task
  // behind.
  service = makeService(10min);  // the first watcher polls once, then sleeps
  auto out = submit("vid");
  ASSERT_TRUE(out);
  // The new service is built first, then the old one is destroyed, which shuts down and joins its
  // sleeping watcher. The test would hang here for minutes if shutdown did not wake it.
  service = makeService(20ms);
  service->Resume(kCanvas, 1);
  // Works whether or not the task has ended by now: the call either joins the resumed watcher or
  // gets a signal that is already set.
  ASSERT_TRUE(service->Watch(kCanvas, 1, "vid")->Wait(60s));
  EXPECT_EQ(node("vid").Status, "done");
}

}  // namespace
}  // namespace corvanta::canvasgen
