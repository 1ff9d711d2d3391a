// Post plans over the program's templates and motion presets, and post jobs run
// against the real devcloud with real ffmpeg and Chromium: reports, the
// finished video, cancellation and the checks before any work.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/service/queue.h"
#include "internal/post/service/service.h"
#include "internal/post/service/testing.h"

namespace corvanta::post {
namespace {

using corvanta::testkit::ParseJSON;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests post-processing from small pieces up to whole jobs. The plan and manifest tests work on
// values in memory, and the sweep test on a temporary folder. The PostJob tests make a short video
// with ffmpeg, seed a task in the devcloud, schedule it on a service and wait. They then read back
// what the cloud was told, which files exist and which processes still run. manifestWithSpeech
// supplies both groups with a three-second 360x640 cut, either with two subtitle lines or silent.
// Some jobs are cancelled or shut down mid-render, so their base video is thirty seconds long.
clipmanifest::Manifest manifestWithSpeech(bool speech) {
  clipmanifest::Manifest m;
  // loadManifest turns away a manifest that IsV2 does not accept, so both fields are set to the
  // library's own constants.
  m.schema = clipmanifest::kSchema;
  m.version = clipmanifest::kVersion;
  m.canvas = {360, 640, "30/1", 0, ""};
  m.duration = 3;
  // Without speech the clip's text is emptied as well as the subtitle list, so no source of
  // subtitle text is left in the manifest.
  m.clips = {{1, 0, 0, 3, speech ? "第一句解说词，然后第二句" : "", false, 0, 3, 1}};
  // The numbers are start and length: the second line runs from 1.5 to 2.9 and so ends inside the
  // three seconds.
  if (speech) m.subtitles = {{1, "第一句解说词", 0, 1.4, {}}, {2, "然后第二句", 1.5, 1.4, {}}};
  return m;
}

// Runs ffmpeg with arguments separated by single spaces (the test's paths hold none).
void runFFmpeg(const std::string& args) {
  std::vector<std::string> list;
  // After the last piece `at` is one past the size, which ends the loop. Two spaces in a row would
  // hand ffmpeg an empty argument.
  for (size_t at = 0; at <= args.size();) {
    size_t next = args.find(' ', at);
    if (next == std::string::npos) next = args.size();
    list.push_back(args.substr(at, next - at));
    at = next + 1;
  }
  auto r = ffmpeg::Exec({}, ffmpeg::Default(), "ffmpeg", list);
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
}

// The pixels of one frame of a video at `t` seconds, as RGB bytes of width ×
// height.
std::string frameRGB(const std::string& video, double t, int width, int height) {
  testkit::TempDir d;
  const std::string out = d.str() + "/frame.rgb";
  // The raw output has no header and three bytes per pixel, so a 360x640 frame is 691200 bytes,
  // row after row from the top. brightPixels relies on that layout.
  auto r = ffmpeg::Exec(
      {}, ffmpeg::Default(), "ffmpeg",
      {"-v", "error", "-y", "-ss", std::to_string(t), "-i", video, "-frames:v", "1", "-vf",
       "scale=" + std::to_string(width) + ":" + std::to_string(height), "-f", "rawvideo", "-pix_fmt", "rgb24", out});
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
  return testkit::read_file(out);
}

// Pixels of the rows [y0, y1) brighter than 200 in every channel.
int brightPixels(const std::string& rgb, int width, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < width; ++x) {
      // The first byte of the pixel: row 400, column 0 at width 360 starts at 400 * 360 * 3 =
      // 432000.
      size_t i = (static_cast<size_t>(y) * width + x) * 3;
      // The bounds check makes a missing or short frame count as dark. The casts are needed
      // because a byte such as 255 is negative where char is signed, and would never pass 200.
      if (i + 2 < rgb.size() && uint8_t(rgb[i]) > 200 && uint8_t(rgb[i + 1]) > 200 && uint8_t(rgb[i + 2]) > 200) ++n;
    }
  return n;
}

// Builds a plan for each configuration over the program's own templates and presets. No function
// for fetching speech is passed, so the subtitle text has to come from the manifest.
TEST(PostPlan, ModulesWarningsAndNothingToDo) {
  auto templates = tpl::NewRegistryWithRoots({CORVANTA_TEMPLATES_SRC}, "");
  auto presets = motionpreset::NewRegistryWithRoots({CORVANTA_MOTION_SRC}, "");
  const auto speech = manifestWithSpeech(true), silent = manifestWithSpeech(false);
  const std::string band = R"("mask":{"enabled":true,"regions":[{"y":80,"height":10}]})";
  // An empty err means a plan is expected. Where err is set, the loop compares the message alone,
  // and the modules, warnings and browser flag of that row are not looked at.
  struct Case {
    std::string name, config;
    bool speech;
    std::vector<std::string> modules, warnings;
    std::string err;
    bool browser;
  } cases[] = {
      {"template alone", R"({"template":{"templateId":"title-card"}})", true, {"template:title-card"}, {}, "", true},
      {"burn alone", R"({"subtitle":{"mode":"burn"}})", true, {"subtitle:burn"}, {}, "", false},
      {"mask alone", "{" + band + "}", true, {"mask"}, {}, "", false},
      {"burn and mask", R"({"subtitle":{"mode":"burn"},)" + band + "}", true, {"subtitle:burn", "mask"}, {}, "", false},
      {"burn without speech beside a mask",
       R"({"subtitle":{"mode":"burn"},)" + band + "}",
       false,
       {"mask"},
       {"没有可用的字幕内容"},
       "",
       false},
      {"hidden subtitles",
       R"({"subtitle":{"mode":"burn","style":{"position":"none"}}})",
       true,
       {},
       {},
       "没有可执行的后期处理：请启用字幕、遮挡或模板",
       false},
      {"burn without speech",
       R"({"subtitle":{"mode":"burn"}})",
       false,
       {},
       {},
       "没有可执行的后期处理：没有可用的字幕内容",
       false},
      {"mask without regions",
       R"({"mask":{"enabled":true,"regions":[]}})",
       true,
       {},
       {},
       "没有可执行的后期处理：遮挡已启用但未设置区域，已忽略",
       false},
      {"stickers alone",
       R"({"stickers":[{"id":"s1"}]})",
       true,
       {},
       {},
       "没有可执行的后期处理：请启用字幕、遮挡或模板",
       false},
      {"motion with the default preset",
       R"({"subtitle":{"mode":"motion","style":{"presetId":" "}}})",
       true,
       {"subtitle:motion"},
       {},
       "",
       true},
      {"unknown template", R"({"template":{"templateId":"nope"}})", true, {}, {}, "模板不可用：", false},
      {"unknown preset",
       R"({"subtitle":{"mode":"motion","style":{"presetId":"nope"}}})",
       true,
       {},
       {},
       "动效字幕预设不可用：",
       false},
  };
  // One warning can change its role between rows: silent speech beside a mask is a warning on a
  // working plan, but alone it becomes the reason why there is nothing to do.
  for (const auto& c : cases) {
    auto cfg = postconfig::Normalize(ParseJSON(c.config));
    auto plan = buildPlan(Context(), c.speech ? speech : silent, {}, *templates, *presets, cfg);
    if (!c.err.empty()) {
      ASSERT_FALSE(plan) << c.name;
      // Compared by its beginning, because the messages for an unknown template or preset go on
      // with a detail after the colon.
      EXPECT_TRUE(plan.error().message().starts_with(c.err)) << c.name << ": " << plan.error().message();
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
    EXPECT_EQ(plan->Modules, c.modules) << c.name;
    EXPECT_EQ(plan->Warnings, c.warnings) << c.name;
    EXPECT_EQ(plan->NeedBrowser, c.browser) << c.name;
    // Checked for rows that plan motion subtitles: the blank preset name in the table has to lead
    // to the default preset.
    if (plan->Motion) {
      EXPECT_EQ(plan->Motion->Preset->ID, "spring-rise") << c.name;
    }
  }
}

// Fills a plan by hand, so the result and scene builders are tested without planning. Just the
// number of cues and regions matters at first, hence the empty elements.
TEST(PostPlan, ModuleResultsAndSubtitleSpec) {
  Plan plan;
  plan.NeedSubtitle = true;
  plan.Cues.resize(12);
  auto d = std::make_shared<tpl::Descriptor>();
  d->ID = "t1";
  d->Canvas = {1080, 1920, 30};
  plan.Template = d;
  plan.Regions.resize(2);
  auto r = buildModuleResults(plan);
  // The comparison is on text, so it also fixes the order of the keys, which is alphabetical at
  // both levels.
  EXPECT_EQ(json::Value(json::to_value(r)).dump(),
            R"({"mask":{"regions":2,"status":"ok"},"subtitle":{"cues":12,"mode":"burn","status":"ok"},)"
            R"("template":{"canvas":[1080,1920],"id":"t1","status":"ok"}})");
  plan.Warnings = {"没有可用的字幕内容", "另一条"};
  EXPECT_EQ(buildModuleResults(plan)["warnings"].dump(), R"(["没有可用的字幕内容","另一条"])");
  EXPECT_EQ(successMessage(plan.Warnings), "后期包装完成（没有可用的字幕内容；另一条）");

  // Motion subtitles reach the scene with the preset's script, laid into the
  // template's slot.
  EXPECT_FALSE(buildSubtitleSpec(plan)->has_value());
  auto presets = motionpreset::NewRegistryWithRoots({CORVANTA_MOTION_SRC}, "");
  // The style names no preset, so the default one is expected below; its position has to come
  // through to the scene unchanged.
  auto motion = buildMotionPlan(Context(), ParseJSON(R"({"position":"top"})"), manifestWithSpeech(true), {}, *presets);
  ASSERT_TRUE(motion) << motion.error().message();
  plan.Motion = motion->Plan;
  auto spec = buildSubtitleSpec(plan);
  ASSERT_TRUE(spec && spec->has_value());
  EXPECT_EQ((*spec)->presetId, "spring-rise");
  // The template set at the start of the test is what makes this "slot"; without one the layout
  // would be "canvas".
  EXPECT_EQ((*spec)->layout, "slot");
  EXPECT_EQ((*spec)->position, "top");
  EXPECT_FALSE((*spec)->presetJs.empty());
  EXPECT_EQ((*spec)->cues.size(), motion->Plan.Cues.size());
  // The twelve burned cues and NeedSubtitle are still set, so this shows that motion takes the
  // place of burn in the results when a plan holds both.
  EXPECT_EQ(buildModuleResults(plan)["subtitle"].get_string("mode"), "motion");
}

TEST(PostManifest, FrameRateSizeAndPaths) {
  // In "0/1" the leading 0 is below the allowed range, so the top-level "25/1" is used. "/25" has
  // its slash in front and is not cut there, so it is no number; with "abc" behind it the default
  // of 30 is left.
  struct Case {
    std::string canvas, top;
    int want;
  } cases[] = {{"30/1", "", 30}, {"", "25", 25},         {"29.97", "", 29}, {"0/1", "25/1", 25},
               {"500", "", 30},  {"24000/1001", "", 30}, {" 60 ", "", 60},  {"/25", "abc", 30}};
  for (const auto& c : cases) {
    clipmanifest::Manifest m;
    m.canvas.fps = c.canvas;
    m.fps = c.top;
    EXPECT_EQ(manifestFPS(m), c.want) << c.canvas << " | " << c.top;
  }

  // The top-level size fills an empty canvas, the job's duration a missing one:
  // no probe of the (absent) base video is needed.
  clipmanifest::Manifest m;
  m.width = 1080, m.height = 1920;
  // The video does not exist, so success proves that no probe was made: 1080x1920 and 12 seconds
  // were enough. The second manifest has nothing to fill in and has to fail at the probe.
  ASSERT_TRUE(hydrateManifest(Context(), "/nonexistent/base.mp4", 12, m));
  EXPECT_EQ(m.canvas.width, 1080);
  EXPECT_EQ(m.canvas.height, 1920);
  EXPECT_EQ(m.duration, 12);
  clipmanifest::Manifest unknown;
  auto h = hydrateManifest(Context(), "/nonexistent/base.mp4", 0, unknown);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("无法读取净剪信息: ")) << h.error().message();

  EXPECT_TRUE(samePath("/v/A.mp4", "/v/./a.MP4"));
  EXPECT_TRUE(samePath("/v/x/../a.mp4", "/v/a.mp4"));
  EXPECT_FALSE(samePath("/v/a.mp4", "/v/a-post-1.mp4"));
}

// The next start removes the work folders of runs that are gone, the older unnamed ones with
// them, and keeps those of a run still going.
TEST(PostWorkDirs, TheNextStartRemovesOnlyTheFoldersOfRunsThatAreGone) {
  testkit::TempDir temp("post-sweep");
  // Gives the id of a process that has certainly ended. The child leaves through _exit, so it does
  // not run the test program's exit handlers, and waitpid reaps it, since an unreaped child would
  // still be in the process table.
  const pid_t gone = [] {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const std::string mine = std::to_string(::getpid());
  const fs::path post = temp.path() / "post";
  // The four names meet the sweep's branches: a running process, an ended one, the older form with
  // three parts, and a name that is not a work folder's at all.
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"3-4-" + mine + "-aB1cD2", true},
      {"3-5-" + std::to_string(gone) + "-aB1cD2", false},
      {"3-6-aB1cD2", false},
      {"notes", true},
  };
  // Each folder gets a file, so an rmdir alone could not remove it and the sweep has to empty it
  // first.
  for (const auto& c : cases) temp.write(fs::path("post") / c.name / "scene.html", "<html>");
  EXPECT_EQ(removeDeadWorkDirs(temp.str()), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(post / c.name), c.kept) << c.name;

  // Once the last is gone, so is the folder that held them.
  fs::remove_all(post / cases[0].name);
  // The foreign folder has to go too: the sweep never deletes it, and while it is there the parent
  // is not empty.
  fs::remove_all(post / "notes");
  // No dead folder is counted, yet the now empty parent is removed.
  EXPECT_EQ(removeDeadWorkDirs(temp.str()), 0);
  EXPECT_FALSE(fs::exists(post));
}

// Fixture for whole jobs. It points the program's folders into the test's own directory, so
// leftovers can be looked for there, and adds helpers that make a base video, seed a task from
// JSON text and look for work folders and processes.
class PostJob : public testing::PostCloudTest {
 protected:
  void configure() override {
    data = work.path() / "data";
    ASSERT_TRUE(config::Update([&](config::Config& c) {
      // postWorkDir puts its "post" folder below this one, the place that workFoldersGone looks
      // at.
      c.Storage.MediaTempDir = (data / "tmp").string();
      c.Storage.OutputDir = (data / "out").string();
      c.Storage.PostCacheDir = (data / "cache").string();
    }));
    fs::create_directories(data / "videos");
  }

  // A flat blue video with sound and its manifest, in `dir` (the videos folder when empty).
  std::string baseVideo(const std::string& name, int seconds, const clipmanifest::Manifest& manifest,
                        const fs::path& dir = {}) {
    std::string path = ((dir.empty() ? data / "videos" : dir) / name).string();
    const std::string d = std::to_string(seconds);
    // The colour's channels are 32, 64 and 192, all below the 200 that brightPixels asks for, so
    // light pixels in a result can only have been added by the job. The size matches the
    // manifest's canvas.
    runFFmpeg("-v error -y -f lavfi -i color=c=0x2040c0:size=360x640:rate=30:duration=" + d +
              " -f lavfi -i sine=frequency=440:duration=" + d +
              " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " + path);
    // A copy is changed, so the caller's manifest keeps its three seconds while the written one
    // matches the length of the video just made.
    auto m = manifest;
    m.duration = seconds;
    EXPECT_TRUE(clipmanifest::Write(path, &m));
    return path;
  }
  int64_t seedTask(const std::string& base, const std::string& config) {
    return PostCloudTest::seedTask(base, ParseJSON(config));
  }
  int64_t jobOf(int64_t task) { return postSummary(task).find("job_id")->as_int().value_or(0); }
  // No work folder is left, nor the folder that holds them.
  bool workFoldersGone() { return !fs::exists(data / "tmp" / "post"); }
  // Whether a process runs whose command line names `text`.
  static bool processNaming(const std::string& text) {
    // Looks into every entry of /proc. Entries that are no process, or whose process has just
    // ended, give an empty text and do not match. The kernel separates arguments by zero bytes, so
    // the text has to lie within one argument.
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), {});
      if (cmd.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Kept as members so the three settings hold for the whole test, from before its body runs until
  // the fixture is destroyed.
  testkit::ScopedEnv templatesDir{"CORVANTA_TEMPLATES_DIR", CORVANTA_TEMPLATES_SRC};
  testkit::ScopedEnv motionDir{"CORVANTA_MOTION_DIR", CORVANTA_MOTION_SRC};
  testkit::ScopedEnv fontsDir{"CORVANTA_FONTS_DIR", CORVANTA_PROGRAM_FONTS_DIR};
  fs::path data;
};

TEST_F(PostJob, FFmpegAloneBurnsSubtitlesAndReportsTheResults) {
  auto m = manifestWithSpeech(true);
  // Three stretches of one material's own sound: its speech is asked for once.
  m.clips.push_back({2, 999, 2.2, 0.2, "", true, 0, 0.2, 1});
  // The three clips name material 999, so planning needs its speech three times while the cloud
  // may see one request, checked near the end.
  m.clips.push_back({3, 999, 2.5, 0.2, "", true, 1, 1.2, 1});
  m.clips.push_back({4, 999, 2.8, 0.2, "", true, 2, 2.2, 1});
  const std::string base = baseVideo("burn.mp4", 3, m);
  int64_t task = seedTask(base, R"({"post":{"subtitle":{"mode":"burn","style":{"size":80,"color":"#ffffff"}},)"
                                R"("mask":{"enabled":true,"regions":[{"y":5,"height":8}]}}})");
  // The backend names a file of the user's outside the allowed folders: it
  // stays as it was.
  auto job = client->StartClipPostContext(Context(), task);
  ASSERT_TRUE(job) << job.error().message();
  fs::create_directories(work.path() / "elsewhere");
  const fs::path users = work.path() / "elsewhere" / "mine.mp4";
  std::ofstream(users) << "user";
  job->output_path = users.string();
  cloud().force("/api/clip/task/" + std::to_string(task) + "/post", 200,
                R"({"code":0,"msg":"ok","data":)" + *json::marshal(*job) + "}", "application/json", 1);

  ASSERT_TRUE(svc->Schedule(Context(), task));
  ASSERT_TRUE(svc->WaitIdle(60s));
  EXPECT_EQ(testkit::read_file(users.string()), "user");
  auto sent = progress(job->id);
  ASSERT_FALSE(sent.empty());
  std::vector<std::pair<int64_t, std::string>> stages;
  // A report without a progress value becomes -1 and so cannot pass for a real stage.
  for (const auto& r : sent) stages.push_back({r.find("progress")->as_int().value_or(-1), r.get_string("stage")});
  // The first four come from the report calls along the ffmpeg path, in their order; the last is
  // the success report. A changed percentage or an added report in that path has to be changed
  // here too.
  const std::vector<std::pair<int64_t, std::string>> want{
      {10, "validate"}, {25, "plan"}, {40, "render"}, {95, "finalize"}, {100, "finalize"}};
  EXPECT_EQ(stages, want);
  const json::Value& last = sent.back();
  ASSERT_EQ(last.get_string("status"), "SUCCESS") << last.get_string("msg");
  // Instead of the refused path the job writes next to its base video, under the base's name with
  // the job's id.
  const std::string out = (data / "videos" / ("burn-post-" + std::to_string(job->id) + ".mp4")).string();
  EXPECT_EQ(last.get_string("output_path"), out);
  EXPECT_EQ(last.find("output_duration")->as_int().value_or(0), 3);
  const json::Value* results = last.find("module_results");
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results->find("subtitle")->get_string("mode"), "burn");
  EXPECT_GT(results->find("subtitle")->find("cues")->as_int().value_or(0), 0);
  EXPECT_EQ(results->find("mask")->find("regions")->as_int().value_or(0), 1);
  EXPECT_EQ(postSummary(task).get_string("status"), "SUCCESS");
  // The fetcher's cache at work: clips 2, 3 and 4 together cost one request.
  EXPECT_EQ(cloud().requests("/api/material/999/audio").size(), 1u);

  // The burned subtitle shows in the lower part of the frame; the flat source
  // has no light pixel.
  auto info = ffmpeg::Probe(Context(), ffmpeg::Default(), out);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Width, 360);
  EXPECT_EQ(info->Height, 640);
  EXPECT_TRUE(info->HasAudio);
  // 0.7 seconds lies within the first line, which is shown from 0 to 1.4. The rows from 400 leave
  // out the mask near the top, so the light pixels there are the subtitle's.
  EXPECT_GT(brightPixels(frameRGB(out, 0.7, 360, 640), 360, 400, 640), 50);
  EXPECT_EQ(brightPixels(frameRGB(base, 0.7, 360, 640), 360, 0, 640), 0);
  EXPECT_TRUE(workFoldersGone());
  EXPECT_FALSE(svc->BusyAny());
}

// Calls execute directly, without queue or worker, so the error itself can be checked along with
// the number of reports sent before it.
TEST_F(PostJob, FailuresBeforeAnyWorkAndAFailedSuccessReport) {
  const std::string base = baseVideo("checks.mp4", 1, manifestWithSpeech(true));
  int64_t task = seedTask(base, "{}");
  auto job = client->StartClipPostContext(Context(), task);
  ASSERT_TRUE(job);
  // The order of the rows matters: they share one base video and damage it step by step. The
  // manifest is removed, then replaced by one without a version, and last the video itself is
  // deleted.
  struct Case {
    std::string name, output, config;
    std::function<void()> arrange;
    std::string err;
    size_t reports;  // RUNNING reports sent before the failure
  } cases[] = {
      {"output is the base",
       (data / "videos" / "./CHECKS.mp4").string(),
       R"({"subtitle":{"mode":"burn"}})",
       {},
       "包装版输出路径不能与净剪相同",
       0},
      {"nothing enabled", base + ".out.mp4", "{}", {}, "未启用任何后期模块", 1},
      {"no manifest", base + ".out.mp4", R"({"subtitle":{"mode":"burn"}})",
       [&] { fs::remove(clipmanifest::PathForVideo(base)); }, "缺少后期清单，请重新导出净剪成片", 1},
      {"old manifest", base + ".out.mp4", R"({"subtitle":{"mode":"burn"}})",
       [&] { testkit::write_file(clipmanifest::PathForVideo(base), R"({"clips":[]})"); },
       "后期清单版本过旧，请重新导出净剪成片", 1},
      {"no base", base + ".out.mp4", R"({"subtitle":{"mode":"burn"}})", [&] { fs::remove(base); },
       "净剪成片不存在: ", 0},
  };
  for (auto& c : cases) {
    // Empties the cloud's request log, so the count below holds the reports of this row alone.
    cloud().admin("DELETE", "/admin/requests");
    if (c.arrange) c.arrange();
    auto rec = *job;
    // The seeded configuration is dropped first, so a row's settings are the whole configuration
    // and "{}" really enables nothing.
    rec.config.clear();
    const json::Value config = ParseJSON(c.config);
    for (const auto& mem : config.as_object()) rec.config[mem.key] = mem.value;
    taskJob tj(rec, c.output);
    auto r = svc->execute(tj);
    ASSERT_FALSE(r) << c.name;
    // The row without a base video ends in the system's own error text, so only the beginning is
    // compared.
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
    EXPECT_EQ(progress(job->id).size(), c.reports) << c.name;
  }
  EXPECT_TRUE(workFoldersGone());

  // The backend takes no success report: the job fails although the video was
  // made.
  const std::string base2 = baseVideo("refused.mp4", 1, manifestWithSpeech(true));
  int64_t task2 = seedTask(base2, R"({"subtitle":{"mode":"burn"}})");
  auto job2 = client->StartClipPostContext(Context(), task2);
  ASSERT_TRUE(job2);
  cloud().admin("DELETE", "/admin/requests");
  // Refuses the job's progress reports, but a refused RUNNING report does not stop the render; the
  // refused success report does fail the job.
  cloud().force("/api/clip/post/" + std::to_string(job2->id) + "/progress", 200, R"({"code":1001,"msg":"拒收"})");
  ASSERT_TRUE(svc->Schedule(Context(), task2));
  ASSERT_TRUE(svc->WaitIdle(60s));
  cloud().unforce();
  auto sent = progress(job2->id);
  ASSERT_GE(sent.size(), 2u);
  // Both attempts reached the cloud: first the success that was refused, then the failure that
  // runTask sends because of it.
  EXPECT_EQ(sent[sent.size() - 2].get_string("status"), "SUCCESS");
  EXPECT_EQ(sent.back().get_string("status"), "FAIL");
  EXPECT_EQ(sent.back().get_string("msg"), "成功回执失败: 拒收");
}

// The backend client as it is, except that asking for a material's speech throws.
class throwingAudio : public api {
 public:
  // Holds the real client and passes the other calls on, so a job runs as usual up to the point
  // where its speech is asked for.
  explicit throwingAudio(std::shared_ptr<api> real) : real_(std::move(real)) {}
  Result<void> CancelClipPostContext(const Context& ctx, int64_t id) override {
    return real_->CancelClipPostContext(ctx, id);
  }
  Result<apiclient::ClipTaskDetail> GetClipTaskContext(const Context& ctx, int64_t id) override {
    return real_->GetClipTaskContext(ctx, id);
  }
  Result<apiclient::ClipTaskList> ListClipTasksContext(const Context& ctx, const apiclient::ClipTaskQuery& q) override {
    return real_->ListClipTasksContext(ctx, q);
  }
  Result<apiclient::MaterialAudioResult> GetMaterialAudioContext(const Context&, int64_t) override {
    // Thrown from inside planning, it leaves execute as an exception and not as a Result, which is
    // the case runTask's catch block is there for.
    throw std::runtime_error("boom");
  }
  Result<apiclient::ClipPostJob> StartClipPostContext(const Context& ctx, int64_t id) override {
    return real_->StartClipPostContext(ctx, id);
  }
  Result<void> ReportClipPostProgressContext(const Context& ctx, int64_t id,
                                             const apiclient::ClipPostProgress& p) override {
    return real_->ReportClipPostProgressContext(ctx, id, p);
  }

 private:
  std::shared_ptr<api> real_;
};

// An exception in one job must neither end the worker nor leave the job in the queue. The second
// task proves it, since it can only run after the first has been taken off.
TEST_F(PostJob, AJobThatThrowsIsReportedAndTheQueueMovesOn) {
  auto m = manifestWithSpeech(true);
  m.clips.push_back({2, 5, 2.5, 0.5, "", true, 0, 0.5, 1});  // its own sound: speech is asked for
  const std::string base = baseVideo("throws.mp4", 3, m);
  const std::string config = R"({"subtitle":{"mode":"burn"}})";
  int64_t first = seedTask(base, config), second = seedTask(base, config);
  // One job at a time: the second starts only once the first, thrown, has left the queue.
  ASSERT_TRUE(config::Update([](config::Config& c) { c.Clip.TaskConcurrency = 1; }));
  auto throwing = Service::New(std::make_shared<throwingAudio>(ClientAPI(client)));
  ASSERT_TRUE(throwing->Schedule(Context(), first));
  ASSERT_TRUE(throwing->Schedule(Context(), second));
  ASSERT_TRUE(throwing->WaitIdle(30s));
  EXPECT_FALSE(throwing->BusyAny());
  for (int64_t task : {first, second}) {
    auto sent = progress(jobOf(task));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().get_string("status"), "FAIL");
    // The backend is given the fixed text; the exception's own "boom" is meant for the log.
    EXPECT_EQ(sent.back().get_string("msg"), "后期包装异常");
  }
  EXPECT_TRUE(workFoldersGone());
}

// The clock starts before the cancellation and stops after the queue is empty, so the limit covers
// ending the encoder, giving up the browser and cleaning the folders.
TEST_F(PostJob, CancellingABrowserRenderStopsEverythingWithinASecond) {
  const std::string base = baseVideo("long.mp4", 30, manifestWithSpeech(true));
  // Burned subtitles alone would stay with ffmpeg; the template is what sends this job to the
  // browser.
  int64_t task = seedTask(base, R"({"subtitle":{"mode":"burn"},"template":{"templateId":"title-card"}})");
  ASSERT_TRUE(svc->Schedule(Context(), task));
  const int64_t job = jobOf(task);
  ASSERT_GT(job, 0);
  // Frames are being drawn and encoded.
  ASSERT_TRUE(renderingFrames(job));
  const std::string outDir = (data / "videos").string();
  // Found by the output's name in a command line, which also proves that the later check for its
  // absence looks for the right text.
  ASSERT_TRUE(processNaming(outDir + "/long-post-"));  // the encoder writes beside the output
  EXPECT_NE(svc->browserPid(), 0);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->CancelByTask(task));
  EXPECT_FALSE(svc->Busy(task));
  ASSERT_TRUE(svc->WaitIdle(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_FALSE(processNaming(outDir + "/long-post-"));
  EXPECT_EQ(svc->browserPid(),
            0);  // the tab was given back and the idle browser let go
  EXPECT_EQ(cloud().requests("/api/clip/post/" + std::to_string(job) + "/cancel").size(), 1u);
  // The user's cancellation is told by the one cancel request above; a failure report on top of it
  // would be wrong.
  for (const auto& r : progress(job)) EXPECT_NE(r.get_string("status"), "FAIL");
  EXPECT_EQ(postSummary(task).get_string("msg"), "已取消后期包装");
  EXPECT_TRUE(workFoldersGone());
  // Looks for finished and temporary files alike by their common beginning. The base is called
  // long.mp4 and does not match.
  for (const auto& e : fs::directory_iterator(outDir))
    EXPECT_FALSE(e.path().filename().string().starts_with("long-post-")) << e.path();
}

// Quitting while a job renders in the browser: the job is cut short with its ffmpeg and its
// browser, nothing is reported on the way out, and the next start tells the backend why.
TEST_F(PostJob, ShutdownDuringABrowserRenderEndsTheJobAndTheNextStartSaysWhy) {
  const std::string base = baseVideo("quit.mp4", 30, manifestWithSpeech(true));
  int64_t task = seedTask(base, R"({"subtitle":{"mode":"burn"},"template":{"templateId":"title-card"}})");
  int64_t waiting = seedTask(base, R"({"subtitle":{"mode":"burn"}})");
  // With one job at a time the second task stays in the queue, so the shutdown meets both a
  // running and a waiting job.
  ASSERT_TRUE(config::Update([](config::Config& c) { c.Clip.TaskConcurrency = 1; }));
  ASSERT_TRUE(svc->Schedule(Context(), task));
  ASSERT_TRUE(svc->Schedule(Context(), waiting));
  const int64_t job = jobOf(task);
  ASSERT_TRUE(renderingFrames(job));
  const std::string outDir = (data / "videos").string();
  ASSERT_TRUE(processNaming(outDir + "/quit-post-"));
  ASSERT_NE(svc->browserPid(), 0);

  ASSERT_TRUE(svc->Shutdown(10s));
  EXPECT_FALSE(svc->BusyAny());
  EXPECT_FALSE(processNaming(outDir + "/quit-post-"));
  EXPECT_EQ(svc->browserPid(), 0);
  for (const auto& r : progress(job)) EXPECT_NE(r.get_string("status"), "FAIL");
  // runTask reports nothing while stopping, so the backend still believes the job is running; the
  // next start has to put that right.
  EXPECT_EQ(postSummary(task).get_string("status"), "RUNNING");
  // The waiting job never started, and no new job is taken on the way out.
  EXPECT_TRUE(progress(jobOf(waiting)).empty());
  EXPECT_FALSE(svc->Schedule(Context(), waiting));
  EXPECT_TRUE(workFoldersGone());

  // A second service on the same backend stands for the next start of the program.
  auto next = Service::New(ClientAPI(client));
  next->Start();
  // Polled because the correction arrives some time after Start has returned.
  ASSERT_TRUE(testkit::eventually([&] { return postSummary(task).get_string("status") == "FAIL"; }, 30s));
  EXPECT_EQ(postSummary(task).get_string("msg"), "上次退出软件时后期包装被中断，可重新发起后期包装");
  // The job that never ran is told the same as the one cut short, since the backend had it as
  // started too.
  EXPECT_EQ(postSummary(waiting).get_string("msg"), "上次退出软件时后期包装被中断，可重新发起后期包装");
  ASSERT_TRUE(next->Shutdown(10s));
}

// Quitting while a task is packaged again: until a new package succeeds, the task's packaged
// video stays the one made before, offered with its file as it was.
TEST_F(PostJob, AQuitDuringARepackageKeepsTheEarlierPackagedVideo) {
  const std::string base = baseVideo("again.mp4", 30, manifestWithSpeech(true));
  // Burned subtitles alone need no browser, so the first package is done quickly by ffmpeg.
  int64_t task = seedTask(base, R"({"subtitle":{"mode":"burn"}})");
  ASSERT_TRUE(svc->Schedule(Context(), task));
  ASSERT_TRUE(svc->WaitIdle(60s));
  const json::Value first = postSummary(task);
  ASSERT_EQ(first.get_string("status"), "SUCCESS") << first.get_string("msg");
  const std::string earlier = first.get_string("path");
  ASSERT_TRUE(fs::exists(earlier)) << earlier;

  // The new settings add a frame template, drawn in the browser: slow enough to quit during.
  apiclient::Object post{{"subtitle", ParseJSON(R"({"mode":"burn"})")},
                         {"template", ParseJSON(R"({"templateId":"title-card"})")}};
  ASSERT_TRUE(client->SaveClipPostConfig(task, &post));
  ASSERT_TRUE(svc->Schedule(Context(), task));
  const int64_t again = jobOf(task);
  // Makes sure the id belongs to the new job; with the old one the wait below would be watching a
  // job that has already ended.
  ASSERT_NE(again, first.find("job_id")->as_int().value_or(0));
  ASSERT_TRUE(renderingFrames(again));
  // While the second job runs, the summary has to go on offering the first video.
  EXPECT_TRUE(postSummary(task).find("ready")->as_bool());
  EXPECT_EQ(postSummary(task).get_string("path"), earlier);
  ASSERT_TRUE(svc->Shutdown(10s));

  auto next = Service::New(ClientAPI(client));
  next->Start();
  ASSERT_TRUE(next->WaitRecovered(30s));
  ASSERT_TRUE(next->Shutdown(10s));
  const json::Value now = postSummary(task);
  EXPECT_EQ(now.get_string("status"), "FAIL");
  EXPECT_EQ(now.get_string("msg"), "上次退出软件时后期包装被中断，可重新发起后期包装");
  // The summary now speaks of two jobs: status, message and id are those of the interrupted one,
  // while ready, path and duration are those of the earlier package.
  EXPECT_EQ(now.find("job_id")->as_int().value_or(0), again);
  EXPECT_TRUE(now.find("ready")->as_bool());
  EXPECT_EQ(now.get_string("path"), earlier);
  // The two defaults differ on purpose of the check: if both durations were missing, 0 and -1
  // would not be equal and the test would fail.
  EXPECT_EQ(now.find("duration")->as_int().value_or(0), first.find("duration")->as_int().value_or(-1));
  EXPECT_TRUE(fs::exists(earlier));
  EXPECT_TRUE(workFoldersGone());
}

// A full disk stops a job in the work folder or where the video is written: the task says so
// and where, as the clip steps do, and the job leaves nothing behind.
TEST_F(PostJob, AFullDiskIsSaidWithTheFolderAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path full = data / "full", temp = data / "tmp";
  // Unmounts on every way out, a skip or a failed assertion included. It is destroyed before the
  // fixture, so the mounts are gone when the test's folders are deleted.
  struct Unmount {
    std::vector<std::string> dirs;
    ~Unmount() {
      for (const auto& d : dirs) testkit::run_shell("umount '" + d + "'");
    }
  } mounted;
  for (const fs::path& dir : {full, temp}) {
    fs::create_directories(dir);
    auto m = testkit::run_shell("mount -t tmpfs -o size=8m tmpfs '" + dir.string() + "'");
    if (m.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.out;
    // Noted after the mount has worked, so a skip at the second folder still releases the first
    // and does not try one that was never mounted.
    mounted.dirs.push_back(dir.string());
  }
  auto fill = [](const fs::path& dir) {
    // dd writes until no space is left and then fails, which is the aim, so its status is not
    // looked at.
    testkit::run_shell("dd if=/dev/zero of='" + (dir / "filler").string() + "' bs=64k 2>/dev/null");
  };
  // The base video on the small file system, which is then full: the packaged video is
  // written beside it.
  const std::string base = baseVideo("full.mp4", 3, manifestWithSpeech(true), full);
  fill(full);
  // Taken after the filler is written, so it is part of the expected names; a temporary or half
  // video left by a job would show up as an extra one.
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(full)) names.insert(e.path().filename().string());
    return names;
  }();
  const std::string said = "磁盘空间不足，无法写入 ", clean = "，请清理磁盘后重试";
  const std::string burn = R"({"subtitle":{"mode":"burn"}})", frame = R"({"template":{"templateId":"title-card"}})";
  struct Case {
    std::string name, config;
    // These rows come last because the filler in the work file system is never removed: once that
    // is full, it stays full for the rest of the loop.
    bool workFull;  // the work folders' file system is full too
  } cases[] = {
      {"burned subtitles", burn, false},
      {"frame template", frame, false},
      {"burned subtitles, work folder", burn, true},
      {"frame template, work folder", frame, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.workFull) fill(temp);
    int64_t task = seedTask(base, R"({"post":)" + c.config + "}");
    ASSERT_TRUE(svc->Schedule(Context(), task));
    ASSERT_TRUE(svc->WaitIdle(120s));
    const json::Value post = postSummary(task);
    EXPECT_EQ(post.get_string("status"), "FAIL");
    const std::string msg = post.get_string("msg");
    if (c.workFull) {
      // The job's work folder has a process id and a random ending in its name, so the message is
      // compared up to "post/" and again from the advice at its end.
      EXPECT_TRUE(msg.starts_with(said + (temp / "post").string() + "/") && msg.ends_with(clean)) << msg;
    } else {
      // Here the folder is the output's own, which is known beforehand, so the whole message can
      // be compared.
      EXPECT_EQ(msg, said + full.string() + clean);
    }
    std::set<std::string> now;
    for (const auto& e : fs::directory_iterator(full)) now.insert(e.path().filename().string());
    EXPECT_EQ(now, before);
    // The filler lies beside "post" and not in it, so the folder can still be removed on the full
    // file system.
    EXPECT_TRUE(workFoldersGone());
  }
}

}  // namespace
}  // namespace corvanta::post
