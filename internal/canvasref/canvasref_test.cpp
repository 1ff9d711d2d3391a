/*
 * Checks how reference media of a canvas node are cleaned, ordered, turned into remote URLs and
 * held back when no permission covers them. The resolver tests pass in a recording function in
 * place of the upload step, so the outcome hangs on the text of the URLs and on which local path
 * was handed over. The local-file tests work on real files, symbolic links and hard links in a
 * temporary directory, because the code under test reads file status and inodes. Small helpers
 * build nodes from JSON text and a canvas whose edges lead to one target, "t".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "internal/canvasref/local_files.h"
#include "internal/canvasref/media.h"
#include "internal/canvasref/resolver.h"
#include "internal/mediaserver/mediaserver.h"

namespace corvanta::canvasref {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced without a test, so the data must be valid JSON text.
canvas::Node nodeOf(std::string id, std::string type, const char* data) {
  canvas::Node n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  n.Data = *json::parse(data);
  return n;
}

TEST(CanvasrefMedia, NormalizeMediaOfAndValue) {
  // The first item survives with kind "bogus" because it has a node id, but loses its URL and
  // name. "Image" fails because kinds are compared by case, and the audio item has neither a URL
  // nor a path. The last one is trimmed except for its name.
  auto kept = Normalize({{" n1 ", " bogus ", "http://x", "", "label"},
                         {"", "Image", "http://x/a.png", "", ""},
                         {"", "audio", "", "", "no media"},
                         {"", "video", " http://x/v.mp4 ", "", " keep blanks "}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (Media{"n1", "bogus", "", "", ""}));
  EXPECT_EQ(kept[1], (Media{"", "video", "http://x/v.mp4", "", " keep blanks "}));

  // A single object where an array belongs, or one number in a text field, empties the whole list.
  // The unknown key "extra" is merely passed over.
  auto obj = nodeOf("a", "image", R"({"ref_media":{"kind":"image","url":"http://x"}})");
  EXPECT_TRUE(MediaOf(&obj).empty());
  auto bad = nodeOf("a", "image", R"({"ref_media":[{"kind":"image","url":7}]})");
  EXPECT_TRUE(MediaOf(&bad).empty());
  auto good = nodeOf("a", "image", R"({"ref_media":[{"kind":"image","url":"http://x","extra":1}]})");
  ASSERT_EQ(MediaOf(&good).size(), 1u);
  EXPECT_TRUE(Value({{"", "Image", "http://x", "", ""}}).is_null());
  // Fields left empty are omitted from the JSON, and "extra" does not come back because it was
  // never stored.
  EXPECT_EQ(Value(MediaOf(&good)).dump(), R"([{"kind":"image","url":"http://x"}])");
}

// A canvas whose target node "t" is fed by the nodes given, in edge order.
canvas::Canvas feeding(std::vector<canvas::Node> sources) {
  canvas::Canvas c = canvas::NewCanvas("c", 1);
  c.Nodes.push_back(nodeOf("t", "video", "{}"));
  int i = 0;
  for (auto& s : sources) {
    // The edge copies the id before the node is moved on the next line; afterwards s.ID could no
    // longer be relied on.
    c.Edges.push_back(canvas::Edge{"e" + std::to_string(i++), s.ID, "t", "", "", "", "user", ""});
    c.Nodes.push_back(std::move(s));
  }
  return c;
}

struct Recorder {
  std::vector<std::pair<std::string, std::string>> calls;
  EnsureRemoteFn fn() {
    return [this](const std::string& local, const std::string& remote) -> Result<std::string> {
      calls.emplace_back(local, remote);
      if (remote.find("dead") != std::string::npos && local.empty()) return fail("云端地址已失效");
      return local.empty() ? remote : "https://oss/" + fs::path(local).filename().string();
    };
  }
};

TEST(CanvasrefResolver, ExplicitItemsLeadThenConnectedNodesInEdgeOrder) {
  Recorder rec;
  Resolver r(nullptr, std::make_shared<LocalFiles>(), rec.fn());
  auto c =
      feeding({nodeOf("p", "panorama", R"({"url":"http://x/p.png"})"),
               nodeOf("v", "video", R"({"url":"http://x/v.mp4"})"), nodeOf("a", "audio", R"({"url":"http://x/a.mp3"})"),
               nodeOf("i", "image", R"({"url":"http://x/i.png"})"), nodeOf("empty", "image", "{}")});
  // A second edge from "i" must not yield its image twice, and "far" exists on the canvas without
  // any edge to the target.
  c.Edges.push_back(canvas::Edge{"dup", "i", "t", "", "", "", "user", ""});
  c.Nodes.push_back(nodeOf("far", "image", R"({"url":"http://x/far.png"})"));
  // Explicit "i" moves ahead of "p", "far" is dropped as unconnected, and the second "i" was
  // already seen. The panorama "p" counts as an image and follows as the remaining connected node.
  // The video is filtered out by kind, the audio node is no upstream type, and the "empty" node
  // has no media to add.
  auto refs = r.Resolve(c, "t",
                        {{"i", "", "", "", ""},
                         {"far", "", "", "", ""},
                         {"i", "", "", "", ""},
                         {"", "image", "http://x/explicit.png", "", ""}},
                        {"image"});
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_EQ(refs->Images, (std::vector<std::string>{"http://x/i.png", "http://x/explicit.png", "http://x/p.png"}));
  EXPECT_TRUE(refs->Videos.empty());
  EXPECT_TRUE(refs->Audios.empty());
}

TEST(CanvasrefResolver, DeadURLsFailUnlessTheCacheCanServeTheResult) {
  struct Cache : Localizer {
    int fetches = 0;
    bool has = true;
    Result<localasset::Result> Fetch(const std::string&, int64_t, int) override {
      ++fetches;
      if (!has) return fail("缓存记录不存在，请先刷新列表");
      localasset::Result r;
      r.Path = "/cache/img_7_0.png";
      r.IsLocal = true;
      return r;
    }
    // Finding nothing here makes the resolver try the node's URL first, so Fetch is reached only
    // after that URL has failed.
    Result<std::optional<localasset::Result>> Resolve(const std::string&, int64_t, int) override {
      return std::optional<localasset::Result>();
    }
  };
  auto cache = std::make_shared<Cache>();
  Recorder rec;
  Resolver r(cache, std::make_shared<LocalFiles>(), rec.fn());
  // The task id gives the node an entry to ask the cache for; without a task target the resolver
  // would not call Fetch.
  auto n = nodeOf("i", "image", R"({"url":"http://x/dead.png","task_id":7})");
  auto url = r.Node(n);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://oss/img_7_0.png");  // the cache's own copy needs no permission
  EXPECT_EQ(cache->fetches, 1);
  // When the fetch fails too, the error of the first attempt is reported and not the one from the
  // cache.
  cache->has = false;
  EXPECT_EQ(r.Node(n).error().message(), "云端地址已失效");
  // Without a localizer nothing is fetched.
  Resolver bare(nullptr, std::make_shared<LocalFiles>(), rec.fn());
  EXPECT_FALSE(bare.Node(n));
  // A node without a URL, a path or a cached copy is a success with empty text, not an error.
  EXPECT_EQ(*bare.Node(nodeOf("e", "image", "{}")), "");
}

TEST(CanvasrefLocalFiles, OnlyPlacedOrOwnMediaFilesMayLeave) {
  testkit::TempDir dir{"canvasref"};
  auto write = [&](const std::string& rel) {
    fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  };
  // The upper-case extension shows that media kinds are told by the lower-cased form.
  std::string own = write("out/image/a.PNG");
  std::string placed = write("home/b.mp3");
  std::string stranger = write("home/c.png");
  std::string text = write("out/notes.txt");
  fs::create_directories(dir.path() / "out" / "folder.png");
  // The link has an image name and lies in the allowed folder, yet it resolves to a ".key" file.
  fs::create_symlink(write("home/secret.key"), dir.path() / "out" / "link.png");
  LocalFiles files({(dir.path() / "out").string(), ""});
  files.Place(placed);
  canvas::Op op;
  op.Type = canvas::kOpUpdateNode;
  op.NodeID = "n";
  op.Fields = json::Value::object({{"data", json::Value::object({{"url", stranger}})}});
  files.PlacePatch(canvas::Patch{"c", 0, 0, {op}, {"agent", "s", ""}});  // a model's patch places nothing

  // Check returns the resolved path, so equality with the written path needs a temporary directory
  // that has no links in its own path.
  EXPECT_EQ(*files.Check(own), own);
  EXPECT_EQ(*files.Check(placed), placed);
  // Each path breaks a rule: not placed and outside the folder, no media extension, a directory, a
  // link to a key file, a missing file, and a line break in the name.
  for (const std::string& p :
       {stranger, text, (dir.path() / "out" / "folder.png").string(), (dir.path() / "out" / "link.png").string(),
        (dir.path() / "out" / "gone.png").string(), std::string("/etc/pass\nwd.png")}) {
    auto r = files.Check(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), sprintf("不允许上传该本地文件：%s", p));
  }
  // The same operation with user origin places the file, since its path is found among the updated
  // fields.
  files.PlacePatch(canvas::Patch{"c", 0, 0, {op}, {"user", "", ""}});
  EXPECT_TRUE(files.Check(stranger));
  EXPECT_EQ(LocalMediaKind("/a/B.JPEG"), "image");
  // The dot belongs to the folder name, so it does not start an extension.
  EXPECT_EQ(LocalMediaKind("/a.b/noext"), "");
  EXPECT_EQ(LocalMediaKind("/a/x.m4v"), "video");
}

TEST(CanvasrefLocalFiles, APlacementIsKnownByTheFileItNamedWhenPlaced) {
  testkit::TempDir dir{"canvasref"};
  const fs::path clip = dir.path() / "pub" / "clip.mp4", other = dir.path() / "other.mp4";
  fs::create_directories(clip.parent_path());
  std::ofstream(clip) << "placed";
  std::ofstream(other) << "other";
  // The user placed the clip in an earlier run (the history says so), and `late` before it existed.
  const std::string late = (dir.path() / "late.mp4").string();
  LocalFiles files({}, [&](const std::string& p) { return p == clip.string(); });
  // Nothing exists at this path, so it is recorded as placed but without an identity.
  files.Place(late);
  EXPECT_FALSE(files.Placement(other.string()));
  EXPECT_FALSE(files.Placement(late));  // nothing there to know it by
  // Known by what the path names the first time it is asked for, and by that since.
  auto first = files.Placement(clip.string());
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(clip.c_str(), &st), 0);
  EXPECT_EQ(first->resolved, clip.string());
  EXPECT_EQ(first->ino, st.st_ino);
  // Putting a hard link in place of the file keeps the path and changes the inode; the recorded
  // identity must still be the old one.
  fs::remove(clip);
  fs::create_hard_link(other, clip);
  auto again = files.Placement(clip.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ino, first->ino);
  // Placed again, it is the file the path names now.
  files.Place(clip.string());
  // The clip is now a hard link to this other file, so both share the inode expected below.
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(files.Placement(clip.string())->ino, st.st_ino);
}

TEST(CanvasrefResolver, ALocalFileRefusedStillLetsALiveRemoteURLThrough) {
  Recorder rec;
  Resolver r(nullptr, std::make_shared<LocalFiles>(), rec.fn());
  // The path is neither placed nor below an allowed folder, so it is refused and the URL alone is
  // passed on.
  auto n = nodeOf("i", "image", R"({"url":"http://x/live.png","local_path":"/etc/shadow.png"})");
  EXPECT_EQ(*r.Node(n), "http://x/live.png");
  ASSERT_EQ(rec.calls.size(), 1u);
  // The empty first argument proves that the refused path never reached the upload function.
  EXPECT_EQ(rec.calls[0].first, "");
  // A local-file URL of this run's own servers names a local file, under the same rule.
  mediaserver::SetAssetChannelURL("http://127.0.0.1:9");
  // Once the loopback URL is reduced to the file it names, no remote URL is left to fall back on,
  // so the refusal itself is returned.
  auto loop = nodeOf("l", "image", R"({"url":"http://127.0.0.1:9/localassets?file=/etc/shadow.png"})");
  auto refused = r.Node(loop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "不允许上传该本地文件：/etc/shadow.png");
}

}  // namespace
}  // namespace corvanta::canvasref
