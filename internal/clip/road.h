// The clip road: a task's run data and the plan derived from it, the narration voices, the
// layout of the segments over the footage, the project builder, and the prepare and export
// steps that use them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/clip/job.h"
#include "internal/clip/project.h"
#include "internal/clip/report.h"
#include "internal/clip/tts.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::clip {

struct deps;

struct Segment {
  int64_t Index = 0;  // voice files and durations are keyed by it
  std::string Text;   // empty: no narration
  int64_t MaterialID = 0;
  double Start = 0, End = 0, Dur = 0;
  bool OST = false;  // keeps the material's own sound instead of narration
};

struct Material {
  int64_t ID = 0;
  std::string Path;
};

struct Script {
  std::vector<Segment> Segments;
  double TotalDuration = 0;
  std::vector<Material> Materials;
};

struct RunData {
  int64_t TaskID = 0;
  std::string Title;
  std::string ClipType;
  std::string ExecMode;
  std::string Plan;
  std::map<std::string, json::Value> Config;
  clip::Script Script;
};

struct snapshot {
  int64_t voiceID = 0;
  std::string voiceMode;
  double speed = 0;
  int64_t volume = 0;
  std::string aspect;
  std::string resolution;
  json::Value fps;  // untouched; absent reads as null
  std::string bgm;
  int64_t bgmVolume = 0;
  std::string tail;
};

struct videoSpec {
  int64_t Width = 0, Height = 0;
  std::string FPS;
  int64_t SampleRate = 0;
  std::string ChannelLayout;
};

struct PlanSegment : Segment {
  std::string MaterialPath;
};

struct Plan {
  int64_t VoiceID = 0;
  int VoiceType = 1;
  double Speed = 1;
  int64_t VoiceVolume = 100;
  std::string BGMPath;
  int64_t BGMVolume = 30;
  std::string TailMode = "freeze";
  videoSpec Video;
  std::map<int64_t, double> MaterialDuration;
  std::map<int64_t, mediaInfo> MaterialInfo;
  std::vector<PlanSegment> Segments;
};

using probeFn = std::function<Result<mediaInfo>(const std::string&)>;

Result<RunData> fetchRunData(apiclient::Client* client, int64_t taskID);
snapshot parseSnapshot(const std::map<std::string, json::Value>& config);
Result<Plan> buildPlan(const RunData* rd, const probeFn& probe);
videoSpec resolveVideoSpec(const snapshot& s, const mediaInfo& ref);
// Width, height and whether both keys are in the tables.
std::tuple<int64_t, int64_t, bool> resolveFrameSize(const std::string& aspect, const std::string& resolution);
std::string resolveFPS(const json::Value& fps, const std::string& refFPS);
bool fpsIsSource(const json::Value& fps);
std::string normalizeFPS(const json::Value& fps);
int voiceTypeOf(const std::string& mode);
double normalizeSpeed(double s);

// Narration voices.
bool needsVoice(const Segment& s);
// Segment index → voice file, for every narrated segment; at most three syntheses at once.
Result<std::map<int64_t, std::string>> synthesizeAll(const Context& ctx, int64_t taskID, const Plan& plan,
                                                     ttsSynth& synth, progressReporter& progress);
Result<std::map<int64_t, double>> measureVoices(const Context& ctx, const std::map<int64_t, std::string>& files,
                                                const probeFn& probe);

struct VoiceFile {
  std::string Path;
  double Duration = 0;
};
inline auto json_fields(const VoiceFile*) {
  return json::fields(json::field(&VoiceFile::Path, "path"), json::field(&VoiceFile::Duration, "duration"));
}
// The voice preview: one text outside any job, through the shared cache.
Result<VoiceFile> SynthesizeVoice(const Context& ctx, apiclient::Client* client, const std::string& text,
                                  int64_t voiceID, int voiceType, double speed);

// Layout.
struct scheduled {
  bool Keep = false;
  std::string Reason;  // "invalid", "noFrame", "tooShort" or "tailDropped" when dropped
  double SourceStart = 0, SourceEnd = 0, TotalSec = 0, Speed = 0, PadSec = 0, ShiftSec = 0;
};
std::vector<scheduled> planLayout(const std::vector<PlanSegment>& segs, const std::map<int64_t, double>& materialDur,
                                  const std::map<int64_t, double>* voiceDur);
std::vector<scheduled> layoutWithTail(const std::vector<PlanSegment>& segs,
                                      const std::map<int64_t, double>& materialDur,
                                      const std::map<int64_t, double>* voiceDur, const std::string& tailMode);
std::string normalizeTailMode(const std::string& text);
size_t countKept(const std::vector<scheduled>& list);

// The project builder.
Project buildProject(const RunData& rd, const Plan& plan, const std::vector<scheduled>& layout,
                     const std::map<int64_t, double>* voiceDur, const std::map<int64_t, std::string>* voiceFiles);

// Prepare and export.
Result<std::optional<Step>> RunPrepare(const Context& ctx, int64_t taskID, deps& d);
Result<void> RunExport(const Context& ctx, int64_t taskID, deps& d);
Result<std::string> clipWorkDir(int64_t taskID);
// A free name for the task's video in today's output folder, which it makes.
Result<std::string> outputPath(int64_t taskID, const std::string& title);
// Today's output folder, and making it.
std::string outputDayDir();
Result<void> makeOutputDayDir(const std::string& day);
std::string safeFileName(std::string_view text);
// Once a new export is the task's video, the one it replaces goes with its manifest: only
// when it is another file, one the export named for this task, under the output folder.
// Whether a file was removed; a failure is only logged.
bool removeEarlierOutput(int64_t taskID, const std::string& earlier, const std::string& current);

}  // namespace corvanta::clip
