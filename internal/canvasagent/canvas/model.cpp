/*
 * Creates canvases, finds their nodes and edges, and converts them to and from JSON. A node's
 * generation task can be described by its typed TaskRef or by plain numbers in its free-form data,
 * and the task methods merge the two into one answer. They read data through DataInt, which turns
 * missing or unusable values into 0, so an id of 0 or less means "no task" throughout.
 */
#include "internal/canvasagent/canvas/model.h"

#include <sys/random.h>

#include <chrono>
#include <cmath>

#include "base/gofmt.h"

namespace corvanta::canvas {

namespace {

constexpr Size kFallbackSize{300, 220};

struct TypeInfo {
  std::string_view type;
  Size size;
};
constexpr TypeInfo kDefaultSizes[] = {
    {"text", {300, 220}}, {"image", {280, 280}}, {"video", {320, 200}},    {"audio", {320, 180}},
    {"asr", {300, 200}},  {"tts", {300, 200}},   {"panorama", {360, 180}},
};

// One template serves the const and the mutable lookups. The result points into the vector, so
// adding or removing elements can invalidate it; with duplicate ids the first match wins.
template <class C, class T>
auto find_by_id(C& items, std::string_view id) -> T* {
  for (auto& item : items)
    if (item.ID == id) return &item;
  return nullptr;
}

}  // namespace

const Node* Canvas::FindNode(std::string_view id) const {
  return find_by_id<const std::vector<Node>, const Node>(Nodes, id);
}
Node* Canvas::FindNode(std::string_view id) { return find_by_id<std::vector<Node>, Node>(Nodes, id); }
const Edge* Canvas::FindEdge(std::string_view id) const {
  return find_by_id<const std::vector<Edge>, const Edge>(Edges, id);
}
Edge* Canvas::FindEdge(std::string_view id) { return find_by_id<std::vector<Edge>, Edge>(Edges, id); }

Canvas NewCanvas(std::string canvas_id, int64_t project_id) {
  Canvas c;
  c.SchemaVersion = 1;
  c.CanvasID = std::move(canvas_id);
  c.ProjectID = project_id;
  c.Viewport = {0, 0, 1};
  c.Settings = {"default", 0, true};
  return c;
}

Size SizeOfType(std::string_view type) {
  for (const auto& t : kDefaultSizes)
    if (t.type == type) return t.size;
  return kFallbackSize;
}

Size SizeOf(const Node& n) {
  // Both sides must be positive, or the stored size is ignored whole: an image stored as 500 by 0
  // counts as 280 by 280.
  if (n.Size.Width > 0 && n.Size.Height > 0) return n.Size;
  return SizeOfType(n.Type);
}

std::string TaskKindOfNodeType(std::string_view type) {
  // Every other type maps to "image", text and audio included.
  if (type == "asr" || type == "tts" || type == "video") return std::string(type);
  return "image";
}

namespace detail {
std::optional<double> toFloat(const json::Value* v) {
  // A string of digits is not converted; only JSON numbers count.
  if (!v || !v->is_number()) return std::nullopt;
  double d = 0;
  if (!json::detail::parse_double(v->number_text(), d)) return std::nullopt;
  return d;
}
}  // namespace detail

int64_t DataInt(const json::Value& data, std::string_view key) {
  const json::Value* v = data.is_object() ? data.find(key) : nullptr;
  // An integer literal is taken as it stands, so task numbers beyond 2^53 stay exact.
  if (v && v->is_number())
    if (auto i = v->as_int()) return *i;
  auto f = detail::toFloat(v);
  // Converting a double outside the int64 range is undefined behaviour, and 9.2e18 lies just below
  // 2^63. Fractions are cut toward zero, so 12.7 gives 12.
  if (!f || !std::isfinite(*f) || std::fabs(*f) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(*f));
}

std::optional<TaskTarget> Node::TaskTarget() const {
  // Qualified because inside Node the method of the same name hides the type.
  canvas::TaskTarget t;
  // A TaskRef with a positive id wins as a whole; its fields are not mixed with those from data.
  if (TaskRef && TaskRef->TaskID > 0) {
    t = {TaskRef->TaskID, TaskRef->Seq, TaskRef->Kind};
  } else {
    t.TaskID = DataInt(Data, "task_id");
    t.Seq = static_cast<int>(DataInt(Data, "result_seq"));
  }
  if (t.TaskID <= 0) return std::nullopt;
  if (t.Kind.empty()) t.Kind = TaskKindOfNodeType(Type);
  return t;
}

std::optional<TaskTarget> Node::PendingTask() const {
  auto t = TaskTarget();
  // Any status but these two, even an empty one, counts as pending until a non-empty url has
  // arrived.
  if (!t || Status == "done" || Status == "failed") return std::nullopt;
  const json::Value* url = Data.is_object() ? Data.find("url") : nullptr;
  if (url && url->is_string() && !url->as_string().empty()) return std::nullopt;
  return t;
}

std::optional<PendingSubmit> Node::OrphanSubmit() const {
  if (!Data.is_object() || (Status != "running" && Status != "queued")) return std::nullopt;
  // With a task id in either place the node belongs to PendingTask, so the two methods cannot both
  // return a value for it.
  if (TaskRef && TaskRef->TaskID > 0) return std::nullopt;
  if (DataInt(Data, "task_id") > 0) return std::nullopt;
  const json::Value* p = Data.find("submit_pending");
  if (!p || !p->is_object()) return std::nullopt;
  const json::Value* kind = p->find("kind");
  if (!kind || !kind->is_string() || kind->as_string().empty()) return std::nullopt;
  // A missing "at" yields 0 and does not discard the record.
  return PendingSubmit{kind->as_string(), DataInt(*p, "at")};
}

std::string NewID(std::string_view prefix) {
  unsigned char b[6];
  // A failed or short read switches to a clock-based id, marked "fb". Otherwise six random bytes
  // give twelve hex digits.
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return sprintf("%s-fb%d", prefix, static_cast<int64_t>(ns));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '-';
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void json_encode(json::Writer& w, const Node& n) {
  w.begin_object();
  w.key("id");
  w.string(n.ID);
  w.key("type");
  w.string(n.Type);
  w.key("position");
  json::encode(w, n.Position);
  // Written when either side is set, so a half-filled size survives a round trip; an absent one
  // stays absent.
  if (n.Size.Width != 0 || n.Size.Height != 0) {
    w.key("size");
    json::encode(w, n.Size);
  }
  if (n.Data.size() > 0) {
    w.key("data");
    w.value(n.Data);
  }
  w.key("status");
  w.string(n.Status);
  w.key("origin");
  w.string(n.Origin);
  if (!n.SessionKey.empty()) {
    w.key("session_key");
    w.string(n.SessionKey);
  }
  if (n.TaskRef) {
    w.key("task_ref");
    json::encode(w, *n.TaskRef);
  }
  if (!n.Error.empty()) {
    w.key("error");
    w.string(n.Error);
  }
  w.key("meta");
  json::encode(w, n.Meta);
  w.end_object();
}

namespace {
// Node data must be an object; the generic reader takes any value for it.
std::optional<Error> check_data(const std::vector<Node>& nodes) {
  // Null passes, since the task readers above check for an object before looking up keys.
  for (const auto& n : nodes)
    if (!n.Data.is_null() && !n.Data.is_object())
      return json::kind_error("nodes.data", "对象", json::kind_words(n.Data));
  return std::nullopt;
}
}  // namespace

Result<std::string> MarshalCanvas(const Canvas& c) {
  auto text = json::marshal(c);
  if (!text) return fail(errorf("序列化画布失败: %w", text.error()));
  return text;
}

Result<std::optional<Canvas>> UnmarshalCanvas(std::string_view text) {
  // Empty text means there is no canvas and is a success without a value, unlike malformed text,
  // which is an error.
  if (text.empty()) return std::optional<Canvas>();
  Canvas c;
  auto r = json::unmarshal(text, c);
  if (!r) return fail(errorf("解析画布失败: %w", r.error()));
  if (auto e = check_data(c.Nodes)) return fail(errorf("解析画布失败: %w", *e));
  return std::optional<Canvas>(std::move(c));
}

}  // namespace corvanta::canvas
