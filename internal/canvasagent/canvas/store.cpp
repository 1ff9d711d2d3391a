/*
 * Keeps one cached document per canvas id and sends every change to it through the same path: find
 * the document, take its lock, make sure a canvas is loaded, check, write, then publish. Patches
 * change the cached canvas in place through its editor, which can undo them until the write has
 * succeeded, while a new head replaces canvas and editor together. The window of recently touched
 * nodes must stay in step with the canvas revision, because stale patches are judged by counting
 * back from its end. The map's lock covers only lookup, insertion and erasure, so slow work on one
 * canvas does not hold up another.
 */
#include "internal/canvasagent/canvas/store.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/timefmt.h"

namespace corvanta::canvas {

namespace {

// The node ids a patch touches, each once, in the order first touched. Edge removals,
// groups and the viewport touch no node.
std::vector<std::string> touchedNodes(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views of `out`'s ids would move as it grows; these view the ops
  // Empty ids are dropped, and insert reports true only for the first sighting. An added edge a to
  // b followed by a move of b gives [a, b].
  auto add = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  };
  for (const auto& op : ops) {
    if (op.Type == kOpAddNode) {
      if (op.Node) add(op.Node->ID);
    } else if (op.Type == kOpUpdateNode || op.Type == kOpMoveNode || op.Type == kOpRemoveNode) {
      add(op.NodeID);
    } else if (op.Type == kOpAddEdge && op.Edge) {
      add(op.Edge->Source);
      add(op.Edge->Target);
    }
  }
  return out;
}

}  // namespace

const Error& ErrPatchConflict() {
  static const Error e = Error::sentinel("画布补丁冲突");
  return e;
}

const Error& ErrRevisionGap() {
  static const Error e = Error::sentinel("画布修订号断裂");
  return e;
}

Store::Store(std::shared_ptr<Repo> repo, std::shared_ptr<Bus> bus) : repo_(std::move(repo)), bus_(std::move(bus)) {}

// The shared pointer keeps a document alive for its caller even if it leaves the map meanwhile. A
// new document has no canvas yet; ensure_loaded fills it under the document's own lock.
std::shared_ptr<Store::Document> Store::doc(const std::string& canvas_id, bool create) {
  std::lock_guard lk(mu_);
  auto it = docs_.find(canvas_id);
  if (it != docs_.end()) return it->second;
  if (!create) return nullptr;
  auto d = std::make_shared<Document>();
  docs_.emplace(canvas_id, d);
  return d;
}

void Store::set_canvas(Document& d, Canvas c) {
  // The old editor was built over the old canvas, so it goes before that canvas is destroyed.
  // Holding the canvas on the heap gives the new editor a fixed object to work on.
  d.editor.reset();
  d.canvas = std::make_unique<Canvas>(std::move(c));
  d.editor = std::make_unique<Editor>(*d.canvas);
}

Result<void> Store::ensure_loaded(Document& d, const std::string& canvas_id, int64_t project_id) {
  if (d.canvas) return {};
  if (repo_) {
    // A failed load leaves the document without a canvas, so the next request tries again.
    auto loaded = repo_->LoadCanvas(canvas_id);
    if (!loaded) return fail(loaded.error());
    if (*loaded) {
      set_canvas(d, std::move(**loaded));
      return {};
    }
  }
  // Reached when there is no repo or it has no row for this id. The blank is saved before it is
  // cached, so a failed save also leaves the document empty and the next request retries.
  Canvas blank = NewCanvas(canvas_id, project_id);
  if (repo_)
    if (auto r = repo_->SaveCanvas(blank); !r) return fail(r.error());
  set_canvas(d, std::move(blank));
  return {};
}

Result<Canvas> Store::Load(const std::string& canvas_id, int64_t project_id) {
  auto d = doc(canvas_id, true);
  std::lock_guard lk(d->mu);
  if (auto r = ensure_loaded(*d, canvas_id, project_id); !r) return fail(r.error());
  return d->canvas->Clone();
}

Result<void> Store::arbitrate(const Document& d, const Patch& p) const {
  const int64_t base = p.BaseRevision;
  const int64_t current = d.canvas->Revision;
  if (base > current) return fail(errorf("%w: 提交的 base_revision %d 超过当前 %d", ErrRevisionGap(), base, current));
  const int64_t gap = current - base;
  // With the canvas at 12 and a base of 9 the gap is 3, so the last three entries, revisions 10 to
  // 12, must be present. The window starts empty after a load, so even a gap of 1 is refused then.
  // This check comes before the user exemption and binds user patches too.
  if (static_cast<int64_t>(d.recent.size()) < gap)
    return fail(errorf("%w: 差异 %d 个修订超出可仲裁窗口", ErrRevisionGap(), gap));

  // The patches accepted after the base are the last `gap` of the window.
  std::set<std::string> since;
  for (auto it = d.recent.end() - gap; it != d.recent.end(); ++it) since.insert(it->touched.begin(), it->touched.end());
  std::vector<std::string> collisions;
  for (auto& id : touchedNodes(p.Ops))
    if (since.contains(id)) collisions.push_back(id);
  // The user's change wins whatever it collides with.
  if (collisions.empty() || p.Source.Origin == kOriginUser) return {};

  ConflictError ce;
  ce.NodeIDs = collisions;
  // A colliding node that has since been removed is listed in NodeIDs but has no entry in Current.
  for (const auto& id : collisions)
    if (const Node* n = d.canvas->FindNode(id)) ce.Current.push_back(*n);
  ce.Message = sprintf("节点 %v 已被用户修改，请重新读取画布后再决定是否重试", collisions);
  // Copied out first, because ce is moved from in the next statement and the same text is needed
  // for both errors.
  std::string msg = ce.Message;
  return fail(Error::wrap(msg, {ErrPatchConflict(), Error::with_payload(msg, std::move(ce))}));
}

// Expects the canvas to carry the new revision already. Both texts are produced before the repo is
// called, so a failure in either writes nothing. A snapshot is requested at revision 40, for
// example, but not at 41.
Result<void> Store::persist(const Canvas& c, Editor& editor, const Patch& accepted) {
  if (!repo_) return {};
  auto ops = MarshalOps(accepted.Ops);
  if (!ops) return fail(ops.error());
  Revision row;
  row.CanvasID = accepted.CanvasID;
  row.Rev = accepted.Revision;
  row.ParentRevision = accepted.BaseRevision;
  row.Kind = kRevisionPatch;
  row.OpsJSON = std::move(*ops);
  row.Origin = accepted.Source.Origin;
  row.SessionKey = accepted.Source.SessionKey;
  row.CallID = accepted.Source.CallID;
  row.CreatedAt = timefmt::unix_millis(std::chrono::system_clock::now());
  auto text = editor.RowText();
  if (!text) return fail(text.error());
  return repo_->CommitPatch(row, c, *text, accepted.Revision % kSnapshotEvery == 0);
}

Result<Patch> Store::Submit(const Patch& p, int64_t project_id) {
  if (auto r = Validate(p); !r) return fail(r.error());
  auto d = doc(p.CanvasID, true);
  std::lock_guard lk(d->mu);
  if (auto r = ensure_loaded(*d, p.CanvasID, project_id); !r) return fail(r.error());
  // A patch on the current revision skips arbitration. A stale one that passes is applied to the
  // current canvas, not to the one it was built on.
  if (p.BaseRevision != d->canvas->Revision)
    if (auto r = arbitrate(*d, p); !r) return fail(r.error());
  return accept(*d, p);
}

Result<Patch> Store::SubmitIf(const Patch& p, int64_t project_id, const Precondition& still,
                              const std::string& refusal) {
  if (auto r = Validate(p); !r) return fail(r.error());
  auto d = doc(p.CanvasID, true);
  std::lock_guard lk(d->mu);
  if (auto r = ensure_loaded(*d, p.CanvasID, project_id); !r) return fail(r.error());
  // An empty `still` counts as holding.
  if (still && !still(*d->canvas)) return fail(refusal);
  return accept(*d, p);
}

Result<Patch> Store::accept(Document& d, const Patch& p) {
  // The patch is applied to the cached canvas itself; a refused op or a failed write takes
  // it back, so no reader ever sees a canvas the database does not hold.
  auto ops = d.editor->Apply(p.Ops, p.Source, timefmt::unix_millis(std::chrono::system_clock::now()));
  if (!ops) {
    d.editor->Rollback();
    return fail(ops.error());
  }
  Patch accepted;
  accepted.CanvasID = p.CanvasID;
  // Read before the revision is raised below. It is the revision the patch was really applied to,
  // which for a stale patch differs from the submitted base.
  accepted.BaseRevision = d.canvas->Revision;
  accepted.Revision = accepted.BaseRevision + 1;
  accepted.Ops = std::move(*ops);
  accepted.Source = p.Source;
  d.canvas->Revision = accepted.Revision;

  if (auto r = persist(*d.canvas, *d.editor, accepted); !r) {
    d.editor->Rollback();
    return fail(r.error());
  }
  d.editor->Commit();

  // Recorded only after the write succeeded, one entry per revision without holes, which is what
  // lets arbitrate count entries instead of comparing numbers.
  d.recent.push_back({accepted.Revision, touchedNodes(accepted.Ops)});
  while (d.recent.size() > kWindow) d.recent.pop_front();

  if (bus_) {
    event::ExecEvent ev;
    ev.Type = event::kCanvasPatch;
    ev.Payload = event::CanvasPatchPayload{accepted};
    ev.Timestamp = timefmt::unix_millis(std::chrono::system_clock::now());
    bus_->Publish(ev);
  }
  return accepted;
}

Result<void> Store::SetSelection(const std::string& canvas_id, int64_t project_id,
                                 const std::vector<std::string>& ids) {
  auto d = doc(canvas_id, true);
  std::lock_guard lk(d->mu);
  if (auto r = ensure_loaded(*d, canvas_id, project_id); !r) return fail(r.error());
  // Given [b, x, b, a] where x is not on the canvas, this keeps [b, a]. The result replaces the
  // earlier selection, so an empty list clears it.
  std::vector<std::string> kept;
  for (const auto& id : ids)
    if (d->canvas->FindNode(id) && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  d->selected = std::move(kept);
  return {};
}

std::vector<std::string> Store::Selection(const std::string& canvas_id) {
  auto d = doc(canvas_id, false);
  if (!d) return {};
  std::lock_guard lk(d->mu);
  return d->selected;
}

// A cached document can still lack a canvas, for instance after a failed load, and then counts as
// not cached.
std::optional<Canvas> Store::Snapshot(const std::string& canvas_id) {
  auto d = doc(canvas_id, false);
  if (!d) return std::nullopt;
  std::lock_guard lk(d->mu);
  if (!d->canvas) return std::nullopt;
  return d->canvas->Clone();
}

// A call that already holds the document finishes on it; later calls get a fresh one.
void Store::Invalidate(const std::string& canvas_id) {
  std::lock_guard lk(mu_);
  docs_.erase(canvas_id);
}

Result<Canvas> Store::ReplaceHead(const std::string& canvas_id, int64_t project_id, const HeadFn& make) {
  auto d = doc(canvas_id, true);
  std::lock_guard lk(d->mu);
  if (auto r = ensure_loaded(*d, canvas_id, project_id); !r) return fail(r.error());
  const int64_t current = d->canvas->Revision;
  auto head = make(d->canvas->Clone());
  if (!head) return fail(head.error());
  // With the canvas at 7, both the document and its row must say 8. Checked before the write, so a
  // wrong number changes nothing.
  if (head->Doc.Revision != current + 1 || head->Row.Rev != head->Doc.Revision)
    return fail(errorf("%w: 新修订 %d 不接在当前 %d 之后", ErrRevisionGap(), head->Doc.Revision, current));
  if (repo_)
    if (auto r = repo_->CommitHead(head->Row, head->Doc); !r) return fail(r.error());

  // The cache changes only after the write, so a failed one keeps the old head. Doc is moved from
  // here, so the lines below read the revision through `next`.
  set_canvas(*d, std::move(head->Doc));
  const Canvas* next = d->canvas.get();
  d->recent.clear();
  d->selected.clear();
  if (bus_) {
    event::ExecEvent ev;
    ev.Type = event::kCanvasReload;
    ev.Payload = event::CanvasReloadPayload{canvas_id, next->Revision, head->Reason};
    ev.Timestamp = timefmt::unix_millis(std::chrono::system_clock::now());
    bus_->Publish(ev);
  }
  return next->Clone();
}

}  // namespace corvanta::canvas
