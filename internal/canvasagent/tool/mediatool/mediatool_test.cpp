#include "internal/canvasagent/tool/mediatool/mediatool.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "base/timefmt.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/tool/mediatool/args.h"
#include "internal/canvasagent/tool/mediatool/runfiles.h"
#include "internal/canvasagent/tool/mediatool/testing.h"
#include "internal/canvasref/local_files.h"
#include "internal/store/db.h"
#include "platform/http/http.h"
#include "platform/http/testing.h"
#include "platform/process/cgroup.h"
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

  explicit Fixture(std::chrono::milliseconds limit = std::chrono::seconds(600),
                   std::shared_ptr<http::Client> remote = nullptr, std::string launcher = "", Caps caps = {},
                   std::string ffmpeg = "") {
    auto d = store::DB::Open((dir.path() / "app.db").string());
    EXPECT_TRUE(d) << d.error().what();
    db = *d;
    EXPECT_TRUE(history::EnsureSchema(db->SQL()));
    store = std::make_shared<canvas::Store>(std::make_shared<history::Repo>(db->SQL()), std::make_shared<event::Bus>());
    fs::create_directories(dir.path() / "media");
    Deps deps{store, Detect(ffmpeg, ""),
              {},    (dir.path() / "media").string(),
              limit, (dir.path() / "work").string(),
              files, std::move(remote),
              {},    std::move(launcher),
              caps};
    EXPECT_TRUE(Register(reg, deps));
    deps.Toolchain = Detect("", "");
    video = (dir.path() / "media" / "gen.mp4").string();
    process::Options o;
    o.program = deps.Toolchain.FFmpeg;
    o.args = {"-v", "error", "-f",       "lavfi",   "-i", "testsrc=size=320x240:rate=10",
              "-t", "1",     "-pix_fmt", "yuv420p", video};
    auto r = process::run(o);
    EXPECT_FALSE(r.error) << r.result.err;
  }
  std::string addNode(json::Value data) { return addNode(std::move(data), rc); }
  std::string addNode(json::Value data, const runctx::RunContext& where) {
    canvas::Node n;
    n.ID = canvas::NewID("video");
    n.Type = "video";
    n.Status = "done";
    n.Data = std::move(data);
    auto c = store->Load(where.CanvasID, where.ProjectID);
    canvas::Patch p;
    p.CanvasID = where.CanvasID;
    p.BaseRevision = c->Revision;
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = n;
    p.Ops = {op};
    p.Source = {"user", "", ""};
    EXPECT_TRUE(store->Submit(p, where.ProjectID));
    return n.ID;
  }
  // This canvas's folder of today's products.
  fs::path products() const { return day() / rc.CanvasID; }
  // Today's output folder of the tools.
  fs::path day() const {
    auto t = timefmt::local_civil(std::chrono::system_clock::now());
    return dir.path() / "work" / "temp" / corvanta::sprintf("%04d", t.year) / corvanta::sprintf("%02d", t.month) /
           corvanta::sprintf("%02d", t.day);
  }
  Result<json::Value> call(const std::string& name, const json::Value& args, const Context* in = nullptr) {
    canvastools::Entry e;
    if (!reg.Lookup(name, &e)) return fail(Error("no tool"));
    auto r = e.Tool->Call(in ? *in : ctx, args.dump());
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

TEST(CanvasMediaTool, ArgumentsReachOnlyTheRunsInputsAndOutputFolder) {
  Fixture f;
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  // A user's file beside the output folder, which the tee attack overwrote.
  fs::path victim = f.dir.path() / "work" / "victim.txt";
  fs::create_directories(victim.parent_path());
  testkit::write_file(victim, "mine");
  std::string v = victim.string();
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;  // the start of the refusal after "args 含不允许的参数: "
  } cases[] = {
      {{"-f", "tee", "-map", "0", "[f=ffmetadata]" + v}, "o.mp4", "[f=ffmetadata]" + v},
      {{"-f", "tee", "-map", "0", "[f=ffmetadata]../victim.txt"}, "o.mp4", "[f=ffmetadata]../victim.txt"},
      {{"-map", "0", "-f", "tee"}, "o.mp4|[f=ffmetadata]pipe:1", ""},
      {{"-vf", "movie=/etc/passwd"}, "o.mp4", "movie=/etc/passwd"},
      {{"-vf", "movie='http\\://127.0.0.1\\:9/x'"}, "o.mp4", "movie='http"},
      {{"-filter_complex", "[0:v]drawtext=textfile=/etc/passwd[v]", "-map", "[v]"}, "o.mp4", ""},
      {{"-vf", "drawtext=/usr/share/fonts/x.ttf:hi:/etc/passwd"}, "o.mp4", ""},
      {{"-vf", "subtitles=/etc/passwd"}, "o.mp4", ""},
      {{"-vf", "ass=f=../../x.ass"}, "o.mp4", ""},
      {{"-vf", "sendcmd=f=/etc/passwd"}, "o.mp4", ""},
      {{"-vf", "sendcmd=c='0 drawtext reinit textfile=/etc/passwd',drawtext=text=x"}, "o.mp4", ""},
      {{"-vf", "lut3d=/etc/x.cube"}, "o.mp4", ""},
      {{"-vf", "frei0r=/tmp/evil.so"}, "o.mp4", ""},
      {{"-af", "azmq"}, "o.mp4", ""},
      {{"-f", "lavfi", "-i", "amovie=/etc/passwd"}, "o.mp4", ""},
      {{"-f", "lavfi", "-graph_file", "graph.txt", "-i", "x"}, "o.mp4", "-graph_file graph.txt"},
      {{"-i", "/etc/hosts"}, "o.mp4", "-i /etc/hosts"},
      {{"-i", "concat:" + f.video + "|/etc/hosts"}, "o.mp4", ""},
      {{"-i", "subfile,,start,0,end,10,,:/etc/hosts"}, "o.mp4", ""},
      // Any character after "subfile," separates its options.
      {{"-f", "data", "-i", "subfile,#start#0#end#0##:/etc/hosts", "-map", "1", "-c", "copy", "-f", "data"},
       "o.bin",
       "-i subfile,#start#0#end#0##:/etc/hosts"},
      {{"-i", "subfile,|start|0||:/etc/hosts"}, "o.mp4", "-i subfile,|start|0||:/etc/hosts"},
      // paletteuse's seventh value is the file its debug graph is written to.
      {{"-filter_complex", "[0:v]split[a][b];[b]palettegen[p];[a][p]paletteuse=bayer:2:none:0:128:0:" + v},
       "o.gif",
       "[0:v]split"},
      {{"-vf", "fieldhint=hint=" + v}, "o.mp4", "fieldhint=hint="},
      {{"-vf", "fieldhint=/etc/hosts"}, "o.mp4", "fieldhint=/etc/hosts"},
      // ffmpeg reads many spellings of off; only the default is accepted.
      {{"-safe", "no", "-f", "concat", "-i", "list.txt"}, "o.mp4", "-safe no"},
      {{"-safe", "off", "-f", "concat", "-i", "list.txt"}, "o.mp4", "-safe off"},
      {{"-safe", "00", "-f", "concat", "-i", "list.txt"}, "o.mp4", "-safe 00"},
      {{"-safe", "disable", "-f", "concat", "-i", "list.txt"}, "o.mp4", "-safe disable"},
      {{"-f", "hls", "-hls_key_info_file", "key.info"}, "o.m3u8", "-hls_key_info_file key.info"},
      {{"-f", "segment", "-segment_format_options", "hls_key_info_file=key.info", "o%d.ts", "-f", "null"},
       "o.null",
       "-segment_format_options"},
      {{"-i", "http://127.0.0.1:9/x.mp4"}, "o.mp4", ""},
      {{"-f", "x11grab", "-i", ":0"}, "o.mp4", "-f x11grab"},
      {{"-pattern_type", "glob", "-i", "{/etc/hosts,x}.jpg"}, "o.mp4", ""},
      {{"-f", "concat", "-safe", "0", "-i", "list.txt"}, "o.mp4", ""},
      {{"-filter_script:v", "/etc/passwd"}, "o.mp4", ""},
      {{"-attach", "/etc/passwd"}, "o.mp4", ""},
      {{"-dump_attachment:t:0", "/tmp/x.ttf"}, "o.mp4", ""},
      {{"-passlogfile", "/tmp/pass"}, "o.mp4", ""},
      {{"-vstats_file", v}, "o.mp4", ""},
      {{"-progress", "http://127.0.0.1:9/p"}, "o.mp4", ""},
      {{"-x264-params", "keyint=60:stats=/tmp/x.log"}, "o.mp4", ""},
      {{"-hls_segment_filename", "/tmp/s%d.ts"}, "o.m3u8", ""},
      {{"-c", "copy", "/tmp/escape.mp4"}, "o.mp4", "/tmp/escape.mp4"},
      {{"-c", "copy", "../escape.mp4"}, "o.mp4", "../escape.mp4"},
      {{"-f", "mpegts", "http://127.0.0.1:9/up"}, "o.mp4", "http://127.0.0.1:9/up"},
      {{"-f", "mp4", "-"}, "o.mp4", "-"},
      {{"-/vf", "graph.txt"}, "o.mp4", "-/vf"},
      {{"--", "/tmp/escape.mp4"}, "o.mp4", "--"},
      // Were a flag unknown here taken for an option with a value, what follows it.
      {{"-someflag", "/tmp/escape.mp4"}, "o.mp4", "-someflag /tmp/escape.mp4"},
      {{"-someflag", "-i", "/etc/hosts"}, "o.mp4", "-someflag -i"},
  };
  for (const auto& c : cases) {
    json::Value::Array args;
    for (const auto& a : c.args) args.push_back(a);
    auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", json::Value(args)},
                                                         {"output_name", c.output}}));
    ASSERT_FALSE(r) << json::Value(args).dump();
    EXPECT_TRUE(r.error().message().starts_with("args 含不允许的参数: " + c.error))
        << json::Value(args).dump() << ": " << r.error().message().substr(0, 200);
  }
  EXPECT_FALSE(fs::exists(f.dir.path() / "work" / "temp"));  // nothing ran
  EXPECT_EQ(testkit::read_file(victim), "mine");

  auto bad = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-c", "copy"})},
                                                         {"output_name", "sub/o.mp4"}}));
  EXPECT_EQ(bad.error().message(), "output_name \"sub/o.mp4\" 不合法：只能是文件名，不能带目录");
  // A numbered pattern names the files a run makes, never one product: refused before it runs.
  for (const char* pattern : {"f%05d.jpg", "frame-%d.png"}) {
    bad = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                      {"args", list({"-vf", "fps=1"})},
                                                      {"output_name", pattern}}));
    ASSERT_FALSE(bad) << pattern;
    EXPECT_EQ(
        bad.error().message(),
        corvanta::sprintf("output_name %q 不合法：带编号的文件名模式不是一个文件名，编号输出请写在 args 里", pattern));
  }
  EXPECT_FALSE(fs::exists(f.dir.path() / "work" / "temp"));
  auto probe = f.call("media_ffprobe", json::Value::object({{"input_node", src}, {"args", list({"-o", "/tmp/x"})}}));
  EXPECT_TRUE(probe.error().message().starts_with("args 含不允许的参数: -o /tmp/x")) << probe.error().message();
  probe =
      f.call("media_ffprobe",
             json::Value::object({{"input_node", src}, {"args", list({"-f", "lavfi", "-i", "movie=/etc/passwd"})}}));
  EXPECT_TRUE(probe.error().message().starts_with("args 含不允许的参数: movie=/etc/passwd")) << probe.error().message();

  // Text values with dots and slashes, filter files among this canvas's earlier products and
  // tee outputs inside the run's folder run.
  fs::path earlier = f.products();
  fs::create_directories(earlier);
  testkit::write_file(earlier / "graph.txt", "scale=iw/2:-2");
  testkit::write_file(earlier / "cmds.txt", "0 drawtext reinit text=later");
  struct Run {
    std::vector<std::string> args;
    std::vector<std::string> products;
  } runs[] = {
      {{"-vf", "drawtext=text='Loading... ../a/b\\: c':fontsize=20:x=10:y=10", "-frames:v", "1", "-y"}, {}},
      {{"-filter_script:v", (earlier / "graph.txt").string(), "-frames:v", "1", "-y"}, {}},
      {{"-vf", "sendcmd=f=" + (earlier / "cmds.txt").string() + ",drawtext=text=now", "-frames:v", "1", "-y"}, {}},
      {{"-filter_complex", "movie=" + f.video + "[m];[0:v][m]hstack", "-frames:v", "1", "-y"}, {}},
      {{"-f", "tee", "-map", "0:v", "-c:v", "mjpeg", "-frames:v", "1", "-y", "[f=ffmetadata]meta.txt|[f=mjpeg]copy.jpg",
        "-frames:v", "1", "-y"},
       {"meta.txt", "copy.jpg"}},
  };
  for (const auto& run : runs) {
    json::Value::Array args;
    for (const auto& a : run.args) args.push_back(a);
    auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", json::Value(args)},
                                                         {"output_name", "ok.jpg"}}));
    ASSERT_TRUE(r) << json::Value(args).dump() << ": " << r.error().message();
    fs::path folder = fs::path(r->get_string("output_path")).parent_path();
    EXPECT_EQ(folder.parent_path(), earlier);
    for (const auto& p : run.products) EXPECT_TRUE(fs::exists(folder / p)) << p;
  }
}

TEST(CanvasMediaTool, OnlyFilesTheUserPlacedOrTheProgramMadeAreProcessed) {
  Fixture f;
  std::string remote = f.addNode(json::Value::object({{"url", "ftp://host/x.mp4"}}));
  std::string nofile = f.addNode(json::Value::object({{"name", "x"}}));
  auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({remote.c_str()})},
                                                       {"args", list({"-c", "copy"})},
                                                       {"output_name", "o.mp4"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            corvanta::sprintf("节点 %s 的文件地址 \"ftp://host/x.mp4\" 既不是本机绝对路径也不是 http(s) 地址", remote));
  r = f.call("media_ffprobe", json::Value::object({{"input_node", nofile}, {"args", json::Value::Array{}}}));
  EXPECT_EQ(r.error().message(), corvanta::sprintf("节点 %s 没有本地文件", nofile));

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

  // A manifest posing as media, naming a file outside the run, opens with no demuxer that
  // would follow it as an input, and a movie source or subtitles naming it are refused: it is
  // found anywhere in what a probe reads (its padding hides it from a look at the first bytes).
  fs::path manifest = f.dir.path() / "media" / "manifest.mp4";
  testkit::write_file(manifest,
                      "<?xml version=\"1.0\"?><!--" + std::string(5000, ' ') +
                          "--><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                          "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\"><Period><AdaptationSet>"
                          "<Representation id=\"1\" bandwidth=\"1000\" mimeType=\"video/mp4\"><BaseURL>file:" +
                          outside + "</BaseURL></Representation></AdaptationSet></Period></MPD>");
  std::string posing = f.addNode(json::Value::object({{"local_path", manifest.string()}}));
  r = f.call("media_ffprobe",
             json::Value::object({{"input_node", posing}, {"args", list({"-show_entries", "format=format_name"})}}));
  EXPECT_FALSE(r) << r->dump();
  std::string video = f.addNode(json::Value::object({{"local_path", f.video}}));
  fs::create_directories(f.products());
  const std::string posed = (f.products() / "manifest.mp4").string(), srt = (f.products() / "sub.srt").string();
  fs::copy_file(manifest, posed);
  r = f.call(
      "media_ffmpeg",
      json::Value::object({{"input_nodes", list({video.c_str()})},
                           {"args", list({"-v", "error", "-filter_complex",
                                          ("movie=" + posed + "[m];[0:v][m]hstack").c_str(), "-frames:v", "1", "-y"})},
                           {"output_name", "joined.jpg"}}));
  ASSERT_FALSE(r) << r->dump();
  EXPECT_TRUE(r.error().message().starts_with("args 含不允许的参数: movie=" + posed)) << r.error().message();
  fs::copy_file(manifest, srt);
  r = f.call("media_ffmpeg",
             json::Value::object({{"input_nodes", list({video.c_str()})},
                                  {"args", list({"-vf", ("subtitles=" + srt).c_str(), "-frames:v", "1", "-y"})},
                                  {"output_name", "burned.jpg"}}));
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error().message(), "args 含不允许的参数: subtitles=" + srt +
                                     "（滤镜 subtitles 的 "
                                     "filename：文件内容是播放列表或清单，会引用其他文件或地址，不能这样读取）");

  // Ordinary stream, filter and codec syntax passes unchanged.
  Scope scope;
  scope.OutputDir = (f.dir.path() / "out").string();
  std::vector<std::string> plain = {"-ss",
                                    "00:00:01",
                                    "-map",
                                    "0:v",
                                    "-filter_complex",
                                    "concat=n=2:v=1:a=0",
                                    "-vf",
                                    "scale=iw/2:-1,fps=1/5",
                                    "-c:v",
                                    "libx264",
                                    "-metadata",
                                    "title=a:b",
                                    "-aspect",
                                    "16:9",
                                    "-movflags",
                                    "+faststart",
                                    "-preset",
                                    "fast",
                                    "out.mp4"};
  auto checked = CheckFFmpegArgs(plain, scope);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->Args, plain);

  // Inputs are read only with demuxers that open nothing named inside the file.
  std::string demuxers = "," + SafeDemuxers(Detect("", "").FFmpeg) + ",";
  for (const char* ok : {",mov,", ",matroska,", ",mp3,", ",image2,"})
    EXPECT_NE(demuxers.find(ok), std::string::npos) << ok;
  for (const char* no : {",hls,", ",dash,", ",concat,", ",imf,", ",sdp,", ",rtsp,", ",lavfi,", ",x11grab,", ",alsa,"})
    EXPECT_EQ(demuxers.find(no), std::string::npos) << no;
}

TEST(CanvasMediaTool, RemoteMediaComeOnlyFromPublicAddresses) {
  Fixture f;
  std::string bytes = testkit::read_file(f.video);
  http::testing::TestServer srv([&](const http::testing::SeenRequest&) {
    return http::testing::Reply{200, {{"Content-Type", "video/mp4"}}, bytes, 0};
  });
  std::string port = std::to_string(srv.port());
  // A loopback address, a name that resolves to one, and a redirect to one are refused
  // before any connection is made.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/secret", "http://localhost:" + port + "/secret.mp4"}) {
    std::string id = f.addNode(json::Value::object({{"url", url}}));
    auto r = f.call("media_ffprobe",
                    json::Value::object({{"input_node", id}, {"args", list({"-f", "data", "-show_packets"})}}));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), corvanta::sprintf("节点 %s 的远程地址 %s 指向本机或内网，不能读取", id, url));
    r = f.call("media_ffmpeg",
               json::Value::object(
                   {{"input_nodes", list({id.c_str()})}, {"args", list({"-c", "copy"})}, {"output_name", "o.mp4"}}));
    EXPECT_TRUE(r.error().message().find("指向本机或内网") != std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(srv.seen().empty());

  // With a fetcher that may reach this server, the program fetches the media itself and
  // ffprobe reads the local copy.
  http::TransportOptions t;
  t.allow_address = [](const sockaddr*) { return true; };
  t.proxy = http::ProxyMode::None;
  Fixture g(std::chrono::seconds(60), std::make_shared<http::Client>(http::ClientOptions{
                                          std::chrono::seconds(10), std::make_shared<http::Transport>(t)}));
  std::string id = g.addNode(json::Value::object({{"url", "http://127.0.0.1:" + port + "/v.mp4"}}));
  auto probe =
      g.call("media_ffprobe",
             json::Value::object({{"input_node", id},
                                  {"args", list({"-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0"})}}));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->get_string("output"), "320");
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

TEST(CanvasMediaTool, WithoutTheConfinementNothingRuns) {
  // A machine without bwrap: neither tool starts its program, and the message says what is missing.
  Fixture f(std::chrono::seconds(60), nullptr, "/nonexistent/bwrap");
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  const std::string missing =
      "为安全起见未执行：隔离程序 /nonexistent/bwrap 不存在或不可执行（请安装 bubblewrap 软件包）";
  auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                       {"args", list({"-frames:v", "1"})},
                                                       {"output_name", "f.jpg"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffmpeg 执行失败: 无法在隔离环境中运行 ffmpeg，" + missing);
  EXPECT_FALSE(fs::exists(f.day() / "f.jpg"));
  r = f.call("media_ffprobe", json::Value::object({{"input_node", src}, {"args", json::Value::Array{}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffprobe 执行失败: 无法在隔离环境中运行 ffprobe，" + missing);
}

// Every entry named `name` below `root`, links not followed.
std::vector<fs::path> named(const fs::path& root, const std::string& name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) out.push_back(it->path());
  return out;
}

// Whether no run's folder is left (runs in progress keep theirs below temp/.running).
bool noRunLeft(const Fixture& f) {
  fs::path running = f.dir.path() / "work" / "temp" / ".running";
  return !fs::exists(running) || fs::is_empty(running);
}

// A stand-in ffmpeg (a shell script in the fixture's folder): runs the real one and then, when
// it was given an input, does `after` with the output path in $out, as a taken-over ffmpeg
// could. The program's own questions to ffmpeg (its list of demuxers) name no input and no
// output: they are answered as the real one answers.
std::string standIn(const Fixture& f, const std::string& name, const std::string& after) {
  fs::path script = f.dir.path() / (name + ".sh");
  testkit::write_file(script,
                      "#!/bin/sh\nrun=\nfor a in \"$@\"; do out=\"$a\"; [ \"$a\" = -i ] && run=1; done\n" +
                          Detect("", "").FFmpeg + " \"$@\" || exit $?\n[ -n \"$run\" ] || exit 0\n" + after + "\n",
                      0755);
  return script.string();
}

TEST(CanvasMediaTool, PathsAreJudgedByWhatTheyResolveTo) {
  Fixture f;
  const fs::path priv = f.dir.path() / "private";
  fs::create_directories(priv);
  testkit::write_file(priv / "id_rsa", "PRIVATE-KEY-7731");
  const fs::path temp = f.dir.path() / "work" / "temp";
  fs::create_directories(temp / "2020" / "01" / "01");
  fs::create_directories(temp / "2020" / "01" / "02");
  // Links an earlier ffmpeg left in its day folder: one to the root, one to a private file.
  fs::create_directory_symlink("/", temp / "2020" / "01" / "01" / "root");
  fs::create_symlink(priv / "id_rsa", temp / "2020" / "01" / "02" / "photo.jpg");
  for (const fs::path& through : {temp / "2020" / "01" / "01" / "root" / fs::path(priv / "id_rsa").relative_path(),
                                  temp / "2020" / "01" / "02" / "photo.jpg"}) {
    // By its text the path lies in the program's own folder; by what it opens it does not.
    ASSERT_TRUE(PathWithin(through.string(), {temp.string()}));
    ASSERT_EQ(testkit::read_file(through), "PRIVATE-KEY-7731");
    std::string id = f.addNode(json::Value::object({{"local_path", through.string()}}));
    auto r = f.call(
        "media_ffprobe",
        json::Value::object({{"input_node", id}, {"args", list({"-f", "data", "-show_packets", "-show_data"})}}));
    ASSERT_FALSE(r) << r->dump();
    EXPECT_NE(r.error().message().find("不在可处理的范围内"), std::string::npos) << r.error().message();
  }

  // A file of a run still in progress, which its ffmpeg may still change, is no input.
  fs::path inProgress = temp / ".running" / "run-1" / "part.mp4";
  fs::create_directories(inProgress.parent_path());
  fs::copy_file(f.video, inProgress);
  std::string partial = f.addNode(json::Value::object({{"local_path", inProgress.string()}}));
  auto r = f.call("media_ffprobe", json::Value::object({{"input_node", partial}, {"args", json::Value::Array{}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            corvanta::sprintf("节点 %s 的文件 %s 还在生成中，不能读取", partial, inProgress.string()));

  // A placed file reached through a link of the user's own is read where it lies.
  fs::create_directory_symlink(f.dir.path() / "media", f.dir.path() / "mine");
  std::string linked = (f.dir.path() / "mine" / "gen.mp4").string();
  f.files->Place(linked);
  std::string id = f.addNode(json::Value::object({{"local_path", linked}}));
  auto probe =
      f.call("media_ffprobe",
             json::Value::object({{"input_node", id},
                                  {"args", list({"-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0"})}}));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->get_string("output"), "320");
}

TEST(CanvasMediaTool, AnOutputThatIsNoRegularFileIsRemovedAndMakesNoNode) {
  Fixture probe;
  const std::string secret = (probe.dir.path() / "private.jpg").string();
  struct Case {
    std::string name, after, kind;
  } cases[] = {
      {"link", "rm -f \"$out\"; ln -s " + secret + " \"$out\"", "符号链接"},
      {"fifo", "rm -f \"$out\"; mkfifo \"$out\"", "命名管道"},
      {"folder", "rm -f \"$out\"; mkdir \"$out\"", "文件夹"},
  };
  for (const auto& c : cases) {
    Fixture f(std::chrono::seconds(600), nullptr, "", {}, standIn(probe, c.name, c.after));
    std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
    // Run directly, the stand-in leaves what it says under the output name.
    fs::path direct = f.dir.path() / "direct.jpg";
    process::Options o;
    o.program = standIn(probe, c.name, c.after);
    o.args = {"-v", "error", "-i", f.video, "-frames:v", "1", direct.string()};
    ASSERT_FALSE(process::run(o).error) << c.name;
    ASSERT_FALSE(fs::is_regular_file(fs::symlink_status(direct))) << c.name;

    size_t nodes = f.store->Load(f.rc.CanvasID, 3)->Nodes.size();
    auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-v", "error", "-frames:v", "1"})},
                                                         {"output_name", "photo.jpg"},
                                                         {"create_node_type", "image"}}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "输出 photo.jpg 不是普通文件而是" + c.kind + "，已删除，未建节点");
    EXPECT_TRUE(named(f.dir.path() / "work", "photo.jpg").empty()) << c.name;
    EXPECT_TRUE(noRunLeft(f)) << c.name;
    EXPECT_EQ(f.store->Load(f.rc.CanvasID, 3)->Nodes.size(), nodes);
  }

  // Other links a run leaves beside a good product are removed before it becomes one.
  Fixture f(std::chrono::seconds(600), nullptr, "", {},
            standIn(probe, "beside", "ln -s / \"$(dirname \"$out\")/root\"; mkfifo \"$(dirname \"$out\")/p\""));
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                       {"args", list({"-v", "error", "-frames:v", "1"})},
                                                       {"output_name", "photo.jpg"}}));
  ASSERT_TRUE(r) << r.error().message();
  fs::path folder = fs::path(r->get_string("output_path")).parent_path();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "photo.jpg")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "root")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "p")));
}

TEST(CanvasMediaTool, EveryCallWritesAFolderOfItsOwn) {
  Fixture f;
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  runctx::RunContext other = f.rc;
  other.CanvasID = runctx::CanvasID(4);
  other.ProjectID = 4;
  std::string there = f.addNode(json::Value::object({{"local_path", f.video}}), other);
  auto grab = [&](const Context& ctx, const char* scale) {
    std::string id = runctx::From(ctx).rc.ProjectID == 4 ? there : src;
    return f.call("media_ffmpeg",
                  json::Value::object({{"input_nodes", list({id.c_str()})},
                                       {"args", list({"-v", "error", "-vf", scale, "-frames:v", "1", "-y"})},
                                       {"output_name", "frame.png"}}),
                  &ctx);
  };
  // The same output name in two canvases and twice under one call id.
  Context a = runctx::WithCallID(f.ctx, "call_1");
  Context b = runctx::WithCallID(runctx::With(Context::background(), other), "call_1");
  auto first = grab(a, "scale=32:24");
  auto second = grab(b, "scale=64:48");
  auto again = grab(a, "scale=16:12");
  auto odd = grab(runctx::WithCallID(f.ctx, "../../x"), "scale=8:6");
  for (auto* r : {&first, &second, &again, &odd}) ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ(first->get_string("output_path"), (f.day() / "canvas-3" / "call_1" / "frame.png").string());
  EXPECT_EQ(second->get_string("output_path"), (f.day() / "canvas-4" / "call_1" / "frame.png").string());
  EXPECT_EQ(again->get_string("output_path"), (f.day() / "canvas-3" / "call_1-2" / "frame.png").string());
  EXPECT_EQ(odd->get_string("output_path"), (f.day() / "canvas-3" / "call" / "frame.png").string());
  std::set<uintmax_t> sizes;
  for (auto* r : {&first, &second, &again, &odd}) sizes.insert(fs::file_size((*r)->get_string("output_path")));
  EXPECT_EQ(sizes.size(), 4u);  // none overwrote another

  // An earlier product is an input like any other.
  std::string made = f.addNode(json::Value::object({{"local_path", second->get_string("output_path")}}));
  auto probe =
      f.call("media_ffprobe",
             json::Value::object({{"input_node", made},
                                  {"args", list({"-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0"})}}));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->get_string("output"), "64");
}

TEST(CanvasMediaTool, CapsStopARunAndLeaveNothingUnderItsName) {
  Caps small;
  small.Disk = 32 << 20;
  small.Memory = 1 << 30;
  small.Tasks = 64;
  small.Tmp = 8 << 20;
  // Frames without end, at the source's size.
  const std::string endless = "tpad=stop=-1:stop_mode=clone";
  // Holds every frame it is given, each a new 1080p picture of 12 MiB.
  const std::string hoard = endless + ",scale=1920:1080,format=rgb48le,loop=loop=-1:size=32767";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // for the real ffmpeg; empty: the stand-in's `after`
    std::string after;
    std::string output;
    std::string error;  // part of the message
  } cases[] = {
      {"raw", {"-vf", endless, "-c:v", "rawvideo", "-f", "rawvideo"}, "", "raw.bin", "超过 32 MiB 的磁盘上限"},
      // Numbered outputs are named in the arguments; the output name is a second output's (its
      // filters in one thread, so that the two stay below the task cap).
      {"segments",
       {"-filter_threads", "1", "-vf", endless, "-c:v", "rawvideo", "-f", "segment", "-segment_time", "0.1",
        "-segment_format", "nut", "seg%05d.nut", "-f", "null"},
       "",
       "o.null",
       "本次运行写入的文件超过 32 MiB 的磁盘上限"},
      {"one big file", {}, "head -c 64M /dev/zero > \"$out\"", "big.jpg", "超过 32 MiB 的磁盘上限"},
      {"memory", {"-vf", hoard, "-f", "null"}, "", "o.null", "内存用量超过 1 GiB 的上限"},
      {"tmp", {}, "head -c 64M /dev/zero > /tmp/fill || exit 1", "t.jpg", "No space left on device"},
      {"dev", {}, "echo x > /dev/x || exit 1", "d.jpg", "Read-only file system"},
      {"tasks",
       {},
       "i=0; while [ $i -lt 200 ]; do sleep 5 & i=$((i+1)); done; wait",
       "k.jpg",
       "进程和线程数超过 64 的上限"},
  };
  Fixture probe;
  for (const auto& c : cases) {
    for (bool groups : {true, false}) {
      std::optional<testing::NoRunGroups> off;
      if (!groups) off.emplace();
      Fixture f(std::chrono::seconds(120), nullptr, "", small,
                c.args.empty() ? standIn(probe, "cap" + std::to_string(&c - cases), c.after) : "");
      std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
      std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"-frames:v", "1"} : c.args;
      json::Value::Array a(args.begin(), args.end());
      auto r =
          f.call("media_ffmpeg",
                 json::Value::object({{"input_nodes", list({src.c_str()})}, {"args", a}, {"output_name", c.output}}));
      ASSERT_FALSE(r) << c.name << (groups ? "" : " without groups");
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.name << ": " << ffmpeg::truncateOutputEnd(r.error().message());
      EXPECT_TRUE(named(f.dir.path() / "work", c.output).empty()) << c.name;
      EXPECT_TRUE(noRunLeft(f)) << c.name;
    }
  }

  // Without the disk cap the stand-in's big file becomes a product.
  {
    Caps open = small;
    open.Disk = uint64_t(1) << 40;
    Fixture f(std::chrono::seconds(120), nullptr, "", open,
              standIn(probe, "uncapped", "head -c 64M /dev/zero > \"$out\""));
    std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
    auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-frames:v", "1"})},
                                                         {"output_name", "big.jpg"}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::file_size(r->get_string("output_path")), 64u << 20);
  }

  // Without the caps the same hoard takes far more than the cap: shown on the real ffmpeg,
  // unconfined, stopped once it passed it.
  {
    process::Options o;
    o.program = Detect("", "").FFmpeg;
    o.args = {"-v", "error", "-i", probe.video, "-vf", hoard, "-f", "null", "-"};
    auto child = process::Child::start(o);
    ASSERT_TRUE(child);
    auto rss = [&] {
      std::string status = testkit::read_file("/proc/" + std::to_string((*child)->pid()) + "/status");
      size_t at = status.find("VmRSS:");
      return at == std::string::npos ? 0L : std::stol(status.substr(at + 6)) * 1024;
    };
    EXPECT_TRUE(testkit::eventually([&] { return rss() > (1L << 30); }, std::chrono::seconds(60)));
    (*child)->kill();
    (*child)->wait();
  }

  // A disk short of the free-space floor runs nothing.
  Caps floor;
  floor.FreeFloor = uint64_t(1) << 60;
  Fixture f(std::chrono::seconds(60), nullptr, "", floor);
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                       {"args", list({"-frames:v", "1"})},
                                                       {"output_name", "f.jpg"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ffmpeg 执行失败: 磁盘剩余空间不足 1073741824 GiB，为保护其他工作未执行，请清理磁盘后重试");
}

// The most the space taken by the entries below `dir` (their blocks on the disk, links not
// followed) grew over what it was at the start, looked at every millisecond. Only the run's
// own files count: other programs writing to the same disk do not move the figure.
class DropMeter {
 public:
  explicit DropMeter(const fs::path& dir) : dir_(dir), start_(takenBelow(dir)) {
    thread_ = std::thread([this] {
      while (!done_) {
        uint64_t now = takenBelow(dir_);
        if (now > start_) most_ = std::max<uint64_t>(most_, now - start_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~DropMeter() { stop(); }
  uint64_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  // Entries that go while they are looked at are left out.
  static uint64_t takenBelow(const fs::path& dir) {
    static thread_local uint64_t sum;
    sum = 0;
    ::nftw(
        dir.c_str(),
        [](const char*, const struct stat* st, int kind, struct FTW*) {
          if (kind != FTW_NS) sum += uint64_t(st->st_blocks) * 512;
          return 0;
        },
        64, FTW_PHYS);
    return sum;
  }
  fs::path dir_;
  uint64_t start_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> most_{0};
  std::thread thread_;
};

// Runs the fixture's stand-in on one frame of its video into `output`.
Result<json::Value> grabWith(Fixture& f, const std::string& output,
                             std::vector<std::string> args = {"-frames:v", "1"}) {
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  json::Value::Array a(args.begin(), args.end());
  return f.call("media_ffmpeg",
                json::Value::object({{"input_nodes", list({src.c_str()})}, {"args", a}, {"output_name", output}}));
}

TEST(CanvasMediaTool, TheDiskCapHoldsAgainstARunThatOutpacesItsWatch) {
  Caps small;
  small.Disk = 64 << 20;
  const uint64_t margin = 512 << 20;
  struct Case {
    std::string name, after;
    std::string error;  // empty: the run may end well, having taken no more than the cap
    // Whether the watch as it was always lets the run pass the cap: a reservation of 1 GiB is
    // one call that no watch can stop halfway, and the run then waits to be stopped, while how
    // far the writers get during a slow count depends on the machine's speed.
    bool alwaysOutrunsTheOldWatch;
  } cases[] = {
      // A reservation (of space beyond the file's size, which the limit on a file's size does
      // not see) of far more than the cap, taken at once without a byte written.
      {"reserve", "r=\"$(dirname \"$out\")/r\"; : > \"$r\"; if fallocate -n -l 1G \"$r\"; then sleep 600; fi", "",
       true},
      // So many files that a count of them takes long, then files as large as the cap lets each
      // be, eight writers at once.
      {"many files",
       "cd \"$(dirname \"$out\")\" && seq -f n%g 200000 | xargs touch && "
       "for j in 1 2 3 4 5 6 7 8; do (for i in 1 2; do head -c 60M /dev/zero > big$j-$i; done) & done; wait",
       "本次运行写入的文件和文件夹超过 10000 个的上限，已终止", false},
  };
  Fixture probe;
  for (const auto& c : cases) {
    for (bool fixed : {false, true}) {
      std::optional<testing::OldDiskWatch> oldWatch;
      std::optional<testing::AllowReserving> reserving;
      if (!fixed) oldWatch.emplace(), reserving.emplace();
      Fixture f(std::chrono::seconds(120), nullptr, "", small,
                standIn(probe, "disk" + std::to_string(&c - cases), c.after));
      DropMeter meter(f.dir.path() / "work");
      auto r = grabWith(f, "o.jpg");
      uint64_t drop = meter.stop();
      if (!fixed) {
        // The meter looks now and then, so its figure is only reported; that the watch as it
        // was stopped the run for the cap shows the reservation was taken whole, as nothing
        // else of the run passes the cap.
        if (c.alwaysOutrunsTheOldWatch) {
          EXPECT_FALSE(r) << c.name << " as the watch was";
          if (!r) {
            EXPECT_NE(r.error().message().find("超过 64 MiB 的磁盘上限"), std::string::npos)
                << c.name << " as the watch was: " << r.error().message();
          }
        }
        std::printf("%s as the watch was: the run took %llu MiB\n", c.name.c_str(),
                    static_cast<unsigned long long>(drop >> 20));
        continue;
      }
      EXPECT_LE(drop, small.Disk + margin) << c.name;
      if (!c.error.empty()) {
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
        EXPECT_TRUE(named(f.dir.path() / "work", "o.jpg").empty()) << c.name;
      } else if (r) {
        EXPECT_EQ(testkit::files_below(fs::path(r->get_string("output_path")).parent_path()).size(), 1u) << c.name;
      }
      EXPECT_TRUE(noRunLeft(f)) << c.name;
    }
  }
}

TEST(CanvasMediaTool, OnlyTheFilesTheCommandNamesBecomeTheProduct) {
  Fixture probe;
  // Files beside the product that the command never asked for, in the run's folder and below.
  {
    const std::string extra =
        "d=$(dirname \"$out\"); head -c 1000 /dev/zero > \"$d/junk.bin\"; mkdir \"$d/sub\"; echo x > \"$d/sub/x\"";
    for (bool fixed : {false, true}) {
      std::optional<testing::KeepAllFiles> all;
      if (!fixed) all.emplace();
      Fixture f(std::chrono::seconds(120), nullptr, "", {}, standIn(probe, "extra", extra));
      auto r = grabWith(f, "o.jpg");
      ASSERT_TRUE(r) << r.error().message();
      fs::path folder = fs::path(r->get_string("output_path")).parent_path();
      EXPECT_EQ(testkit::files_below(folder).size(), fixed ? 1u : 3u);
      EXPECT_EQ(fs::exists(folder / "sub"), !fixed);
    }
  }
  // Sparse files, each within the cap, that would take far more than it once copied.
  {
    Caps small;
    small.Disk = 64 << 20;
    const std::string sparse = "d=$(dirname \"$out\"); for i in $(seq 300); do truncate -s 60M \"$d/s$i\"; done";
    for (bool fixed : {false, true}) {
      std::optional<testing::KeepAllFiles> all;
      std::optional<testing::OldDiskWatch> oldWatch;
      if (!fixed) all.emplace(), oldWatch.emplace();
      Fixture f(std::chrono::seconds(120), nullptr, "", small, standIn(probe, "sparse", sparse));
      auto r = grabWith(f, "o.jpg");
      if (!fixed) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(testkit::files_below(fs::path(r->get_string("output_path")).parent_path()).size(), 301u);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("本次运行写入的文件超过 64 MiB 的磁盘上限"), std::string::npos)
          << r.error().message();
      EXPECT_TRUE(noRunLeft(f));
      EXPECT_TRUE(named(f.dir.path() / "work", "o.jpg").empty());
    }
  }
  // What muxers write beside the named output stays: numbered images of a second output, named
  // segments, an HLS playlist's segments and its init segment.
  Fixture f;
  struct Run {
    std::vector<std::string> args;
    std::string output;
    std::vector<std::string> files;
  } runs[] = {
      {{"-v", "error", "-vf", "fps=5", "img%02d.jpg", "-frames:v", "1"},
       "ok.jpg",
       {"ok.jpg", "img01.jpg", "img02.jpg", "img03.jpg", "img04.jpg", "img05.jpg"}},
      {{"-v", "error", "-c:v", "libx264", "-g", "2", "-f", "hls", "-hls_time", "0.4", "-hls_list_size", "0",
        "-hls_segment_filename", "part%02d.ts"},
       "list.m3u8",
       {"list.m3u8", "part00.ts", "part01.ts", "part02.ts"}},
      {{"-v", "error", "-c:v", "libx264", "-g", "2", "-f", "hls", "-hls_time", "0.4", "-hls_list_size", "0"},
       "play.m3u8",
       {"play.m3u8", "play0.ts", "play1.ts", "play2.ts"}},
      {{"-v", "error", "-c:v", "libx264", "-g", "2", "-f", "hls", "-hls_time", "0.4", "-hls_list_size", "0",
        "-hls_segment_type", "fmp4"},
       "fm.m3u8",
       {"fm.m3u8", "init.mp4", "fm0.m4s", "fm1.m4s", "fm2.m4s"}},
  };
  for (const auto& run : runs) {
    auto r = grabWith(f, run.output, run.args);
    ASSERT_TRUE(r) << run.output << ": " << r.error().message();
    fs::path folder = fs::path(r->get_string("output_path")).parent_path();
    std::set<std::string> have;
    for (const auto& p : testkit::files_below(folder)) have.insert(fs::path(p).filename().string());
    std::set<std::string> want(run.files.begin(), run.files.end());
    EXPECT_EQ(have, want) << run.output;
  }
}

TEST(CanvasMediaTool, WithoutAControlGroupTheRunsProcessesAreBoundedTogether) {
  testing::NoRunGroups off;
  Caps small;
  small.Memory = 1 << 30;
  small.Tasks = 64;
  struct Case {
    std::string name, after, error;
  } cases[] = {
      // Three processes of 400 MiB each, every one well below the cap.
      {"memory", "for i in 1 2 3; do { head -c 400m /dev/zero; sleep 3; } | tail -c 400m > /dev/null & done; wait",
       "内存用量超过 1 GiB 的上限，已终止"},
      {"processes", "for i in $(seq 200); do sleep 3 & done; wait", "进程和线程数超过 64 的上限，已终止"},
  };
  Fixture probe;
  for (const auto& c : cases) {
    for (bool fixed : {false, true}) {
      std::optional<testing::NoProcessWatch> unwatched;
      if (!fixed) unwatched.emplace();
      Fixture f(std::chrono::seconds(120), nullptr, "", small,
                standIn(probe, "procs" + std::to_string(&c - cases), c.after));
      auto r = grabWith(f, "o.jpg");
      if (!fixed) {
        EXPECT_TRUE(r) << c.name << " unwatched: " << r.error().message();
        continue;
      }
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
      EXPECT_TRUE(noRunLeft(f)) << c.name;
    }
  }
}

// Removes a fixture's folder at any depth (a run's leftovers may nest deeper than a path
// reaches) before the fixture itself goes, also when the test fails.
struct RemovedFirst {
  const Fixture& f;
  ~RemovedFirst() { runfiles::RemoveAll(f.dir.path().string()); }
};

// The entries of a product's folder beside its output.
std::vector<std::string> besideOutput(const json::Value& r) {
  fs::path out = r.get_string("output_path");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(out.parent_path()))
    if (e.path() != out) beside.push_back(e.path().filename().string());
  return beside;
}

TEST(CanvasMediaTool, WhatARunHidesFromTheCountsIsCountedOrRefused) {
  Caps small;
  small.Disk = 64 << 20;
  small.Memory = 256 << 20;
  enum Paths { Group, NoGroup, Both };
  struct Case {
    std::string output;  // the stand-in's command (see standin_ffmpeg.cpp)
    Paths paths;
    std::string error;  // part of the message; empty: the run passes, its output alone kept
  } cases[] = {
      // Below a folder chain longer than a path may be.
      {"deep-180.jpg", Group, "本次运行写入的文件超过 64 MiB 的磁盘上限"},
      {"deep-0.jpg", Group, ""},
      // Deeper than the count looks: stopped, and removed all the same.
      {"nest-400.jpg", Group, runfiles::UnseenText()},
      {"unlinked-180.jpg", Group, "本次运行写入的文件超过 64 MiB 的磁盘上限"},
      // Unlinked files held by no process: sent over a local socket, which the run cannot make.
      {"passed-180.jpg", Group, "socketpair: Address family not supported by protocol"},
      // 30 MiB under four names.
      {"links-30.jpg", Group, ""},
      // Memory no process's pages show: refused where only the watch bounds memory, bounded
      // by the group where there is one.
      {"memfd-400.jpg", NoGroup, "memfd_create: Function not implemented"},
      {"memfd-400.jpg", Group, "内存用量超过 256 MiB 的上限"},
      {"shm-400.jpg", NoGroup, "shmget: Function not implemented"},
      {"shm-400.jpg", Group, "内存用量超过 256 MiB 的上限"},
      // 200 children sharing their parent's 8 MiB: 1.6 GiB resident by the sum of each.
      {"forks-200.jpg", NoGroup, ""},
  };
  for (const auto& c : cases) {
    std::optional<testing::NoRunGroups> off;
    if (c.paths == NoGroup) off.emplace();
    Fixture f(std::chrono::seconds(120), nullptr, "", small, CORVANTA_MEDIA_STANDIN);
    RemovedFirst cleanup{f};
    auto r = grabWith(f, c.output);
    const std::string where = c.output + (c.paths == NoGroup ? " without a group" : "");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << where << ": " << r.error().message();
      EXPECT_EQ(besideOutput(*r), std::vector<std::string>{}) << where;
    } else {
      ASSERT_FALSE(r) << where;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << where << ": " << r.error().message();
      EXPECT_TRUE(named(f.dir.path() / "work", c.output).empty()) << where;
    }
    EXPECT_TRUE(noRunLeft(f)) << where;
  }

  // Without the count of files held open, and with memory the watch cannot see allowed: the
  // files held pass the cap until the time limit.
  {
    testing::UncountedHeldFiles uncounted;
    Fixture f(std::chrono::seconds(5), nullptr, "", small, CORVANTA_MEDIA_STANDIN);
    RemovedFirst cleanup{f};
    auto r = grabWith(f, "unlinked-180.jpg");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("运行超过 5 秒时限"), std::string::npos) << r.error().message();
  }
  for (const char* output : {"memfd-400.jpg", "shm-400.jpg"}) {
    testing::NoRunGroups off;
    testing::AllowHiddenMemory allowed;
    Fixture f(std::chrono::seconds(120), nullptr, "", small, CORVANTA_MEDIA_STANDIN);
    auto r = grabWith(f, output);
    EXPECT_TRUE(r) << output << ": " << r.error().message();
  }
}

TEST(CanvasMediaTool, HonestHeavyRunsPassTheCaps) {
  // Four seconds of 4K, encoded as ffmpeg sets libx264 up by itself (threads by the number of
  // cores), and with the 48 threads it picks on 32 cores under that machine's memory figure.
  Fixture source;
  const std::string clip = (source.dir.path() / "media" / "clip.mp4").string();
  process::Options o;
  o.program = Detect("", "").FFmpeg;
  o.args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-pix_fmt", "yuv420p", clip};
  ASSERT_FALSE(process::run(o).error);
  Caps cores32;
  cores32.Memory = 32 * (uint64_t(192) << 20);
  EXPECT_GE(DefaultMemory(), uint64_t(4) << 30);
  for (bool groups : {true, false}) {
    std::optional<testing::NoRunGroups> off;
    if (!groups) off.emplace();
    for (const auto& [caps, threads] : {std::pair{Caps{}, ""}, std::pair{cores32, "48"}}) {
      Fixture f(std::chrono::seconds(600), nullptr, "", caps);
      f.files->Place(clip);
      std::string src = f.addNode(json::Value::object({{"local_path", clip}}));
      json::Value::Array args = {"-v", "error", "-vf", "scale=3840:2160", "-c:v", "libx264"};
      if (*threads) args.insert(args.end(), {"-threads", threads});
      auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                           {"args", json::Value(args)},
                                                           {"output_name", "uhd.mp4"}}));
      ASSERT_TRUE(r) << (groups ? "" : "without groups, ") << "threads " << threads << ": " << r.error().message();
      EXPECT_GT(fs::file_size(r->get_string("output_path")), 0u);
    }

    // A long join of many inputs.
    Fixture f;
    std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
    json::Value::Array inputs;
    for (int i = 0; i < 40; ++i) inputs.push_back(src);
    auto r = f.call("media_ffmpeg",
                    json::Value::object({{"input_nodes", json::Value(inputs)},
                                         {"args", list({"-v", "error", "-filter_complex", "concat=n=40:v=1:a=0", "-c:v",
                                                        "libx264", "-preset", "ultrafast"})},
                                         {"output_name", "joined.mp4"}}));
    ASSERT_TRUE(r) << (groups ? "" : "without groups: ") << r.error().message();
    auto probe =
        f.call("media_ffprobe",
               json::Value::object(
                   {{"input_node", f.addNode(json::Value::object({{"local_path", r->get_string("output_path")}}))},
                    {"args", list({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0"})}}));
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_NEAR(std::stod(probe->get_string("output")), 40.0, 0.5);
  }
}

TEST(CanvasMediaTool, ACancelledRunLeavesNothingNowOrAtTheNextStart) {
  Fixture f;
  std::string fifo = (f.dir.path() / "media" / "endless.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string src = f.addNode(json::Value::object({{"local_path", fifo}}));
  auto cancel = with_cancel(f.ctx);
  std::thread stopper([&] {
    // Once ffmpeg runs, its run folder is there.
    testkit::eventually([&] { return !noRunLeft(f); }, std::chrono::seconds(30));
    cancel.cancel();
  });
  auto r =
      f.call("media_ffmpeg",
             json::Value::object(
                 {{"input_nodes", list({src.c_str()})}, {"args", list({"-c", "copy"})}, {"output_name", "cancel.mp4"}}),
             &cancel.ctx);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(named(f.dir.path() / "work", "cancel.mp4").empty());
  EXPECT_TRUE(noRunLeft(f));

  // What a killed program left in a run's folder is gone when the tools are made again.
  testkit::TempDir base{"canvas_media_restart"};
  fs::path left = base.path() / "temp" / ".running" / "run-1" / "cancel.mp4";
  fs::create_directories(left.parent_path());
  testkit::write_file(left, "");
  canvastools::Registry reg;
  Deps deps;
  deps.Store = f.store;
  deps.Toolchain = Detect("", "");
  deps.BaseDir = base.path().string();
  ASSERT_TRUE(Register(reg, deps));
  EXPECT_FALSE(fs::exists(left.parent_path()));
}

TEST(CanvasMediaTool, APlacedFileSwappedForALinkWhileRunsStartNeverReachesThem) {
  Fixture f;
  // A private video whose title a stream copy keeps.
  const fs::path priv = f.dir.path() / "private";
  fs::create_directories(priv);
  const std::string secret = (priv / "secret.mp4").string();
  process::Options o;
  o.program = Detect("", "").FFmpeg;
  o.args = {"-v",        "error",
            "-f",        "lavfi",
            "-i",        "testsrc=size=64x48:rate=10",
            "-t",        "1",
            "-metadata", "title=PRIVATE-VIDEO-7731",
            secret};
  ASSERT_FALSE(process::run(o).error);
  // The user placed a video of a folder that something else can write too.
  const fs::path race = f.dir.path() / "Videos" / "race";
  fs::create_directories(race);
  const std::string keep = (race / "keep.mp4").string(), clip = (race / "clip.mp4").string();
  const std::string swap = (race / ".swap").string();
  fs::copy_file(f.video, keep);
  ASSERT_EQ(::link(keep.c_str(), clip.c_str()), 0);
  f.files->Place(clip);
  std::string id = f.addNode(json::Value::object({{"local_path", clip}}));
  // Twenty stream copies while the placed file turns into a link to the private video and
  // back every half millisecond: how many were made, and how many hold the private video.
  auto race20 = [&] {
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      std::minstd_rand jitter(7);
      for (bool toLink = true; !stop; toLink = !toLink) {
        if (toLink ? ::symlink(secret.c_str(), swap.c_str()) : ::link(keep.c_str(), swap.c_str())) return;
        if (::rename(swap.c_str(), clip.c_str()) != 0) return;
        // Half a millisecond on average, never in step with the calls.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + jitter() % 600));
      }
    });
    int made = 0, leaked = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({id.c_str()})},
                                                           {"args", list({"-v", "error", "-map", "0", "-c", "copy"})},
                                                           {"output_name", "copy.mp4"},
                                                           {"create_node_type", "video"}}));
      if (!r) continue;  // refused, or the launcher found the file changed
      ++made;
      if (testkit::read_file(r->get_string("output_path")).find("PRIVATE-VIDEO-7731") != std::string::npos) ++leaked;
    }
    stop = true;
    swapper.join();
    fs::remove(swap);
    fs::remove(clip);
    fs::create_hard_link(keep, clip);
    return std::pair{made, leaked};
  };
  {
    // Handed by its path, the file the launcher finds is often the private one; how often
    // depends on how the swaps fall between the calls, so it is only reported.
    testing::InputsByPath byPath;
    auto [made, leaked] = race20();
    std::printf("handed by its path: %d of %d copies held the private video\n", leaked, made);
  }
  auto [made, leaked] = race20();
  EXPECT_EQ(leaked, 0) << made;
  // Once the file holds still, it is copied as ever.
  auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({id.c_str()})},
                                                       {"args", list({"-v", "error", "-map", "0", "-c", "copy"})},
                                                       {"output_name", "copy.mp4"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testkit::read_file(r->get_string("output_path")).find("PRIVATE-VIDEO-7731"), std::string::npos);
}

// A second of video whose title a probe shows and a stream copy keeps.
void titledVideo(const fs::path& path, const std::string& title) {
  fs::create_directories(path.parent_path());
  process::Options o;
  o.program = Detect("", "").FFmpeg;
  o.args = {"-v", "error", "-f",        "lavfi",          "-i",         "testsrc=size=64x48:rate=10",
            "-t", "1",     "-metadata", "title=" + title, path.string()};
  auto r = process::run(o);
  ASSERT_FALSE(r.error) << r.result.err;
}

// The title a probe of the node's file shows.
Result<json::Value> probeTitle(Fixture& f, const std::string& id) {
  return f.call("media_ffprobe",
                json::Value::object({{"input_node", id},
                                     {"args", list({"-v", "error", "-show_entries", "format_tags=title", "-of",
                                                    "default=noprint_wrappers=1:nokey=1"})}}));
}

TEST(CanvasMediaTool, OnlyTheVeryFileTheUserPlacedIsRead) {
  Fixture f;
  const fs::path priv = f.dir.path() / "private";
  titledVideo(priv / "clip.mp4", "PRIVATE-VIDEO-7731");
  struct Case {
    const char* name;
    std::function<void(const fs::path& pub)> change;  // done once, after the file was placed
  } cases[] = {
      {"its folder moved and a link to a private one put in its place",
       [&](const fs::path& pub) {
         fs::rename(pub, pub.string() + ".real");
         fs::create_directory_symlink(priv, pub);
       }},
      {"the file replaced by a hard link to a private one",
       [&](const fs::path& pub) {
         fs::remove(pub / "clip.mp4");
         fs::create_hard_link(priv / "clip.mp4", pub / "clip.mp4");
       }},
      {"the file moved and a link to it put in its place",
       [&](const fs::path& pub) {
         fs::rename(pub / "clip.mp4", pub / "moved.mp4");
         fs::create_symlink("moved.mp4", pub / "clip.mp4");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path pub = f.dir.path() / corvanta::sprintf("pub-%d", ++n);
    const std::string clip = (pub / "clip.mp4").string();
    fs::create_directories(pub);
    fs::copy_file(f.video, clip);
    f.files->Place(clip);
    std::string id = f.addNode(json::Value::object({{"local_path", clip}}));
    auto r = probeTitle(f, id);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->get_string("output"), "") << c.name;
    c.change(pub);
    r = probeTitle(f, id);
    ASSERT_FALSE(r) << c.name << ": " << r->dump();
    EXPECT_EQ(r.error().message(),
              corvanta::sprintf("节点 %s 的本地文件 %s 已不是放到画布上时的那个文件（它被移动、替换或换成了链接），"
                                "为安全起见未处理；如要处理现在的文件，请重新把它放到画布上",
                                id, clip))
        << c.name;
    // Placed again, what the path names now is the user's choice.
    f.files->Place(clip);
    EXPECT_TRUE(probeTitle(f, id)) << c.name;
  }
}

TEST(CanvasMediaTool, APlacedFilesFolderSwappedForALinkInALoopNeverReachesARun) {
  Fixture f;
  const fs::path priv = f.dir.path() / "private", pub = f.dir.path() / "pub", link = f.dir.path() / "pub.link";
  titledVideo(priv / "clip.mp4", "PRIVATE-VIDEO-7731");
  fs::create_directories(pub);
  const std::string clip = (pub / "clip.mp4").string();
  fs::copy_file(f.video, clip);
  f.files->Place(clip);
  std::string id = f.addNode(json::Value::object({{"local_path", clip}}));
  fs::create_directory_symlink(priv, link);
  // The placed file's folder and a link to the private one change places every half
  // millisecond while twenty probes run.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::minstd_rand jitter(11);
    while (!stop) {
      if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, pub.c_str(), RENAME_EXCHANGE) != 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200 + jitter() % 600));
    }
  });
  int read = 0, leaked = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = probeTitle(f, id);
    if (!r) continue;  // refused
    ++read;
    if (r->get_string("output").find("PRIVATE-VIDEO-7731") != std::string::npos) ++leaked;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << read;
  if (fs::is_symlink(pub)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, pub.c_str(), RENAME_EXCHANGE), 0);
  }
  // Once the folder holds still, the placed file is read as ever.
  auto r = probeTitle(f, id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get_string("output"), "");
}

TEST(CanvasMediaTool, ALinkInPlaceOfTodaysCanvasFolderIsNeverRead) {
  Fixture probe;
  // A taken-over ffmpeg that shows the model the private file where the folder's link leads
  // (the fixture's private/, two levels above temp/.running/run-*).
  const std::string peek = standIn(probe, "peek",
                                   "d=$(dirname \"$(dirname \"$(dirname \"$(dirname \"$(dirname \"$out\")\")\")\")\"); "
                                   "cat \"$d/private/id_rsa\" >&2; exit 1");
  struct Case {
    std::string name;
    int depth;  // the level that is a link: 0 the canvas folder, 1 the day
  } cases[] = {{"canvas", 0}, {"day", 1}};
  for (const auto& c : cases) {
    Fixture f(std::chrono::seconds(600), nullptr, "", {}, peek);
    const fs::path priv = f.dir.path() / "private";
    fs::create_directories(priv);
    testkit::write_file(priv / "id_rsa", "PRIVATE-KEY-7731");
    if (c.depth == 0) {
      fs::create_directories(f.day());
      fs::create_directory_symlink(priv, f.products());
    } else {
      fs::create_directories(f.day().parent_path());
      fs::create_directory_symlink(f.dir.path(), f.day());
      fs::create_directory_symlink(priv, f.dir.path() / "canvas-3");
    }
    std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
    auto call = [&] {
      return f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-v", "error", "-frames:v", "1"})},
                                                         {"output_name", "f.jpg"}}));
    };
    {
      // Bound by what the link resolves to, the private file is read.
      testing::EarlierByPath byPath;
      auto r = call();
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find("PRIVATE-KEY-7731"), std::string::npos) << r.error().message();
    }
    auto r = call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "今天的输出目录 " + f.products().string() +
                                       " 不是程序自己建的文件夹（其中某一级是链接或不是文件夹），为安全起见未执行")
        << c.name;
    EXPECT_TRUE(noRunLeft(f)) << c.name;
  }
}

TEST(CanvasMediaTool, AProductIsMovedOnlyIntoTodaysCanvasFolder) {
  struct Case {
    std::string name;
    int depth;  // the level swapped with a link: 0 the canvas folder, 1 the day
  } cases[] = {{"canvas", 0}, {"day", 1}};
  for (const auto& c : cases) {
    Fixture f;
    std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
    // A folder outside the program's, shaped like the level the link stands for.
    const fs::path outside = f.dir.path() / "outside";
    const fs::path level = c.depth == 0 ? f.products() : f.day(), link = level.string() + ".link";
    fs::create_directories(f.products());
    fs::create_directories(c.depth == 0 ? outside : outside / f.products().filename());
    fs::create_directory_symlink(outside, link);
    auto exchange = [&] { return ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, level.c_str(), RENAME_EXCHANGE) == 0; };
    auto grab = [&] {
      return f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-v", "error", "-frames:v", "1"})},
                                                         {"output_name", "f.jpg"}}));
    };
    // Swapped once, after the folders were reached and before the move: the product goes nowhere.
    testing::beforeMoveHook() = [&] { ASSERT_TRUE(exchange()); };
    auto r = grab();
    testing::beforeMoveHook() = nullptr;
    ASSERT_TRUE(exchange()) << c.name;
    ASSERT_FALSE(r) << c.name << ": " << r->dump();
    EXPECT_TRUE(r.error().message().starts_with("保存输出失败: ")) << r.error().message();
    EXPECT_TRUE(named(f.dir.path(), "f.jpg").empty()) << c.name;
    EXPECT_TRUE(noRunLeft(f)) << c.name;

    // Swapped every half millisecond while twenty runs finish: each product lands in today's
    // canvas folder or nowhere.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      std::minstd_rand jitter(13);
      while (!stop && exchange()) std::this_thread::sleep_for(std::chrono::microseconds(200 + jitter() % 600));
    });
    std::vector<std::string> made;
    for (int i = 0; i < 20; ++i)
      if (auto got = grab()) made.push_back(got->get_string("output_path"));
    stop = true;
    swapper.join();
    if (fs::is_symlink(level)) {
      ASSERT_TRUE(exchange()) << c.name;
    }
    EXPECT_TRUE(named(outside, "f.jpg").empty()) << c.name;
    for (const auto& p : made) {
      EXPECT_TRUE(p.starts_with(f.products().string() + "/")) << p;
      EXPECT_TRUE(fs::is_regular_file(p)) << p;
    }
    EXPECT_TRUE(noRunLeft(f)) << c.name;
  }
}

TEST(CanvasMediaTool, AFilterScriptSwappedForALinkAfterItsCheckIsNeverInlined) {
  testkit::TempDir dir{"canvas_media_script"};
  fs::create_directories(dir.path() / "earlier");
  testkit::write_file(dir.path() / "private.txt", "PRIVATE-KEY-7731");
  testkit::write_file(dir.path() / "earlier" / "keep.txt", "scale=iw/2:-2");
  const std::string keep = (dir.path() / "earlier" / "keep.txt").string();
  const std::string graph = (dir.path() / "earlier" / "graph.txt").string();
  const std::string swap = (dir.path() / "earlier" / ".swap").string();
  const std::string secret = (dir.path() / "private.txt").string();
  ASSERT_EQ(::link(keep.c_str(), graph.c_str()), 0);
  Scope scope;
  scope.OutputDir = (dir.path() / "out").string();
  scope.ReadDirs = {(dir.path() / "earlier").string()};
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (bool toLink = true; !stop; toLink = !toLink) {
      if (toLink ? ::symlink(secret.c_str(), swap.c_str()) : ::link(keep.c_str(), swap.c_str())) return;
      if (::rename(swap.c_str(), graph.c_str()) != 0) return;
    }
  });
  // The guard reads the script itself and passes its text inline: never the private text.
  int inlined = 0, leaked = 0;
  for (int i = 0; i < 5000; ++i) {
    auto r = CheckFFmpegArgs({"-filter_script:v", graph, "o.mp4"}, scope);
    if (!r) continue;
    ++inlined;
    for (const auto& a : r->Args) leaked += a.find("PRIVATE-KEY-7731") != std::string::npos;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << inlined;
}

TEST(CanvasMediaTool, AFailuresMessageHoldsFfmpegsReason) {
  Fixture f;
  std::string src = f.addNode(json::Value::object({{"local_path", f.video}}));
  for (const char* level : {"info", "debug"}) {  // debug writes far more than the message keeps
    auto r = f.call("media_ffmpeg", json::Value::object({{"input_nodes", list({src.c_str()})},
                                                         {"args", list({"-loglevel", level, "-c:v", "nosuchcodec"})},
                                                         {"output_name", "o.mp4"}}));
    ASSERT_FALSE(r);
    const std::string m = r.error().message();
    EXPECT_NE(m.find("Unknown encoder 'nosuchcodec'"), std::string::npos) << level << ": " << m;
    EXPECT_EQ(m.find("--enable-"), std::string::npos) << level;  // no banner
    EXPECT_LT(m.size(), 2400u) << level;
  }
}

TEST(CanvasMediaTool, RegistrationAndPathWithin) {
  canvastools::Registry r;
  Deps without;
  without.Toolchain = {"/usr/bin/ffmpeg", ""};
  EXPECT_FALSE(Register(r, without));
  EXPECT_TRUE(r.Ordered().empty());
  EXPECT_TRUE(PathWithin("/work/b/c.mp4", {"/other", "/work"}));
  EXPECT_TRUE(PathWithin("/work", {"/work/"}));
  EXPECT_TRUE(PathWithin("/work/..x", {"/work"}));
  EXPECT_FALSE(PathWithin("/work2/x.mp4", {"/work"}));
  EXPECT_FALSE(PathWithin("/work/../etc", {"/work"}));
}

}  // namespace
}  // namespace corvanta::mediatool
