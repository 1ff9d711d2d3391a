#include "internal/canvasagent/tool/mediatool/mediatool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "agent/tool/functool/functool.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "internal/canvasagent/canvas/layout.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/tool/mediatool/args.h"
#include "internal/canvasagent/tool/mediatool/runfiles.h"
#include "internal/canvasagent/tool/mediatool/testing.h"
#include "internal/canvasref/local_files.h"
#include "platform/http/http.h"
#include "platform/process/cgroup.h"
#include "platform/process/confine.h"
#include "platform/process/scope.h"
#include "platform/process/seccomp.h"
#include "platform/process/watch.h"

namespace corvanta::mediatool {

namespace {

constexpr const char* kNoRunContext = "缺少会话上下文";

constexpr const char* kDescFFmpeg =
    "执行 ffmpeg 命令处理音视频。通用工具，任何 ffmpeg 能做的操作都可以：截帧、分离音轨、裁剪、拼接、转码等。\n\n"
    "**参数说明**：\n"
    "- input_nodes：输入节点 id 列表，系统自动取这些节点的本地文件路径作为输入\n"
    "- args：ffmpeg 参数数组，不含 ffmpeg 本身和输入文件，如 [\"-ss\",\"10\",\"-t\",\"5\",\"-c\",\"copy\"]\n"
    "- output_name：输出文件名（含扩展名），如 output.mp4、frame.jpg\n"
    "- create_node_type：可选 image/video/audio，产出自动建节点；留空只返回文件路径\n\n"
    "**输出文件统一写入 temp/年/月/日/ 目录**。\n\n"
    "**示例**：截取第 10 秒的画面 → input_nodes=[视频节点], args=[\"-ss\",\"10\",\"-frames:v\",\"1\"], "
    "output_name=\"frame.jpg\", create_node_type=\"image\"";
constexpr const char* kDescFFprobe =
    "执行 ffprobe 读取媒体信息。\n\n"
    "**参数说明**：\n"
    "- input_node：输入节点 id，系统自动取它的本地文件路径\n"
    "- args：ffprobe 参数数组，不含 ffprobe 本身和输入文件\n\n"
    "**常用参数**：\n"
    "- "
    "只要时长：[\"-v\",\"error\",\"-show_entries\",\"format=duration\",\"-of\",\"default=noprint_wrappers=1:nokey=1\"]"
    "\n"
    "- "
    "流的宽高（JSON）：[\"-v\",\"error\",\"-select_streams\",\"v:0\",\"-show_entries\",\"stream=width,height\",\"-of\","
    "\"json\"]\n"
    "- 完整格式与流信息（JSON）：[\"-v\",\"quiet\",\"-print_format\",\"json\",\"-show_format\",\"-show_streams\"]\n\n"
    "**返回 ffprobe 的标准输出，通常是 JSON 或纯文本**。";

// The file of a node: its local copy, else its address ("asset://" marks a local path).
bool getLocalPath(const canvas::Node& n, std::string* out) {
  if (!n.Data.is_object()) return false;
  if (auto p = n.Data.get_string("local_path"); !p.empty()) {
    *out = p;
    return true;
  }
  auto url = n.Data.get_string("url");
  if (url.empty()) return false;
  if (url.starts_with("asset://")) url = url.substr(8);
  *out = url;
  return true;
}

bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && !filepath::has_control_char(name);
}

// Whether the name holds a number's conversion ("%d", "%05d"), by which ffmpeg's image and
// segment muxers write numbered files instead of the name itself ("%%" is a "%").
bool numberedPattern(std::string_view name) {
  for (size_t at = 0; at < name.size(); ++at) {
    if (name[at] != '%') continue;
    size_t q = at + 1;
    if (q < name.size() && name[q] == '%') {
      at = q;
      continue;
    }
    while (q < name.size() && std::isdigit(static_cast<unsigned char>(name[q]))) ++q;
    if (q < name.size() && name[q] == 'd') return true;
  }
  return false;
}

// A folder of one run, removed with everything in it when the run ends (unless `dir` was
// cleared first).
struct RunFolder {
  std::string dir;
  std::string name;          // its name in `parent`
  process::HeldPath parent;  // the folder it was made in, held since
  RunFolder() = default;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    if (!dir.empty()) runfiles::RemoveAll(dir);
  }
};

// The remote media fetched for one run.
struct Fetched : RunFolder {
  int count = 0;
};

constexpr const char* kRunning = ".running";  // below temp/: the folders of runs in progress

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

// A folder name made from an id, or empty when the id is not a plain name of our own kind.
std::string folderName(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return {};
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return {};
  return std::string(id);
}

// What a file is, in the words of a refusal.
const char* kindOf(mode_t m) {
  if (S_ISLNK(m)) return "符号链接";
  if (S_ISFIFO(m)) return "命名管道";
  if (S_ISDIR(m)) return "文件夹";
  if (S_ISCHR(m) || S_ISBLK(m)) return "设备文件";
  if (S_ISSOCK(m)) return "套接字";
  return "特殊文件";
}

uint64_t freeSpace(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return UINT64_MAX;
  return uint64_t(vfs.f_bavail) * vfs.f_frsize;
}

// The base folders whose run folders this process has cleared: only the first clearing of one
// does, so that no later one removes a run in progress.
std::mutex cleared_mu;
std::set<std::string> cleared_bases;  // guarded by cleared_mu

// The files and folders one run is given, held open since they were judged, each at the path
// the run's arguments name it by (in the order given: folders before the files below them).
struct Held {
  struct Item {
    std::string path;
    process::HeldPath held;
    bool byPath = false;  // handed by its path (a testing switch)
  };
  std::vector<Item> items;
  bool has(const std::string& path) const {
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.path == path; });
  }
};

class Tools {
 public:
  explicit Tools(Deps d) : d_(std::move(d)) {
    // Where the program's start did not clear them yet (tools made elsewhere, tests).
    if (auto b = baseDir()) ClearRunFolders(*b);
  }

  // A node's file as an input: a local file the tools may process, or a public http(s)
  // address, fetched by the program itself into `fetched` (ffmpeg never opens an address).
  // The path is resolved once and the file it resolved to opened with no link on the way, so
  // that a path changed in between fails; what is judged is the open file, which `held` keeps
  // for the run. The answer is its path, where the run sees it.
  Result<std::string> inputOf(const Context& ctx, const canvas::Canvas& c, const std::string& id, Fetched& fetched,
                              Held& held) {
    const canvas::Node* n = c.FindNode(id);
    if (!n) return fail(Error(sprintf("节点 %s 不存在", id)));
    std::string path;
    if (!getLocalPath(*n, &path)) return fail(Error(sprintf("节点 %s 没有本地文件", id)));
    if (filepath::has_control_char(path)) return fail(Error(sprintf("节点 %s 的文件路径含非法控制字符: %q", id, path)));
    bool remote = path.starts_with("http://") || path.starts_with("https://");
    if (remote) {
      auto got = fetch(ctx, id, path, fetched);
      if (!got) return got;
      path = *got;
    } else if (!path.starts_with("/")) {
      return fail(Error(sprintf("节点 %s 的文件地址 %q 既不是本机绝对路径也不是 http(s) 地址", id, path)));
    }
    std::string real = realPath(path);
    if (real.empty())
      return fail(Error(sprintf("节点 %s 的本地文件 %s 无法读取: %s", id, path, syserr::errno_text(errno))));
    if (held.has(real)) return real;  // judged for an earlier input of this run
    auto h = process::hold_path(real);
    if (!h) {
      int e = syserr::error_errno(h.error());
      if (e == ELOOP)
        return fail(Error(sprintf("节点 %s 的本地文件 %s 在检查时被换成了链接，为安全起见未处理", id, path)));
      return fail(Error(sprintf("节点 %s 的本地文件 %s 无法读取: %s", id, path, syserr::errno_text(e))));
    }
    const std::string opened = h->path();
    const mode_t mode = h->status().st_mode;
    if (!(S_ISREG(mode) || S_ISFIFO(mode))) return fail(Error(sprintf("节点 %s 的本地文件 %s 不是普通文件", id, path)));
    if (!remote) {
      auto b = baseDir();
      std::string running = b ? realPath(filepath::join({*b, "temp", kRunning})) : std::string();
      if (!running.empty() && PathWithin(opened, {running}))
        return fail(Error(sprintf("节点 %s 的文件 %s 还在生成中，不能读取", id, path)));
      if (!PathWithin(opened, realRoots())) {
        switch (placedFile(path, *h)) {
          case Placed::Same:
            break;
          case Placed::Changed:
            return fail(
                Error(sprintf("节点 %s 的本地文件 %s 已不是放到画布上时的那个文件（它被移动、替换或换成了链接），"
                              "为安全起见未处理；如要处理现在的文件，请重新把它放到画布上",
                              id, path)));
          case Placed::No:
            return fail(Error(
                sprintf("节点 %s 的本地文件 %s 不在可处理的范围内（只能处理用户放到画布上的文件或程序自己的媒体目录里的"
                        "文件）",
                        id, path)));
        }
      }
    }
    held.items.push_back({opened, std::move(*h), testing::inputsByPath()});
    return opened;
  }

  enum class Placed { No, Same, Changed };
  // Whether the open file `h` (reached with no link) is the very file the user placed: the
  // placement of the node's `path`, else of the opened file's own path, names this file at
  // this path, as it did when it was placed. A file put in its place since (through a link, a
  // folder moved or a hard link to another file) is another file, whatever its path says.
  Placed placedFile(const std::string& path, const process::HeldPath& h) const {
    if (!d_.LocalFiles) return Placed::No;
    auto placed = d_.LocalFiles->Placement(path);
    if (!placed) placed = d_.LocalFiles->Placement(h.path());
    if (!placed) return Placed::No;
    const struct stat& st = h.status();
    bool same = placed->dev == st.st_dev && placed->ino == st.st_ino && placed->resolved == h.path();
    return same ? Placed::Same : Placed::Changed;
  }

  // Today's folder of this canvas, whose earlier products a run may read: given to the run
  // held open, when it is a real folder at every level below the base folder, as the tools
  // make it (empty when there is none yet). Anything else is refused: no product could be
  // placed in it either.
  Result<std::string> earlierProducts(const std::string& canvasDir, const std::string& rel, Held& held) {
    if (testing::earlierByPath()) {
      std::string earlier = realPath(canvasDir);
      if (!earlier.empty()) held.items.push_back({earlier, {}, true});
      return earlier;
    }
    auto b = baseDir();
    if (!b) return fail(b.error());
    std::string base = realPath(*b);
    if (base.empty()) return std::string();
    auto refuse = [&] {
      return fail(Error(sprintf(
          "今天的输出目录 %s 不是程序自己建的文件夹（其中某一级是链接或不是文件夹），为安全起见未执行", canvasDir)));
    };
    auto top = process::hold_path(base);
    if (!top) return syserr::error_errno(top.error()) == ENOENT ? Result<std::string>(std::string()) : refuse();
    auto dir = process::hold_below(*top, rel);
    if (!dir) return syserr::error_errno(dir.error()) == ENOENT ? Result<std::string>(std::string()) : refuse();
    if (!S_ISDIR(dir->status().st_mode)) return refuse();
    std::string path = dir->path();
    held.items.push_back({path, std::move(*dir), false});
    return path;
  }

  Result<FFmpegOut> executeFFmpeg(const Context& ctx, FFmpegIn in) {
    if (in.InputNodes.empty()) return fail(Error("input_nodes 不能为空"));
    if (in.Args.empty()) return fail(Error("args 不能为空"));
    if (in.OutputName.empty()) return fail(Error("output_name 不能为空"));
    if (!plainFileName(in.OutputName))
      return fail(Error(sprintf("output_name %q 不合法：只能是文件名，不能带目录", in.OutputName)));
    if (numberedPattern(in.OutputName))
      return fail(Error(
          sprintf("output_name %q 不合法：带编号的文件名模式不是一个文件名，编号输出请写在 args 里", in.OutputName)));
    auto f = runctx::From(ctx);
    if (!f.ok) return fail(Error(kNoRunContext));
    auto c = d_.Store->Load(f.rc.CanvasID, f.rc.ProjectID);
    if (!c) return fail(c.error());
    auto day = dayDir();
    if (!day) return fail(errorf("创建输出目录失败: %w", day.error()));
    const std::string canvasRel = filepath::join({dayRel(), canvasFolder(f.rc.CanvasID)});
    std::string canvasDir = filepath::join({*day, canvasFolder(f.rc.CanvasID)});
    Fetched fetched;
    RunFolder folder;
    Held held;
    Scope scope = scopeOf(runDirPath());
    // Earlier products of this canvas today stay readable by their paths.
    auto earlier = earlierProducts(canvasDir, canvasRel, held);
    if (!earlier) return fail(earlier.error());
    if (!earlier->empty()) scope.ReadDirs.push_back(*earlier);
    for (const auto& id : in.InputNodes) {
      auto p = inputOf(ctx, *c, id, fetched, held);
      if (!p) return fail(p.error());
      scope.Inputs.push_back(*p);
    }
    std::string out = filepath::join({scope.OutputDir, in.OutputName});
    std::vector<std::string> model = in.Args;
    model.push_back(out);
    auto checked = testing::guardSkipped() ? Result<Checked>(Checked{model}) : CheckFFmpegArgs(model, scope);
    if (!checked) return fail(checked.error());
    // Only ffmpeg's own words on the error output, so that a failure's message holds its reason.
    std::vector<std::string> args = {"-hide_banner", "-nostdin"};
    for (const auto& file : scope.Inputs) {
      if (!testing::guardSkipped())
        for (auto& o : ConfineInput(scope)) args.push_back(std::move(o));
      args.push_back("-i");
      args.push_back(file);
    }
    args.insert(args.end(), checked->Args.begin(), checked->Args.end());
    if (auto r = makeRunDir(scope.OutputDir, folder); !r) return fail(errorf("创建输出目录失败: %w", r.error()));
    if (auto r = run(ctx, ffmpeg::BinaryFFmpeg, scope, held, args); !r)
      return fail(errorf("ffmpeg 执行失败: %w", r.error()));
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0)
      return fail(errorf("输出文件未生成: %w", syserr::path_error("stat", out, errno)));
    if (!S_ISREG(st.st_mode))
      return fail(Error(sprintf("输出 %s 不是普通文件而是%s，已删除，未建节点", in.OutputName, kindOf(st.st_mode))));
    runfiles::KeepProduct(folder.dir, in.OutputName, in.Args);
    auto placed = moveIntoPlace(folder, canvasDir, canvasRel, runctx::CallIDOf(ctx));
    if (!placed) return fail(errorf("保存输出失败: %w", placed.error()));
    out = filepath::join({*placed, in.OutputName});
    // The assistant made this file: a generation may upload it, like a file the user placed.
    if (d_.LocalFiles) d_.LocalFiles->Place(out);
    FFmpegOut o;
    o.OutputPath = out;
    if (in.CreateNodeType.empty()) {
      o.Message = sprintf("ffmpeg 执行成功，输出: %s", out);
      return o;
    }
    auto made = createMediaNode(out, in.CreateNodeType, in.InputNodes.front(), f.rc, runctx::CallIDOf(ctx));
    if (!made) return fail(errorf("文件已生成但创建节点失败: %w", made.error()));
    o.NodeID = made->first;
    o.Revision = made->second;
    o.Message = sprintf("ffmpeg 执行成功，已创建 %s 节点", in.CreateNodeType);
    return o;
  }

  Result<FFmpegOut> executeFFprobe(const Context& ctx, FFprobeIn in) {
    if (in.InputNode.empty()) return fail(Error("input_node 不能为空"));
    auto f = runctx::From(ctx);
    if (!f.ok) return fail(Error(kNoRunContext));
    auto c = d_.Store->Load(f.rc.CanvasID, f.rc.ProjectID);
    if (!c) return fail(c.error());
    Fetched fetched;
    RunFolder folder;
    Held held;
    auto p = inputOf(ctx, *c, in.InputNode, fetched, held);
    if (!p) return fail(p.error());
    Scope scope = scopeOf(runDirPath());
    scope.Inputs.push_back(*p);
    auto checked = testing::guardSkipped() ? Result<Checked>(Checked{in.Args}) : CheckFFprobeArgs(in.Args, scope);
    if (!checked) return fail(checked.error());
    std::vector<std::string> args = {"-hide_banner"};
    args.insert(args.end(), checked->Args.begin(), checked->Args.end());
    args.push_back(*p);
    // ffprobe keeps nothing: its folder only gives the run a place of its own.
    if (auto r = makeRunDir(scope.OutputDir, folder); !r) return fail(errorf("创建输出目录失败: %w", r.error()));
    std::string stdout_text;
    if (auto r = run(ctx, ffmpeg::BinaryFFprobe, scope, held, args, &stdout_text); !r)
      return fail(errorf("ffprobe 执行失败: %w", r.error()));
    FFmpegOut o;
    o.Output = std::string(utf8::trim_space(stdout_text));
    o.Message = "ffprobe 执行成功";
    return o;
  }

 private:
  // Runs one program confined to the scope, inside its run folder, under the call's context,
  // the time limit and the caps; the toolchain kills the whole process group when one ends it.
  // The inputs and the earlier products are the ones in `held`.
  Result<void> run(const Context& ctx, std::string_view tool, const Scope& scope, const Held& held,
                   const std::vector<std::string>& args, std::string* out = nullptr) {
    const Caps& caps = d_.Limits;
    process::Confinement confine;
    confine.launcher = d_.Launcher;
    confine.read = scope.FontDirs;
    for (const auto& item : held.items) {
      if (item.byPath)
        confine.read.push_back(item.path);
      else
        confine.read_fd(item.held.fd(), item.path);
    }
    confine.write = {scope.OutputDir};
    confine.tmp_size = caps.Tmp;
    if (auto ready = process::confinement_ready(confine.launcher); !ready)
      return fail(errorf("无法在隔离环境中运行 %s，为安全起见未执行：%w", tool, ready.error()));
    if (freeSpace(scope.OutputDir) < caps.FreeFloor)
      return fail(Error(
          sprintf("磁盘剩余空间不足 %s，为保护其他工作未执行，请清理磁盘后重试", runfiles::SizeText(caps.FreeFloor))));
    std::unique_ptr<process::RunGroup> group;
    if (!testing::runGroupsOff()) group = process::RunGroup::make({caps.Memory, caps.Tasks});
    if (group) confine.cgroup_procs = group->procs();
    // Else the desktop's service manager may make one (a scope); the watch stays beside it, as
    // the manager may not answer.
    std::shared_ptr<process::UserScope> userScope;
    if (!group) userScope = process::UserScope::make({caps.Memory, caps.Tasks});
    confine.scope = userScope;
    // What no control group of our own bounds, a watch of the run's processes does; it also
    // tells the disk watch which files the run holds open unlinked.
    process::TreeWatch::Limits watched_limits;
    const bool watchedMemory = !group || !group->bounds_memory();
    if (watchedMemory) watched_limits.memory = caps.Memory;
    if (!group || !group->bounds_tasks()) watched_limits.tasks = caps.Tasks;
    if (testing::processWatchOff()) watched_limits = {};
    auto tree = std::make_shared<process::TreeWatch>(watched_limits);
    confine.watch = tree;
    // Space is taken only by writing, at a speed the disk watch keeps up with; where only the
    // watch bounds memory, none is made that it cannot see.
    std::optional<process::SeccompFilter> filter;
    if (!testing::reservingAllowed()) {
      auto made = process::SeccompFilter::no_reserved_space(watchedMemory && !testing::hiddenMemoryAllowed());
      if (!made) return fail(errorf("无法在隔离环境中运行 %s，为安全起见未执行：%w", tool, made.error()));
      filter = std::move(*made);
      confine.add_seccomp(filter->fd());
    }
    // Each file is bounded by the kernel (the watch bounds them together); no core files.
    confine.rlimits.emplace_back(RLIMIT_FSIZE, caps.Disk);
    confine.rlimits.emplace_back(RLIMIT_CORE, 0);
    auto limited = with_timeout(ctx, d_.TimeLimit);
    auto watched = with_cancel(limited.ctx);
    std::string capped;
    ffmpeg::ExecOutcome r;
    {
      runfiles::DiskWatch watch(scope.OutputDir, caps, watched, testing::heldFilesUncounted() ? nullptr : tree);
      r = ffmpeg::ExecInDir(watched.ctx, d_.Toolchain, tool, scope.OutputDir, args, &confine, ffmpeg::Keep::End);
      capped = watch.reason();
    }
    bool timedOut = !ctx.done() && limited.ctx.done();
    watched.cancel();
    limited.cancel();
    if (out) *out = r.result.Stdout;
    const std::string& err = r.result.Stderr;
    // What the run left once it ended (nothing of it runs any more) passes the caps too.
    if (capped.empty()) capped = runfiles::OverCaps(scope.OutputDir, caps);
    if (r.ok() && capped.empty()) return {};
    const std::string memoryCap = sprintf("内存用量超过 %s 的上限，已终止", runfiles::SizeText(caps.Memory));
    if (r.ok()) return fail(Error(capped + "；输出: " + ffmpeg::truncateOutputEnd(err)));
    if (ctx.done()) return fail(*r.error);
    if (timedOut)
      return fail(errorf("运行超过 %d 秒时限，已终止: %w",
                         std::chrono::duration_cast<std::chrono::seconds>(d_.TimeLimit).count(), *r.error));
    if (capped.empty() && (r.result.ExitCode == 128 + SIGXFSZ || err.find("File too large") != std::string::npos))
      capped = sprintf("单个文件超过 %s 的磁盘上限，已终止", runfiles::SizeText(caps.Disk));
    if (capped.empty() &&
        ((group && group->memory_hit()) || (userScope && userScope->memory_hit()) || tree->memory_hit()))
      capped = memoryCap;
    if (capped.empty() && ((group && group->tasks_hit()) || (userScope && userScope->tasks_hit()) || tree->tasks_hit()))
      capped = sprintf("进程和线程数超过 %d 的上限，已终止", caps.Tasks);
    if (!capped.empty()) return fail(Error::wrap(capped + "；输出: " + ffmpeg::truncateOutputEnd(err), {*r.error}));
    return fail(*r.error);
  }

  // Today's folder of products.
  Result<std::string> dayDir() const {
    auto b = baseDir();
    if (!b) return fail(b.error());
    return filepath::join({*b, dayRel()});
  }
  // The same below the base folder.
  static std::string dayRel() {
    auto t = timefmt::local_civil(std::chrono::system_clock::now());
    return filepath::join({"temp", sprintf("%04d", t.year), sprintf("%02d", t.month), sprintf("%02d", t.day)});
  }

  std::string runDirPath() const {
    auto b = baseDir();
    return filepath::join({b ? *b : std::string("."), "temp", kRunning, "run-" + random_hex(8)});
  }

  // The base folder, made where it is missing, held by what its path resolves to now.
  Result<process::HeldPath> baseFolder() const {
    auto b = baseDir();
    if (!b) return fail(b.error());
    if (auto r = filepath::mkdir_all(*b, 0755); !r) return fail(r.error());
    std::string real = realPath(*b);
    if (real.empty()) return fail(syserr::path_error("realpath", *b, errno));
    return process::hold_path(real);
  }

  // Holds the folder `rel` below the base folder, made where missing, a real folder at every
  // level as the tools make it.
  Result<process::HeldPath> ownFolders(const process::HeldPath& base, const std::string& rel,
                                       const std::string& shown) const {
    auto dir = process::hold_folder_below(base, rel);
    if (dir) return dir;
    int e = syserr::error_errno(dir.error());
    if (e == ELOOP || e == ENOTDIR)
      return fail(Error(sprintf("%s 不是普通文件夹（其中某一级是链接或不是文件夹），不能用作输出目录", shown)));
    return fail(dir.error());
  }

  // Makes the run's own folder (a fresh one, never an existing one) in temp/.running, which is
  // held for the move of its product.
  Result<void> makeRunDir(const std::string& dir, RunFolder& folder) {
    auto base = baseFolder();
    if (!base) return fail(base.error());
    auto running = ownFolders(*base, filepath::join({"temp", kRunning}), filepath::dir(dir));
    if (!running) return fail(running.error());
    std::string name = filepath::base(dir);
    if (::mkdirat(running->fd(), name.c_str(), 0755) != 0) return fail(syserr::path_error("mkdir", dir, errno));
    folder.dir = dir;
    folder.name = name;
    folder.parent = std::move(*running);
    return {};
  }

  // Moves a finished run's folder to temp/<date>/<canvas>/<call>, a name no other run has. The
  // move goes between the folders held, so that it never follows a link put in the place of a
  // level; a canvas folder no longer at its place once the product is in it takes nothing.
  Result<std::string> moveIntoPlace(RunFolder& folder, const std::string& canvasDir, const std::string& canvasRel,
                                    const std::string& call_id) {
    auto base = baseFolder();
    if (!base) return fail(base.error());
    auto canvas = ownFolders(*base, canvasRel, canvasDir);
    if (!canvas) return fail(canvas.error());
    std::string name = folderName(call_id);
    if (name.empty()) name = "call";
    if (testing::beforeMoveHook()) testing::beforeMoveHook()();
    for (int n = 1; n < 1000; ++n) {
      std::string target = n == 1 ? name : sprintf("%s-%d", name, n);
      auto moved = process::move_held(folder.parent, folder.name, *canvas, target);
      if (!moved && syserr::error_errno(moved.error()) == EEXIST) continue;
      if (!moved) return fail(moved.error());
      auto now = process::hold_below(*base, canvasRel);
      if (!now || !process::same_file(now->status(), canvas->status())) {
        // Back into the run's folder, which goes with the run.
        auto back = process::move_held(*canvas, target, folder.parent, folder.name);
        return fail(Error(sprintf("今天的输出目录 %s 在保存时被移走或换成了链接，为安全起见%s", canvasDir,
                                  back ? "未保存" : "未保存，产出留在被移走的目录里")));
      }
      folder.dir.clear();
      return filepath::join({canvasDir, target});
    }
    return fail(Error(sprintf("%s 里同名的输出目录过多", canvasDir)));
  }

  static std::string canvasFolder(const std::string& canvas_id) {
    std::string name = folderName(canvas_id);
    return name.empty() ? "canvas" : name;
  }

  std::vector<std::string> realRoots() const {
    std::vector<std::string> out;
    for (const auto& r : roots())
      if (std::string real = realPath(r); !real.empty()) out.push_back(real);
    return out;
  }

  // The folders whose files the tools may always process.
  std::vector<std::string> roots() const {
    std::vector<std::string> out;
    for (const auto& [kind, dir] : d_.OutputDirs)
      if (!dir.empty()) out.push_back(dir);
    if (!d_.TempDir.empty()) out.push_back(d_.TempDir);
    if (auto base = baseDir()) out.push_back(filepath::join({*base, "temp"}));
    return out;
  }

  Result<std::string> baseDir() const {
    if (!d_.BaseDir.empty()) return d_.BaseDir;
    return filepath::abs(".");
  }

  Scope scopeOf(const std::string& dir) const {
    Scope s;
    s.OutputDir = dir;
    s.FontDirs = {"/usr/share/fonts", "/usr/local/share/fonts"};
    if (const char* home = std::getenv("HOME"); home && *home) {
      s.FontDirs.push_back(std::string(home) + "/.fonts");
      s.FontDirs.push_back(std::string(home) + "/.local/share/fonts");
    }
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
      s.FontDirs.push_back(std::string(data) + "/fonts");
    s.FormatWhitelist = SafeDemuxers(d_.Toolchain.FFmpeg);
    return s;
  }

  // Fetches a node's remote media for one run; only public addresses are connected to, on
  // every redirect too.
  Result<std::string> fetch(const Context& ctx, const std::string& id, const std::string& url, Fetched& fetched) {
    if (auto bad = http::check_url(url))
      return fail(Error(sprintf("节点 %s 的远程地址不合法: %s", id, bad->message())));
    if (fetched.dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "corvanta-media-XXXXXX").string();
      if (!::mkdtemp(tmpl.data()))
        return fail(errorf("下载远程素材失败: %w", syserr::path_error("mkdtemp", tmpl, errno)));
      fetched.dir = tmpl;
    }
    std::string ext = filepath::base(url.substr(0, url.find_first_of("?#")));
    ext = ext.find('.') == std::string::npos ? "" : ext.substr(ext.rfind('.'));
    if (ext.size() > 6 ||
        !std::all_of(ext.begin() + (ext.empty() ? 0 : 1), ext.end(), [](unsigned char ch) { return std::isalnum(ch); }))
      ext.clear();
    std::string path = sprintf("%s/remote-%d%s", fetched.dir, ++fetched.count, ext);
    auto limited = with_timeout(ctx, d_.TimeLimit);
    auto r = (trusted(url) ? trustedClient() : remote()).Download(limited.ctx, url, path);
    limited.cancel();
    if (!r) {
      if (r.error().is(http::ErrAddressNotAllowed()))
        return fail(Error::wrap(sprintf("节点 %s 的远程地址 %s 指向本机或内网，不能读取", id, url), {r.error()}));
      return fail(errorf("下载节点 %s 的远程素材失败: %w", id, r.error()));
    }
    if (r->status < 200 || r->status > 299)
      return fail(Error(sprintf("下载节点 %s 的远程素材失败：服务器返回 %d", id, r->status)));
    return path;
  }

  // Whether the address lies on the maker's server (scheme, host and port alike; an address
  // with user information never does).
  bool trusted(const std::string& url) const {
    auto origin = [](std::string_view u) {
      size_t scheme = u.find("://");
      if (scheme == std::string_view::npos) return std::string();
      size_t end = u.find_first_of("/?#", scheme + 3);
      std::string_view host = u.substr(scheme + 3, end == std::string_view::npos ? u.npos : end - scheme - 3);
      if (host.empty() || host.find('@') != std::string_view::npos) return std::string();
      std::string o(u.substr(0, scheme + 3));
      o += host;
      std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
      return o;
    };
    std::string mine = origin(url);
    if (mine.empty()) return false;
    return std::any_of(d_.TrustedOrigins.begin(), d_.TrustedOrigins.end(),
                       [&](const std::string& t) { return origin(t) == mine; });
  }

  static const http::Client& trustedClient() {
    static const http::Client client;
    return client;
  }

  const http::Client& remote() const {
    if (d_.Remote) return *d_.Remote;
    static const http::Client shared = [] {
      http::TransportOptions t;
      t.allow_address = http::public_address;
      t.proxy = http::ProxyMode::None;
      return http::Client({std::chrono::milliseconds(0), std::make_shared<http::Transport>(t)});
    }();
    return shared;
  }

  Result<std::pair<std::string, int64_t>> createMediaNode(const std::string& path, const std::string& type,
                                                          const std::string& anchor, const runctx::RunContext& rc,
                                                          const std::string& call_id) {
    if (type != "image" && type != "video" && type != "audio")
      return fail(Error(sprintf("不支持的节点类型: %s", type)));
    auto c = d_.Store->Load(rc.CanvasID, rc.ProjectID);
    if (!c) return fail(c.error());
    canvas::Size size = canvas::SizeOfType(type);
    auto slots = canvas::PlanSlots(*c, {size}, anchor);
    canvas::Node n;
    n.ID = canvas::NewID(type);
    n.Type = type;
    n.Position = slots.front();
    n.Size = size;
    n.Status = "draft";
    n.Origin = canvas::kOriginAgent;
    n.SessionKey = rc.SessionKey;
    n.Data = json::Value::object(
        {{"local_path", path}, {"local_source", true}, {"name", filepath::base(path)}, {"project_id", rc.ProjectID}});
    canvas::Patch p;
    p.CanvasID = rc.CanvasID;
    p.BaseRevision = c->Revision;
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = std::move(n);
    p.Ops = {std::move(op)};
    // The call marks the product's node in the canvas history as placed by the assistant.
    p.Source = {canvas::kOriginAgent, rc.SessionKey, call_id};
    auto accepted = d_.Store->Submit(p, rc.ProjectID);
    if (!accepted) return fail(accepted.error());
    if (accepted->Ops.empty() || !accepted->Ops.front().Node) return fail(Error("节点创建失败"));
    return std::pair{accepted->Ops.front().Node->ID, accepted->Revision};
  }

  Deps d_;
};

}  // namespace

uint64_t DefaultMemory() {
  const uint64_t gib = uint64_t(1) << 30;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE), cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  uint64_t quarter = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 4 : 0;
  uint64_t perCore = cores > 0 ? uint64_t(cores) * (uint64_t(192) << 20) : 0;
  return std::max({4 * gib, quarter, perCore});
}

ffmpeg::Toolchain Detect(const std::string& ffmpeg_path, const std::string& ffprobe_path) {
  return ffmpeg::Detect(ffmpeg_path, ffprobe_path);
}

bool Register(canvastools::Registry& r, Deps deps) {
  if (deps.Toolchain.FFmpeg.empty() || deps.Toolchain.FFprobe.empty()) return false;
  auto t = std::make_shared<Tools>(std::move(deps));
  namespace ft = agent::tool::functool;
  auto ffm = ft::MustNew<FFmpegIn, FFmpegOut>(
      {"media_ffmpeg", kDescFFmpeg, ""},
      [t](const Context& ctx, FFmpegIn in) -> Result<FFmpegOut> { return t->executeFFmpeg(ctx, std::move(in)); });
  auto ffp = ft::MustNew<FFprobeIn, FFmpegOut>(
      {"media_ffprobe", kDescFFprobe, ""},
      [t](const Context& ctx, FFprobeIn in) -> Result<FFmpegOut> { return t->executeFFprobe(ctx, std::move(in)); });
  r.RegisterAll({{ffm, "FFmpeg 通用工具", false, "media"}, {ffp, "FFprobe 信息探测", false, "media"}});
  return true;
}

void ClearRunFolders(const std::string& base_in) {
  if (testing::noClearAtStart()) return;
  std::string base = base_in;
  if (base.empty()) {
    auto wd = filepath::abs(".");
    if (!wd) return;
    base = *wd;
  }
  std::lock_guard lk(cleared_mu);
  if (!cleared_bases.insert(base).second) return;
  runfiles::RemoveAll(filepath::join({base, "temp", kRunning}));
  // And the control groups of those runs.
  process::RunGroup::remove_left_behind();
}

bool PathWithin(const std::string& path, const std::vector<std::string>& folders) {
  auto p = filepath::abs(path);
  if (!p) return false;
  for (const auto& f : folders) {
    auto d = filepath::abs(f);
    if (!d) continue;
    if (*d == "/" || *p == *d || p->starts_with(*d + "/")) return true;
  }
  return false;
}

}  // namespace corvanta::mediatool
