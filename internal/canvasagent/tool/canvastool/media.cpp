// Putting existing media on the canvas: files of this computer, or media the user picks.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "internal/canvasagent/canvas/layout.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/tool/canvastool/tools.h"
#include "internal/canvasref/local_files.h"

namespace corvanta::canvastools {

namespace {

// Turns files of this computer, or media the user picks, into finished nodes on the canvas. There
// are two ways in, one by path and one through the picker; both check their input first and end in
// the same placement step with a list of media. That step loads the canvas, plans a slot per item,
// and writes the whole list as one patch. Local files are handed to `localFiles_` only after that
// write has succeeded, so a failed write registers nothing.
bool hasExt(const std::vector<std::string>& set, const std::string& ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}
const std::vector<std::string> kImages = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".avif"};
const std::vector<std::string> kVideos = {".mp4", ".mov", ".webm", ".mkv", ".avi", ".m4v"};
const std::vector<std::string> kAudio = {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"};

}  // namespace

// Judges a file by its path and stat result alone; its content is not opened. "/a/Clip.MP4" gives
// kind "video" and name "Clip", with the path kept as it was written.
Result<PickedMedia> localMediaOf(const std::string& path) {
  if (ascii::trim_space(path).empty()) return fail(Error("路径不能为空"));
  // A control character never names a real media file and must not reach a system call.
  if (auto c = filepath::check_path_text(path); !c) return fail(c.error());
  // front() needs a non-empty string, which the blank check above ensures. The path is not
  // trimmed, so one with a leading space is refused here.
  if (path.front() != '/') return fail(Error(sprintf("路径 %q 不是绝对路径，请给出完整的本机路径", path)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is copied at once, because the calls that build the error text could overwrite it.
    int err = errno;
    // ENOTDIR means that a parent in the path is not a directory, as in "/a/b.png/c.png" where
    // b.png is a file. For the caller that is the same as a missing file.
    if (err == ENOENT || err == ENOTDIR) return fail(Error(sprintf("文件不存在：%s", path)));
    return fail(errorf("读取文件失败 %s: %w", path, syserr::path_error("stat", path, err)));
  }
  if (S_ISDIR(st.st_mode)) return fail(Error(sprintf("%s 是目录，请给出具体文件路径", path)));
  std::string base = path.substr(path.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  // The last dot counts and case is folded: "shot.v2.PNG" gives ".png". A name without a dot gives
  // an empty extension, which is in none of the lists and so is refused below.
  std::string ext = dot == std::string::npos ? "" : ascii::to_lower(base.substr(dot));
  std::string kind;
  if (hasExt(kImages, ext))
    kind = "image";
  else if (hasExt(kVideos, ext))
    kind = "video";
  else if (hasExt(kAudio, ext))
    kind = "audio";
  else
    return fail(
        Error(sprintf("不支持的文件类型 %q（%s）。图片支持 jpg/png/webp/gif/bmp/avif，视频支持 "
                      "mp4/mov/webm/mkv/avi/m4v，音频支持 mp3/wav/m4a/aac/ogg/flac",
                      ext, base)));
  std::string name = dot == std::string::npos ? base : base.substr(0, dot);
  // The local path takes the place of the url, and the true flag makes placeMedia mark the node as
  // a local source.
  return PickedMedia{kind, path, name, "", true};
}

Result<BatchOut> Tools::addLocalMedia(const Context& ctx, AddLocalMediaIn in) {
  if (in.Paths.empty()) return fail(Error("paths 不能为空"));
  std::vector<PickedMedia> media;
  // Paths are resolved before anything is placed, so one bad path refuses the whole call and
  // leaves the canvas as it was.
  for (const auto& p : in.Paths) {
    auto m = localMediaOf(p);
    if (!m) return fail(m.error());
    media.push_back(std::move(*m));
  }
  return placeMedia(ctx, media, in.AnchorNodeID, in.Note);
}

Result<BatchOut> Tools::pickMedia(const Context& ctx, PickMediaIn in) {
  if (!picker_) return fail(Error("素材选择器未接入"));
  if (in.Source != "upload" && in.Source != "library")
    return fail(Error(sprintf("source %q 不合法，合法取值：upload / library", in.Source)));
  // An empty Kinds passes, since the loop has nothing to refuse. Audio is not accepted here,
  // although addLocalMedia takes it.
  for (const auto& k : in.Kinds)
    if (k != "image" && k != "video") return fail(Error(sprintf("kinds 含不合法类型 %q，合法取值：image / video", k)));
  auto picked = picker_->Pick(ctx, in.Source, in.Kinds);
  if (!picked) return fail(picked.error());
  // Picking nothing is a success with no ids, not an error: the message tells the model to ask the
  // user what to do next. The canvas is not touched.
  if (picked->empty()) return BatchOut{0, {}, 0, "用户没有选择任何素材（可能取消了），请问用户接下来怎么做"};
  return placeMedia(ctx, *picked, in.AnchorNodeID, in.Note);
}

Result<BatchOut> Tools::placeMedia(const Context& ctx, const std::vector<PickedMedia>& media, const std::string& anchor,
                                   const std::string& note) {
  // Loaded only now, after the picker has returned, so the layout works from the canvas as it is
  // after the user's wait and not before it.
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  if (!anchor.empty() && !l->c.FindNode(anchor)) return fail(Error(sprintf("锚点节点 %s 不存在", anchor)));
  std::vector<canvas::Size> sizes;
  for (const auto& m : media) sizes.push_back(canvas::SizeOfType(m.Kind));
  // The slots are planned together for the whole list. media, sizes and slots share one index from
  // here on, so no item may be skipped in the loop below.
  auto slots = canvas::PlanSlots(l->c, sizes, anchor);
  std::vector<canvas::Op> ops;
  BatchOut out;
  int local = 0;
  for (size_t i = 0; i < media.size(); ++i) {
    const auto& m = media[i];
    json::Value data(json::Value::Object{});
    data.set("url", m.URL);
    data.set("name", m.Name);
    if (!m.Cover.empty()) data.set("cover", m.Cover);
    if (m.Local) {
      data.set("local_source", true);
      ++local;
    }
    auto n = newNode(m.Kind, std::move(data), "done", note, l->rc.SessionKey, slots[i].X, slots[i].Y, l->rc.ProjectID);
    // newNode sizes by ratio; media carry none, so the kind's default size holds.
    n.Size = sizes[i];
    // The id has to be taken before the node is moved into its op.
    out.IDs.push_back(n.ID);
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = std::move(n);
    ops.push_back(std::move(op));
  }
  // A placement of local files carries its tool call: that marks it in the canvas history as
  // the assistant's placement (which node data the model writes itself never are).
  auto rev = submit(ctx, std::move(ops), local > 0 ? runctx::CallIDOf(ctx) : std::string());
  if (!rev) return fail(wrapConflict(rev.error()));
  // The user's assistant placed these files: a generation may now upload them.
  if (localFiles_)
    for (const auto& m : media)
      if (m.Local) localFiles_->Place(m.URL);
  out.Revision = *rev;
  out.Count = static_cast<int>(out.IDs.size());
  out.Message = sprintf("已把 %d 个素材落成画布节点", out.Count);
  if (local > 0) out.Message += sprintf("（其中 %d 个是本机文件，正在自动上传，可直接连线当参考图）", local);
  return out;
}

}  // namespace corvanta::canvastools
