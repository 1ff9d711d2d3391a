// The media group: ffmpeg and ffprobe run with the model's own arguments on the media of
// canvas nodes. The model's arguments are outside input: they may shape the processing
// freely, but the files they name lie in the run's input media or its dated output folder
// (products only in the latter; see args.h), and remote media are fetched by the program from
// public addresses only. Every run has a time limit and ends with the turn.
//
// The guard gives clear refusals; the boundary is the kernel's: each run is confined
// (platform/process/confine.h) to reading its inputs, the fonts and the system's programs and
// writing a folder of its own, with no network, and bounded in disk, memory and processes.
// Where that cannot be set up nothing runs. Paths are judged by what they resolve to, and the
// run is handed the very files and folders judged (held open), never their paths; a run's
// folder becomes its product's folder (temp/<date>/<canvas>/<call>) only when the run ended
// well and left regular files alone, so no call overwrites another's product and a failed,
// cancelled or killed one leaves nothing under its output name.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/tool/registry.h"
#include "internal/ffmpeg/runner.h"
#include "platform/http/http.h"

namespace corvanta::canvasref {
class LocalFiles;
}

namespace corvanta::mediatool {

// The memory one run may use: a quarter of the machine's memory, at least 4 GiB and at least
// 192 MiB for each processor core (ffmpeg's encoders start threads by the number of cores,
// and a 4K encode with them takes about 130 MiB per core).
uint64_t DefaultMemory();

// What one run may take. Each file is bounded by the kernel; the run's files together (with
// the files its processes hold open unlinked), their number and the disk's free space by a
// watch (its folder's size, the disk's free space every few milliseconds); memory in use and
// processes by a control group where the system lets the program make one, else by a watch of
// the run's processes, and then the run can make no memory the watch cannot see (memory
// files, System V shared memory). Space is taken only by writing (reserving it without
// writing is refused).
struct Caps {
  uint64_t Disk = uint64_t(4) << 30;       // all files the run writes, together
  uint64_t Files = 10000;                  // files and folders the run makes
  uint64_t FreeFloor = uint64_t(1) << 30;  // the disk keeps at least this much free
  uint64_t Memory = DefaultMemory();
  uint64_t Tasks = 1024;               // processes and threads
  uint64_t Tmp = uint64_t(256) << 20;  // /tmp and /dev/shm inside, each
};

struct Deps {
  std::shared_ptr<canvas::Store> Store;
  ffmpeg::Toolchain Toolchain;
  std::map<std::string, std::string> OutputDirs;  // carried for the path checker's roots
  std::string TempDir;
  // The longest a single ffmpeg or ffprobe run may take; the whole process group is killed then.
  std::chrono::milliseconds TimeLimit{600 * 1000};
  // Below this folder the dated output folders are made; empty: the working directory.
  std::string BaseDir;
  // The files the user placed on the canvas. A node's local file is processed only when it
  // lies in the output, temp or dated output folders or the user placed it: node data are
  // editable by the model, and ffprobe's output goes back to it.
  std::shared_ptr<canvasref::LocalFiles> LocalFiles;
  // Fetches remote node media; empty: a client that connects to public addresses only.
  std::shared_ptr<http::Client> Remote;
  // Origins ("http://host:port") of the maker's server: its media addresses are fetched as
  // every other download from it is, wherever it lies.
  std::vector<std::string> TrustedOrigins;
  // The program that confines each run (bubblewrap's bwrap); empty: "bwrap" on the search path.
  std::string Launcher;
  Caps Limits;
};

struct FFmpegIn {
  std::vector<std::string> InputNodes;
  std::vector<std::string> Args;
  std::string OutputName;
  std::string CreateNodeType;
};
inline auto json_fields(const FFmpegIn*) {
  return json::fields(
      json::field(&FFmpegIn::InputNodes, "input_nodes").desc("输入节点 id 列表，按顺序作为 ffmpeg 输入文件"),
      json::field(&FFmpegIn::Args, "args")
          .desc("ffmpeg 参数数组（不含 ffmpeg 和输入文件），如 [\"-ss\",\"10\",\"-frames:v\",\"1\"]"),
      json::field(&FFmpegIn::OutputName, "output_name").desc("输出文件名（含扩展名），如 output.mp4"),
      json::field(&FFmpegIn::CreateNodeType, "create_node_type")
          .omitempty()
          .desc("可选，产出自动建节点类型：image/video/audio，留空则只返回文件路径"));
}

struct FFprobeIn {
  std::string InputNode;
  std::vector<std::string> Args;
};
inline auto json_fields(const FFprobeIn*) {
  return json::fields(json::field(&FFprobeIn::InputNode, "input_node").desc("输入节点 id"),
                      json::field(&FFprobeIn::Args, "args")
                          .desc("ffprobe 参数数组（不含 ffprobe 和输入文件），如 "
                                "[\"-v\",\"quiet\",\"-print_format\",\"json\",\"-show_format\"]"));
}

struct FFmpegOut {
  std::string OutputPath;
  std::string Output;
  std::string NodeID;
  int64_t Revision = 0;
  std::string Message;
};
inline auto json_fields(const FFmpegOut*) {
  return json::fields(json::field(&FFmpegOut::OutputPath, "output_path"), json::field(&FFmpegOut::Output, "output"),
                      json::field(&FFmpegOut::NodeID, "node_id"), json::field(&FFmpegOut::Revision, "revision"),
                      json::field(&FFmpegOut::Message, "message"));
}

// Locates the two programs from the configured paths.
ffmpeg::Toolchain Detect(const std::string& ffmpeg_path, const std::string& ffprobe_path);

// Registers media_ffmpeg and media_ffprobe (group "media") when both programs were found.
bool Register(canvastools::Registry& r, Deps deps);

// Removes the folders of runs a killed program left below `base` (temp/.running; empty: the
// working folder): nothing of them is a product. Only the first call for a base in a process
// does, so that no later one removes a run in progress; the program calls it at start, before
// any tool runs. Blocks while it removes.
void ClearRunFolders(const std::string& base);

// Whether the path lies inside one of the folders (the folder itself included).
bool PathWithin(const std::string& path, const std::vector<std::string>& folders);

}  // namespace corvanta::mediatool
