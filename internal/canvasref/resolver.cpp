/*
 * Collects the reference media of a node and turns each into a remote URL, grouped by kind.
 * Resolve takes the explicit items first and then the connected nodes not yet seen. Node items and
 * connected nodes go through Node, which picks the URL, the local path or a cached copy; explicit
 * media go straight to remoteOf. Both ways end in remoteOf, where the permission for local files
 * is checked before the upload function runs.
 */
#include "internal/canvasref/resolver.h"

#include <map>
#include <set>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/assetref/assetref.h"

namespace corvanta::canvasref {

namespace {

// A panorama is treated as an image; an empty result makes the caller skip the node.
std::string kindOfNode(const std::string& type) {
  if (type == "image" || type == "panorama") return "image";
  if (type == "video") return "video";
  return {};
}

std::string labelOf(const Media& m) {
  if (!m.Name.empty()) return m.Name;
  if (!m.LocalPath.empty()) return m.LocalPath;
  return m.URL;
}

// The pointers refer to nodes of the given canvas, so it must stay alive and unchanged while they
// are used. Several edges from one source yield it once, at its first edge.
std::vector<const canvas::Node*> upstreamOf(const canvas::Canvas& c, const std::string& node_id) {
  std::vector<const canvas::Node*> out;
  std::set<std::string> taken;
  for (const auto& e : c.Edges) {
    if (e.Target != node_id || taken.count(e.Source)) continue;
    const canvas::Node* n = c.FindNode(e.Source);
    if (!n || !n->Data.is_object()) continue;
    if (n->Type != "image" && n->Type != "video" && n->Type != "panorama") continue;
    taken.insert(n->ID);
    out.push_back(n);
  }
  return out;
}

std::string dataText(const json::Value& data, const char* key) {
  const json::Value* v = data.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

Resolver::Resolver(std::shared_ptr<Localizer> localizer, std::shared_ptr<LocalFiles> local_files,
                   EnsureRemoteFn ensure_remote)
    : localizer_(std::move(localizer)), localFiles_(std::move(local_files)), ensureRemote_(std::move(ensure_remote)) {}

// With force the cache may download the entry, otherwise it is only looked up. A failure or a
// result that is not local gives empty text, so the caller keeps its own error.
std::string Resolver::copyOf(const canvas::Node& n, bool force) const {
  auto target = n.TaskTarget();
  if (!target || !localizer_) return {};
  if (force) {
    auto r = localizer_->Fetch(target->Kind, target->TaskID, target->Seq);
    return r && r->IsLocal ? r->Path : std::string();
  }
  auto r = localizer_->Resolve(target->Kind, target->TaskID, target->Seq);
  return r && *r && (*r)->IsLocal ? (*r)->Path : std::string();
}

Result<std::string> Resolver::remoteOf(const std::string& local_in, const std::string& remote_in, bool trusted) const {
  auto ensure = [&](const std::string& l, const std::string& r) {
    // A model names these addresses: the liveness probes reach public addresses only.
    return ensureRemote_ ? ensureRemote_(l, r) : assetref::EnsureRemotePublic(l, r);
  };
  // The upload mapping reads a loopback media URL, and a remote value that is no http(s)
  // URL, as a local file; the permission is checked on that same file.
  std::string local = assetref::StripAssetURL(local_in);
  std::string remote = assetref::StripAssetURL(remote_in);
  // With no local path and the remote value "/tmp/a.png", the two change places, so the file goes
  // through the permission check instead of passing as a URL.
  if (local.empty() && !remote.empty() && !assetref::IsRemoteURL(remote)) std::swap(local, remote);
  if (trusted || local.empty() || !assetref::IsLocalPath(local)) return ensure(local, remote);
  Result<std::string> allowed =
      localFiles_ ? localFiles_->Check(local) : Result<std::string>(fail(sprintf("不允许上传该本地文件：%s", local)));
  // The resolved path from Check is uploaded, not the path as given, so the file read is the one
  // that was judged.
  if (allowed) return ensure(*allowed, remote);
  // A file that may not leave the machine still lets a live remote URL through.
  if (assetref::IsRemoteURL(remote))
    if (auto r = ensure("", remote)) return r;
  // If the remote URL fails as well, the refusal of the local file is reported and not the failed
  // probe.
  return fail(allowed.error());
}

Result<std::string> Resolver::Node(const canvas::Node& n) const {
  std::string url = dataText(n.Data, "url");
  std::string local = dataText(n.Data, "local_path");
  const json::Value* src = n.Data.find("local_source");
  // With this flag set, the URL field serves as the local path when none is given, and it is never
  // used as a remote address.
  if (src && src->is_bool() && src->as_bool()) {
    if (local.empty()) local = url;
    url.clear();
  }
  bool cached = false;
  if (local.empty()) {
    // The cache is consulted only when the node names no local path, so the exemption from the
    // permission check applies to cache copies alone.
    local = CachedCopy(n);
    cached = !local.empty();
  }
  if (url.empty() && local.empty()) return std::string();
  auto r = remoteOf(local, url, cached);
  if (r) return r;
  // No cached copy was found above and the URL failed, so the entry is fetched now and uploaded
  // without the old URL. If that gives no file, the first error stands.
  if (local.empty()) {
    std::string path = copyOf(n, true);
    if (!path.empty()) return remoteOf(path, "", true);
  }
  return r;
}

Result<Refs> Resolver::Resolve(const canvas::Canvas& c, const std::string& node_id, const std::vector<Media>& media,
                               const std::vector<std::string>& kinds) const {
  std::set<std::string> allowed(kinds.begin(), kinds.end());
  Refs refs;
  auto add = [&](const std::string& kind, std::string url) {
    if (kind == "audio")
      refs.Audios.push_back(std::move(url));
    else if (kind == "image")
      refs.Images.push_back(std::move(url));
    else if (kind == "video")
      refs.Videos.push_back(std::move(url));
  };
  auto upstream = upstreamOf(c, node_id);
  std::map<std::string, const canvas::Node*> byID;
  // Holding just the connected nodes, this map is what keeps an explicit node id from reaching an
  // unconnected node.
  for (const auto* n : upstream) byID[n->ID] = n;
  std::set<std::string> seen;
  auto nodeStep = [&](const canvas::Node& n) -> Result<void> {
    // Marked before the kind is tested, so a node skipped here is not tried again in the second
    // loop.
    seen.insert(n.ID);
    std::string kind = kindOfNode(n.Type);
    if (kind.empty() || !allowed.count(kind)) return {};
    auto url = Node(n);
    if (!url) return fail(errorf("上游节点 %s 的参考素材不可用: %w", n.ID, url.error()));
    if (!url->empty()) add(kind, *url);
    return {};
  };
  for (const Media& m : Normalize(media)) {
    if (!m.NodeID.empty()) {
      auto it = byID.find(m.NodeID);
      if (it == byID.end() || seen.count(m.NodeID)) continue;
      if (auto r = nodeStep(*it->second); !r) return fail(r.error());
      continue;
    }
    // Filtering before the URL is resolved means an unwanted item causes no upload and cannot make
    // the call fail.
    if (!allowed.count(m.Kind)) continue;
    auto url = remoteOf(m.LocalPath, m.URL, false);
    if (!url) return fail(errorf("参考素材「%s」不可用: %w", labelOf(m), url.error()));
    add(m.Kind, *url);
  }
  // Nodes already named explicitly are left out, so each connected node contributes at most once.
  for (const auto* n : upstream) {
    if (seen.count(n->ID)) continue;
    if (auto r = nodeStep(*n); !r) return fail(r.error());
  }
  return refs;
}

}  // namespace corvanta::canvasref
