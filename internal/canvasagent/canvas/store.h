// The canvas store: the one place where canvases live in memory and where patches are
// accepted. One cached document per canvas id, loaded on first use (or created blank);
// patches are accepted one at a time per canvas with optimistic revisions, and a patch
// built on an older revision is arbitrated against the patches accepted since. Every
// accepted patch raises the revision by one, is written (revision row, canvas row and,
// every 20 revisions, a snapshot, all in one transaction) and is published on the bus.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/canvas/model.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/event/event.h"

namespace corvanta::canvas {

// One row of the revision history: a patch row for every accepted patch, a snapshot row
// for every stored whole document.
struct Revision {
  std::string CanvasID;
  // The revision a patch produced or a snapshot captures (a member cannot share the
  // record's name).
  int64_t Rev = 0;
  int64_t ParentRevision = 0;  // a patch's base; in a snapshot row normally its own revision
  std::string Kind;            // "patch" or "snapshot"
  std::string OpsJSON;         // a patch's normalised ops; empty for snapshots
  std::string SnapshotJSON;    // a snapshot's canvas JSON; empty for patches
  std::string Origin;
  std::string SessionKey;
  std::string CallID;
  std::string Label;  // a snapshot's label; empty for patches and periodic snapshots
  int64_t CreatedAt = 0;
};

inline constexpr const char* kRevisionPatch = "patch";
inline constexpr const char* kRevisionSnapshot = "snapshot";

// "画布补丁冲突": a stale patch touches nodes that patches accepted since its base touched.
const Error& ErrPatchConflict();
// "画布修订号断裂": the base revision is ahead of the canvas or older than the window.
const Error& ErrRevisionGap();

// The details of a conflict, carried as the payload of an error whose text is Message and
// which is recognisable as ErrPatchConflict.
struct ConflictError {
  std::vector<std::string> NodeIDs;
  std::vector<Node> Current;  // the colliding nodes that still exist, as they are now
  std::string Message;
};
inline auto json_fields(const ConflictError*) {
  return json::fields(json::field(&ConflictError::NodeIDs, "node_ids"), json::field(&ConflictError::Current, "current"),
                      json::field(&ConflictError::Message, "message"));
}

// The store's persistence.
class Repo {
 public:
  virtual ~Repo() = default;
  // The canvas row's document, or none when there is no row.
  virtual Result<std::optional<Canvas>> LoadCanvas(const std::string& canvas_id) = 0;
  // Writes the canvas row.
  virtual Result<void> SaveCanvas(const Canvas& c) = 0;
  virtual Result<void> AppendRevision(const Revision& rev) = 0;
  // Writes everything of one accepted patch in one transaction: its patch row, the canvas
  // row of `c` and, when `snapshot`, a snapshot row of `c` at the same time; `canvas_json` is
  // the text of `c` as MarshalCanvas writes it, or with white space between its parts (the
  // editor's row text). On failure nothing is written, so a later
  // restore never replays a patch the store refused.
  virtual Result<void> CommitPatch(const Revision& patch_row, const Canvas& c, std::string_view canvas_json,
                                   bool snapshot) = 0;
  // Writes a new head that is not a patch (a restored revision) in one transaction: its
  // revision row and the canvas row of `c`. On failure nothing is written.
  virtual Result<void> CommitHead(const Revision& row, const Canvas& c) = 0;
};

// The store's event delivery.
using Bus = event::Publisher;

// Thread-safe: any thread may call any method. Calls on one canvas run one at a time (each
// blocks while another is loading, copying or submitting on that canvas, database writes
// and event delivery included); different canvases proceed in parallel. Bus subscribers and
// the `still` and `make` callbacks run on the caller's thread under the canvas's lock, so
// none of them may call back into the store for the same canvas.
class Store {
 public:
  // Either may be null: then nothing is read or written, or nothing is published.
  Store(std::shared_ptr<Repo> repo, std::shared_ptr<Bus> bus);

  // A private copy of the current canvas; the first request for an id loads it from the
  // database or creates, saves and caches a blank one (the project id is used only then).
  Result<Canvas> Load(const std::string& canvas_id, int64_t project_id);

  // Validates, arbitrates, applies, persists and publishes a patch; gives the accepted
  // patch (base = the revision it was applied to, revision = base + 1, normalised ops).
  // A failure leaves the canvas, the window and the selection as they were and publishes
  // nothing. Publication happens under the canvas's lock: a bus subscriber must not call
  // back into the store for the same canvas.
  Result<Patch> Submit(const Patch& p, int64_t project_id);
  // Applies the patch on top of the current revision (its base revision is ignored) only
  // when `still` holds for the current canvas, both under the canvas's lock, so nothing can
  // change the canvas between the check and the write. When it does not hold, fails with
  // `refusal` and writes nothing.
  using Precondition = std::function<bool(const Canvas&)>;
  Result<Patch> SubmitIf(const Patch& p, int64_t project_id, const Precondition& still, const std::string& refusal);

  // Keeps (in memory) the ids of the list that name nodes of the canvas, each once, in the
  // order of their first appearance.
  Result<void> SetSelection(const std::string& canvas_id, int64_t project_id, const std::vector<std::string>& ids);
  // The stored selection; empty when the canvas is not cached (it does not load).
  std::vector<std::string> Selection(const std::string& canvas_id);
  // A copy of the cached canvas, or none when it is not cached; never loads.
  std::optional<Canvas> Snapshot(const std::string& canvas_id);
  // Forgets the cached document, its selection and its window: the next request reads the
  // canvas from the database again.
  void Invalidate(const std::string& canvas_id);

  // A new head that is not a patch: `make` receives a copy of the current canvas and gives
  // the document of the new head (its revision must be the current one + 1) with the row
  // that records it and the reason shown to the user. Runs under the canvas's lock, so no
  // patch is accepted between reading the current head and writing the new one. On success
  // the head and its row are written in one transaction, the window of recent patches is
  // emptied (a patch built on an earlier revision is then refused as a revision gap), the
  // selection is forgotten, and "canvas_reload" is published.
  struct Head {
    Canvas Doc;
    Revision Row;
    std::string Reason;
  };
  using HeadFn = std::function<Result<Head>(const Canvas& current)>;
  Result<Canvas> ReplaceHead(const std::string& canvas_id, int64_t project_id, const HeadFn& make);

  // How many accepted patches a stale patch is arbitrated against.
  static constexpr size_t kWindow = 64;
  // A snapshot row is written whenever the new revision is a multiple of this.
  static constexpr int64_t kSnapshotEvery = 20;

 private:
  struct Accepted {
    int64_t revision = 0;
    std::vector<std::string> touched;  // node ids the patch touched
  };
  struct Document {
    std::mutex mu;                   // guards the fields below and serialises all work on the canvas
    std::unique_ptr<Canvas> canvas;  // changed in place by accepted patches; replaced whole by a new head
    std::unique_ptr<Editor> editor;  // applies patches to `canvas`, and takes back a refused one
    std::deque<Accepted> recent;     // the last accepted patches, oldest first
    std::vector<std::string> selected;
  };
  // Makes `c` the document's canvas, with a new editor over it.
  static void set_canvas(Document& d, Canvas c);

  std::shared_ptr<Document> doc(const std::string& canvas_id, bool create);
  // Loads or creates the document's canvas; the document's lock is held.
  Result<void> ensure_loaded(Document& d, const std::string& canvas_id, int64_t project_id);
  Result<void> arbitrate(const Document& d, const Patch& p) const;
  // Applies, persists and publishes a patch already arbitrated; the document's lock is held.
  Result<Patch> accept(Document& d, const Patch& p);
  // Writes the accepted patch and the canvas `editor` keeps, whose text it gives.
  Result<void> persist(const Canvas& c, Editor& editor, const Patch& accepted);

  std::shared_ptr<Repo> repo_;
  std::shared_ptr<Bus> bus_;
  std::mutex mu_;  // guards docs_ only; never held while a document's lock is taken
  std::unordered_map<std::string, std::shared_ptr<Document>> docs_;
};

}  // namespace corvanta::canvas
