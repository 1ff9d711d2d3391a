#include "internal/canvasagent/tool/mediatool/mediatool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasref/local_files.h"
#include "internal/store/db.h"
#include "platform/process/process.h"

namespace corvanta::mediatool {
namespace {

namespace fs = std::filesystem;

// The media tools over a real database file and the real ffmpeg and ffprobe.
struct Fixture {
  testkit::TempDir dir{"canvas_media"};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<canvas::Store> store;
  canvastools::Registry reg;
  runctx::RunContext rc{"3:0123456789ab", runctx::CanvasID(3), 3, runctx::kModeExecute};
  Context ctx = runctx::With(Context::background(), rc);
  std::string video;
  std::shared_ptr<canvasref::LocalFiles> files = std::make_shared<canvasref::LocalFiles>();

  explicit Fixture(std::chrono::milliseconds limit = std::chrono::seconds(600)) {
    auto d = store::DB::Open((dir.path() / "app.db").string());
    EXPECT_TRUE(d) << d.error().what();
    db = *d;
    EXPECT_TRUE(history::EnsureSchema(db->SQL()));
    store = std::make_shared<canvas::Store>(std::make_shared<history::Repo>(db->SQL()), std::make_shared<event::Bus>());
    fs::create_directories(dir.path() / "media");
    Deps deps{store, Detect("", ""), {}, (dir.path() / "media").string(), limit, (dir.path() / "work").string(), files};
    EXPECT_TRUE(Register(reg, deps));
    video = (dir.path() / "media" / "gen.mp4").string();
    process::Options o;
    o.program = deps.Toolchain.FFmpeg;
    o.args = {"-v", "error", "-f",       "lavfi",   "-i", "testsrc=size=320x240:rate=10",
              "-t", "1",     "-pix_fmt", "yuv420p", video};
    auto r = process::run(o);
    EXPECT_FALSE(r.error) << r.result.err;
  }
  std::string addNode(json::Value data) {
    canvas::Node n;
    n.ID = canvas::NewID("video");
    n.Type = "video";
    n.Status = "done";
    n.Data = std::move(data);
    auto c = store->Load(rc.CanvasID, rc.ProjectID);
    canvas::Patch p;
    p.CanvasID = rc.CanvasID;
    p.BaseRevision = c->Revision;
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = n;
    p.Ops = {op};
    p.Source = {"user", "", ""};
    EXPECT_TRUE(store->Submit(p, rc.ProjectID));
    return n.ID;
  }
  Result<json::Value> call(const std::string& name, const json::Value& args) {
    canvastools::Entry e;
    if (!reg.Lookup(name, &e)) return fail(Error("no tool"));
    auto r = e.Tool->Call(ctx, args.dump());
    if (!r) return fail(r.error());
    return std::any_cast<json::Value>(*r);
  }
};

json::Value list(std::initializer_list<const char*> items) {
  json::Value::Array a;
  for (const char* s : items) a.push_back(s);
  return a;
}

TEST(CanvasMediaTool, ScalesAGeneratedVideoIntoANewNodeAndProbes) {
  Fixture f;
  std::string src = f.addNode(json::Value::object({{"url", "asset://" + f.video}}));
  auto out = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-vf", "scale=iw/2:-2", "-y"})},
                                                         {"output_name", "half.mp4"},
                                                         {"create_node_type", "video"}}));
  ASSERT_TRUE(out) << out.error().message();
  std::string path = out->get_string("output_path");
  EXPECT_TRUE(path.starts_with((f.dir.path() / "work" / "temp").string() + "/")) << path;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(out->get_string("message"), "ffmpeg 执行成功，已创建 video 节点");
  auto c = *f.store->Load(f.rc.CanvasID, 3);
  const canvas::Node* n = c.FindNode(out->get_string("node_id"));
  ASSERT_TRUE(n);
  EXPECT_EQ(c.Revision, out->find("revision")->as_int());
  EXPECT_EQ(n->Status, "draft");
  EXPECT_EQ(n->Data.get_string("local_path"), path);
  EXPECT_EQ(n->Data.get_string("name"), "half.mp4");
  EXPECT_TRUE(n->Data.find("local_source")->as_bool());

  auto probe =
      f.call("media_ffprobe",
             json::Value::object({{"input_node", n->ID},
                                  {"args", list({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=width", "-of", "default=noprint_wrappers=1:nokey=1"})}}));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->get_string("output"), "160");
  EXPECT_EQ(probe->get_string("message"), "ffprobe 执行成功");

  // A product whose node type is not a media type stays on disk.
  auto bad = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-frames:v", "1"})},
                                                         {"output_name", "f.jpg"},
                                                         {"create_node_type", "text"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "文件已生成但创建节点失败: 不支持的节点类型: text");
}

TEST(CanvasMediaTool, RefusesOtherFilesOutputsAndNetwork) {
  Fixture f;
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  std::string remote = f.addNode(json::Value::object({{"url", "ftp://host/x.mp4"}}));
  std::string nofile = f.addNode(json::Value::object({{"name", "x"}}));
  struct Case {
    json::Value args;
    std::string output;
    std::string error;
  } cases[] = {
      {list({"-i", "/etc/hosts"}), "o.mp4", "args 含不允许的参数: [-i /etc/hosts]"},
      {list({"-vf", "movie=/etc/hosts"}), "o.mp4", "args 含不允许的参数: [movie=/etc/hosts]"},
      {list({"-c", "copy", "/tmp/escape.mp4"}), "o.mp4", "args 含不允许的参数: [/tmp/escape.mp4]"},
      {list({"-c", "copy", "../escape.mp4"}), "o.mp4", "args 含不允许的参数: [../escape.mp4]"},
      {list({"-f", "mpegts", "http://example.com/up"}), "o.mp4", "args 含不允许的参数: [http://example.com/up]"},
      {list({"-vf", "movie=http\\://h/x"}), "o.mp4", "args 含不允许的参数: [movie=http\\://h/x]"},
      {list({"-vf", "amovie=file:x.mp3", "-filter_script:v", "f.txt"}), "o.mp4",
       "args 含不允许的参数: [amovie=file:x.mp3 -filter_script:v]"},
      {list({"-c", "copy"}), "sub/o.mp4", "output_name \"sub/o.mp4\" 不合法：只能是文件名，不能带目录"},
      {list({"-c", "copy"}), "o.mp4|pipe:1", "output_name \"o.mp4|pipe:1\" 不合法：只能是文件名，不能带目录"},
  };
  for (const auto& c : cases) {
    auto r = f.call(
        "media_ffmpeg",
        json::Value::object({{"input_nodes", list({src.c_str()})}, {"args", c.args}, {"output_name", c.output}}));
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(f.dir.path() / "work"));  // nothing ran

  auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({remote.c_str()})},
                                                       {"args", list({"-c", "copy"})},
                                                       {"output_name", "o.mp4"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            corvanta::sprintf("节点 %s 的文件地址 \"ftp://host/x.mp4\" 既不是本机绝对路径也不是 http(s) 地址", remote));
  r = f.call("media_ffprobe", json::Value::object({{"input_node", nofile}, {"args", json::Value::Array{}}}));
  EXPECT_EQ(r.error().message(), corvanta::sprintf("节点 %s 没有本地文件", nofile));
  r = f.call("media_ffprobe", json::Value::object({{"input_node", src}, {"args", list({"-o", "/tmp/x"})}}));
  EXPECT_TRUE(r.error().message().starts_with("args 含不允许的参数: [-o /tmp/x]"));

  // A local file outside the media folders is processed only once the user placed it.
  std::string outside = (f.dir.path() / "mine.mp4").string();
  fs::copy_file(f.video, outside);
  std::string mine = f.addNode(json::Value::object({{"local_path", outside}}));
  std::string secret = f.addNode(json::Value::object({{"local_path", "/etc/hosts"}}));
  for (const auto& id : {mine, secret}) {
    r = f.call("media_ffprobe", json::Value::object({{"input_node", id}, {"args", json::Value::Array{}}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().find("不在可处理的范围内") != std::string::npos) << r.error().message();
  }
  f.files->Place(outside);
  EXPECT_TRUE(f.call("media_ffprobe", json::Value::object({{"input_node", mine}, {"args", json::Value::Array{}}})));

  // Ordinary filter and stream syntax passes.
  EXPECT_TRUE(UnsafeArgs({"-ss", "00:00:01", "-map", "0:v", "-filter_complex", "concat=n=2:v=1:a=0", "-vf",
                          "scale=iw/2:-1,fps=1/5", "-c:v", "libx264", "-metadata", "title=a:b"})
                  .empty());
}

TEST(CanvasMediaTool, EndlessSourceIsKilledAtTheLimit) {
  Fixture f(std::chrono::seconds(2));
  std::string fifo = (f.dir.path() / "media" / "endless.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string src = f.addNode(json::Value::object({{"local_path", fifo}}));
  auto start = std::chrono::steady_clock::now();
  auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                       {"args", list({"-c", "copy"})},
                                                       {"output_name", "o.mp4"}}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ffmpeg 执行失败: 运行超过 2 秒时限，已终止")) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(10));

  // A cancelled run ends the program at once.
  auto cancel = with_cancel(f.ctx);
  canvastools::Entry e;
  ASSERT_TRUE(f.reg.Lookup("media_ffprobe", &e));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  start = std::chrono::steady_clock::now();
  auto p = e.Tool->Call(cancel.ctx, json::Value::object({{"input_node", src}, {"args", json::Value::Array{}}}).dump());
  stopper.join();
  ASSERT_FALSE(p);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(CanvasMediaTool, RegistrationAndPathWithin) {
  canvastools::Registry r;
  EXPECT_FALSE(Register(r, Deps{nullptr, {"/usr/bin/ffmpeg", ""}}));
  EXPECT_TRUE(r.Ordered().empty());
  EXPECT_TRUE(PathWithin("/work/b/c.mp4", {"/other", "/work"}));
  EXPECT_TRUE(PathWithin("/work", {"/work/"}));
  EXPECT_TRUE(PathWithin("/work/..x", {"/work"}));
  EXPECT_FALSE(PathWithin("/work2/x.mp4", {"/work"}));
  EXPECT_FALSE(PathWithin("/work/../etc", {"/work"}));
}

}  // namespace
}  // namespace corvanta::mediatool
