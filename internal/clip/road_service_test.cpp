// The clip road against the real devcloud with real ffmpeg and espeak-ng speech: the TTS
// synthesiser's merging and download failures, and a narrated video from submission to the
// exported MP4 and its manifest.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.h"
#include "internal/clip/errors.h"
#include "internal/clip/road.h"
#include "internal/clip/testing.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/testing.h"

namespace corvanta::clip::testing {
namespace {

namespace fs = std::filesystem;

class ClipRoad : public ClipTest {
 protected:
  void SetUp() override {
    ClipTest::SetUp();
    std::string root = (work.path() / "data").string();
    ASSERT_TRUE(config::Update([&](config::Config& c) {
      c.Storage.TTSCacheDir = root + "/tts";
      c.Storage.MediaTempDir = root + "/tmp";
      c.Storage.OutputDir = root + "/out";
    }));
    svc->setSteps(roadSteps());
  }

  std::shared_ptr<ttsSynth> synth() {
    auto s = newTTSSynth(client);
    s->retryDelay = [](int) { return std::chrono::milliseconds(10); };
    return s;
  }

  // The loudest sample of [from, to) of the file's audio, in dB.
  static double maxVolume(const std::string& path, double from, double to) {
    std::string cmd = "ffmpeg -hide_banner -nostdin -ss " + std::to_string(from) + " -t " + std::to_string(to - from) +
                      " -i '" + path + "' -map 0:a -af volumedetect -f null - 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("max_volume: (-?[0-9.]+|-inf) dB"))) return 0;
    return m[1] == "-inf" ? -1000 : std::stod(m[1]);
  }
};

TEST_F(ClipRoad, TTSMergesConcurrentRequestsAndUsesTheCache) {
  auto s = synth();
  Result<std::string> a = fail(""), b = fail("");
  {
    std::jthread t1([&] { a = s->synthesize(Context::background(), {"同一句解说", 3, 1, 1, 0}); });
    std::jthread t2([&] { b = s->synthesize(Context::background(), {"同一句解说", 3, 1, 1, 0}); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(cloud().requests("/api/tts/realtime").size(), 1u);
  EXPECT_TRUE(usable(*a));

  // Another job's synthesiser finds the file; a zero-byte file is replaced.
  ASSERT_TRUE(synth()->synthesize(Context::background(), {"同一句解说", 3, 0, 1.001, 7}));
  EXPECT_EQ(cloud().requests("/api/tts/realtime").size(), 1u);
  { std::ofstream(*a, std::ios::trunc); }
  ASSERT_TRUE(synth()->synthesize(Context::background(), {"同一句解说", 3, 1, 1, 0}));
  EXPECT_EQ(cloud().requests("/api/tts/realtime").size(), 2u);
  EXPECT_TRUE(usable(*a));
  for (const auto& e : fs::directory_iterator(fs::path(*a).parent_path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// A waiter whose leader's job is cancelled is not failed with that cancellation: it fetches
// by itself.
TEST_F(ClipRoad, TTSWaiterOfACancelledLeaderFetchesItself) {
  cloud().force("/api/tts/realtime", 0, "", "application/json", 1, 500);  // the first answer comes late
  auto s = synth();
  auto leaderCtx = with_cancel(Context::background());
  Result<std::string> leader = fail(""), waiter = fail("");
  {
    std::jthread t1([&] { leader = s->synthesize(leaderCtx.ctx, {"取消的领头请求", 3, 1, 1, 0}); });
    std::this_thread::sleep_for(100ms);
    std::jthread t2([&] { waiter = s->synthesize(Context::background(), {"取消的领头请求", 3, 1, 1, 0}); });
    std::this_thread::sleep_for(100ms);
    leaderCtx.cancel();
  }
  ASSERT_FALSE(leader);
  EXPECT_TRUE(leader.error().is(ErrCanceled()));
  ASSERT_TRUE(waiter) << waiter.error().message();
  EXPECT_TRUE(usable(*waiter));
}

TEST_F(ClipRoad, TTSDownloadFailuresAndBackendErrors) {
  cloud().force("/api/tts/realtime", 200,
                R"({"code":0,"msg":"ok","data":{"audio_url":")" + cloud().url() + R"(/media/tts-fail.mp3"}})");
  cloud().force("/media/tts-fail.mp3", 500, "boom", "text/plain");
  auto r = synth()->synthesize(Context::background(), {"下载失败的解说", 3, 1, 1, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "下载语音失败: HTTP 500");
  EXPECT_EQ(cloud().requests("/api/tts/realtime").size(), 1u);
  EXPECT_EQ(cloud().requests("/media/tts-fail.mp3").size(), 5u);
  cloud().unforce();

  // A non-web address is refused, never read.
  cloud().force("/api/tts/realtime", 200, R"({"code":0,"msg":"ok","data":{"audio_url":"file:///etc/passwd"}})");
  r = synth()->synthesize(Context::background(), {"本地地址", 3, 1, 1, 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建下载请求失败")) << r.error().message();
  cloud().unforce();

  // A business error is not retried and keeps its message.
  cloud().force("/api/tts/realtime", 200, R"({"code":1005,"msg":"余额不足"})");
  r = synth()->synthesize(Context::background(), {"业务错误", 3, 1, 1, 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTTSFailed()));
  EXPECT_EQ(r.error().message(), "语音合成失败: 余额不足");
  EXPECT_EQ(cloud().requests("/api/tts/realtime").size(), 2u + 1u);
  cloud().unforce();

  // An undecodable answer fails at once.
  cloud().force("/api/tts/realtime", 200, R"({"code":0,"msg":"ok","data":{"audio_base64":"@@@"}})");
  r = synth()->synthesize(Context::background(), {"坏数据", 3, 1, 1, 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("语音合成失败: base64 解码失败")) << r.error().message();
  EXPECT_EQ(cloud().requests("/api/tts/realtime").size(), 4u);
}

TEST_F(ClipRoad, VoicePreview) {
  // Blanks of any kind: ASCII, ideographic and no-break spaces, a line break.
  for (std::string blank : {"  ", "\u3000\u3000", "\u00a0", " \u3000\n\u2002"}) {
    auto r = SynthesizeVoice(Context::background(), client.get(), blank, 3, 1, 1);
    ASSERT_FALSE(r) << blank;
    EXPECT_EQ(r.error().message(), "解说文案不能为空") << blank;
  }
  EXPECT_EQ(SynthesizeVoice(Context::background(), client.get(), "试听", 0, 1, 1).error().message(), "请先选择音色");
  EXPECT_TRUE(cloud().requests("/api/tts/realtime").empty());
  auto v = SynthesizeVoice(Context::background(), client.get(), "试听一下", 3, 1, 3);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_GT(v->Duration, 0.3);
  auto sent = cloud().requests("/api/tts/realtime");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].dump().find("\\\"rate\\\":1"), std::string::npos) << sent[0].dump();
}

TEST_F(ClipRoad, NarratedVideoEndToEnd) {
  std::string video = ffmpeg::testing::videoWithAudio("road-source-180.mp4", "320x240", 25, 180);
  std::string music = ffmpeg::testing::tone("road-music-5.m4a", 5, 880);
  apiclient::MaterialCreateItem item;
  item.title = "测试素材";
  item.path = video;
  item.duration = 180;
  auto mats = client->CreateMaterials({item});
  ASSERT_TRUE(mats) << mats.error().message();
  apiclient::ClipTaskSubmit submit;
  submit.clip_type = "commentary";
  submit.exec_mode = "auto";
  submit.material_ids = {mats->at(0).id};
  submit.config = {{"aspect", "16:9"}, {"resolution", "720p"}, {"fps", 25},
                   {"bgm", music},     {"bgmVolume", 40},      {"voiceId", 3}};
  auto tasks = client->SubmitClipTasks({submit});
  ASSERT_TRUE(tasks) << tasks.error().message();
  int64_t id = tasks->tasks.at(0).id;
  // What the backend's "clip.run" instruction makes of the task.
  svc->Submit(Job{id, {StepPrepare}, true});
  ASSERT_TRUE(testkit::eventually([&] { return status(id) == "SUCCESS" || status(id) == "FAIL"; }, 900s));
  auto got = reports(id);
  std::vector<std::pair<std::string, int64_t>> seq;
  for (const auto& r : got) seq.push_back({r.status, r.progress});
  ASSERT_EQ(status(id), "SUCCESS") << (got.empty() ? "" : got.back().msg);
  std::vector<std::pair<std::string, int64_t>> forced{{"CLIP", 2},     {"VOICEOK", 10},  {"VOICEOK", 45},
                                                      {"EDITING", 55}, {"COMPOUND", 85}, {"COMPOUND", 96},
                                                      {"SUCCESS", 100}};
  size_t at = 0;
  for (const auto& s : seq)
    if (at < forced.size() && s == forced[at]) ++at;
  EXPECT_EQ(at, forced.size()) << "forced reports out of order";

  auto detail = client->GetClipTask(id);
  ASSERT_TRUE(detail);
  std::string out = detail->path;
  ASSERT_TRUE(fs::exists(out)) << out;
  auto info = ffmpeg::Probe(Context::background(), ffmpeg::Default(), out);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Width, 1280);
  EXPECT_EQ(info->Height, 720);
  EXPECT_EQ(info->VideoCodec, "h264");
  EXPECT_EQ(info->AudioCodec, "aac");
  auto manifest = clipmanifest::Read(out);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_NEAR(info->Duration, manifest->duration, 0.05);
  EXPECT_EQ(manifest->clips.size(), 9u);  // six narrated lines, three stretches of original sound
  EXPECT_FALSE(manifest->subtitles.empty());
  EXPECT_FALSE(fs::exists(work.path() / "data" / "tmp" / "clip"));  // no work folder, nor their emptied folder
  // Every line of the backend's script is in the video under the script's own number, so the
  // script editor lists none of them as left out.
  auto script = json::parse(detail->script);
  ASSERT_TRUE(script && script->find("segments")) << detail->script;
  std::vector<int64_t> scripted, exported;
  for (const auto& s : script->find("segments")->as_array()) scripted.push_back(s.find("index")->as_int().value_or(-1));
  for (const auto& c : manifest->clips) exported.push_back(c.index);
  EXPECT_EQ(exported, scripted);
  ASSERT_FALSE(manifest->clips.empty());
  const auto& first = manifest->clips.front();
  EXPECT_GT(maxVolume(out, first.start_in_final + 0.1, first.start_in_final + first.duration - 0.1), -40);

  // The user mutes the music and the voices: the narrated stretch exports silent.
  auto project = loadProject(client.get(), id);
  ASSERT_TRUE(project);
  project->manualEdited = true;
  for (auto& t : project->tracks)
    if (t.role == "voice" || t.role == "bgm")
      for (auto& c : t.clips) c.audio->volume = 0;
  auto data = MarshalProject(*project);
  ASSERT_TRUE(client->SaveClipProjectWithPost(id, 1, json::Raw{*data}, nullptr, false));
  svc->Submit(Job{id, {StepExport}, false});
  ASSERT_TRUE(testkit::eventually([&] { return reports(id).size() > got.size() && status(id) == "SUCCESS"; }, 900s));
  auto again = client->GetClipTask(id);
  ASSERT_TRUE(again);
  EXPECT_NE(again->path, out);
  EXPECT_TRUE(again->path.ends_with("_1.mp4")) << again->path;
  // The re-export replaced the video, as the user was told: the earlier one and its
  // manifest are gone, the new one has its own. They go once the success report is
  // accepted, on the job's thread, so just after the task reads as done they may still be there.
  EXPECT_TRUE(
      testkit::eventually([&] { return !fs::exists(out) && !fs::exists(clipmanifest::PathForVideo(out)); }, 120s))
      << out;
  EXPECT_TRUE(fs::exists(clipmanifest::PathForVideo(again->path)));
  EXPECT_LT(maxVolume(again->path, first.start_in_final + 0.1, first.start_in_final + first.duration - 0.1), -80);
}

// Only a video the export made for the task goes when a new one replaces it.
TEST_F(ClipRoad, EarlierOutputIsRemovedOnlyWhenItIsTheTasksOwn) {
  const fs::path out = fs::path(config::Get()->OutputDir()) / "2026" / "01" / "02";
  const fs::path elsewhere = work.path() / "mine";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  auto make = [](const fs::path& p) {
    std::ofstream(p) << "v";
    return p.string();
  };
  const std::string current = make(out / "雨夜奔跑-7_1.mp4");
  make(out / "雨夜奔跑-7.timeline.json");
  fs::create_symlink(current, out / "链接-7.mp4");
  fs::create_directories(out / "目录-7.mp4");
  struct Case {
    const char* name;
    std::string earlier;
    bool removed;
  };
  const Case cases[] = {
      {"none before", "", false},
      {"the same file", current, false},
      {"the same file by another spelling", (out / "." / "雨夜奔跑-7_1.mp4").string(), false},
      {"outside the output folder", make(elsewhere / "雨夜奔跑-7.mp4"), false},
      {"another task's name", make(out / "雨夜奔跑-8.mp4"), false},
      {"not a video name", make(out / "雨夜奔跑-7.mov"), false},
      {"a link", (out / "链接-7.mp4").string(), false},
      {"a folder", (out / "目录-7.mp4").string(), false},
      {"gone already", (out / "不见了-7.mp4").string(), false},
      {"a numbered earlier export", make(out / "雨夜奔跑-7_2.mp4"), true},
      {"the first export", make(out / "雨夜奔跑-7.mp4"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(removeEarlierOutput(7, c.earlier, current), c.removed);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(c.earlier));
    } else if (!c.earlier.empty() && c.earlier.find("不见了") == std::string::npos) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.earlier)));
    }
  }
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(fs::exists(out / "链接-7.mp4"));
  // The manifest went with its video.
  EXPECT_FALSE(fs::exists(out / "雨夜奔跑-7.timeline.json"));
}

// Prepare on crafted run data (the backend's run record is replaced; reports and the saved
// project go to devcloud).
TEST_F(ClipRoad, PrepareModesAndTheMontage) {
  std::string video = ffmpeg::testing::videoWithAudio("road-source-20.mp4", "320x240", 25, 20);
  int64_t id = seedOne("GENOK");
  RunData rd;
  rd.TaskID = id, rd.Title = "高光", rd.ClipType = "highlight", rd.ExecMode = "auto";
  rd.Config = {{"post", json::Value::object({{"subtitle", json::Value::object({{"mode", "burn"}})}})}};
  rd.Script.Materials = {{1, video}};
  rd.Script.Segments = {{1, "不读", 1, 0, 3, 3, false}, {2, "", 1, 5, 5.5, 0.5, true}, {3, "", 1, 10, 14, 4, true}};
  std::vector<Step> added;
  deps d;
  d.reporter = newAPIReporter(client);
  d.probe = defaultProbe;
  d.fetchRunData = [&](int64_t) { return Result<RunData>(rd); };
  d.saveProject = [&](int64_t tid, int64_t v, const std::string& json, bool cont) {
    return client->SaveClipProjectWithPost(tid, v, json::Raw{json}, nullptr, cont);
  };
  d.continueExport = [](const std::string& mode) { return mode == "auto"; };
  d.addStep = [&](Step s) { added.push_back(s); };
  auto next = RunPrepare(Context::background(), id, d);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, std::optional<Step>(StepExport));
  EXPECT_EQ(added, std::vector<Step>{StepPackage});
  auto p = loadProject(client.get(), id);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(mainTrack(*p)->clips.size(), 2u);  // the half-second span is dropped
  EXPECT_TRUE(trackByRole(*p, "voice")->clips.empty());
  EXPECT_TRUE(trackByRole(*p, "subtitle")->clips.empty());
  EXPECT_TRUE(cloud().requests("/api/tts/realtime").empty());
  EXPECT_EQ(reports(id).front().status, "CLIP");

  // "AUTO" is not automatic; nothing kept fails with no segments.
  added.clear();
  rd.ExecMode = "AUTO";
  next = RunPrepare(Context::background(), id, d);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
  EXPECT_TRUE(added.empty());
  rd.Script.Segments = {{1, "", 1, 5, 5.5, 0.5, true}};
  next = RunPrepare(Context::background(), id, d);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(ErrNoSegments()));
  EXPECT_EQ(status(id), "FAIL");
}

TEST_F(ClipRoad, ExportOfAProjectNamingAMissingAssetLeavesNothing) {
  int64_t id = seedOne("EDITING");
  Project p;
  p.schema = kProjectSchema, p.version = 1, p.timebase = kTimebase, p.task = {id, "坏工程", "", "", ""};
  p.canvas = {320, 240, "25/1", 48000, "stereo", "#000000"};
  ProjectClip c;
  c.id = "shot_1", c.assetId = "mat_9", c.timelineDuration = 1000000, c.sourceOut = 1000000, c.speed = 1;
  p.tracks = {{"track_video_main", "video", "main", "主视频", true, false, std::nullopt, {c}}};
  p.duration = 1000000;
  deps d;
  d.reporter = newAPIReporter(client);
  d.loadProject = [&](int64_t) { return Result<Project>(p); };
  auto r = RunExport(Context::background(), id, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "工程文件格式无效: 片段 shot_1 引用的资产不存在");
  EXPECT_EQ(status(id), "FAIL");
  EXPECT_FALSE(fs::exists(work.path() / "data" / "tmp" / "clip"));  // no work folder, nor their emptied folder
  EXPECT_FALSE(fs::exists(work.path() / "data" / "out") && !fs::is_empty(work.path() / "data" / "out"));

  // Without a main track, and with a missing voice that cannot be made again.
  p.tracks.clear();
  EXPECT_TRUE(RunExport(Context::background(), id, d).error().is(ErrNoMainTrack()));
  p.assets.push_back({"tts_1", "audio", "tts", 0, "/nonexistent/voice.mp3", 0, 0, 0, "", false, 0, 0, std::nullopt});
  r = RunExport(Context::background(), id, d);
  EXPECT_EQ(r.error().message(), "语音合成失败: 语音缓存缺失 /nonexistent/voice.mp3");
}

}  // namespace
}  // namespace corvanta::clip::testing
