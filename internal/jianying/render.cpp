// Draft::Render and RenderMeta: the templates with the draft's values laid over them.
#include "internal/jianying/render.h"

#include <chrono>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/random.h"
#include "internal/jianying/model.h"

namespace corvanta::jianying {

namespace {

using json::Value;

// Template numbers are held as doubles, so 30.0 is written 30 like every other number.
void normaliseNumbers(Value& v) {
  // Runs on the parsed template before any draft value is laid over it, so the values that Render
  // and RenderMeta set later are not touched. Strings, booleans and nulls match no branch and stay
  // as they are.
  if (v.is_number()) {
    v = Value(v.as_double());
  } else if (v.is_array()) {
    // Items are taken by reference so that nested numbers change in place; a loop over copies
    // would leave the tree as parsed.
    for (auto& item : v.as_array()) normaliseNumbers(item);
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) normaliseNumbers(m.value);
  }
}

// Gives the caller its own tree to overwrite. A syntax error or a root that is not an object comes
// back as a failure, which lets Render and RenderMeta call set on the root without checking it
// again.
Expected<Value> parseTemplate(const char* text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("not an object");
  normaliseNumbers(*v);
  return v;
}

// The uncropped frame. Corners are fractions of width and height with y growing downwards, from
// (0, 0) at the upper left to (1, 1) at the lower right. This is the opposite vertical sense from
// ClipSettings, where 1 is the top edge.
Value fullCrop() {
  return Value::object({{"upper_left_x", 0.0},
                        {"upper_left_y", 0.0},
                        {"upper_right_x", 1.0},
                        {"upper_right_y", 0.0},
                        {"lower_left_x", 0.0},
                        {"lower_left_y", 1.0},
                        {"lower_right_x", 1.0},
                        {"lower_right_y", 1.0}});
}

// One ID goes out under id, local_material_id and material_id, so the three cannot drift apart.
// The render test counts 17 members in the result, so a key added or dropped here must be matched
// there.
Value renderVideo(const VideoMaterial& m) {
  return Value::object({{"audio_fade", nullptr},
                        {"category_id", ""},
                        {"category_name", "local"},
                        {"check_flag", 63487},
                        {"crop", fullCrop()},
                        {"crop_ratio", "free"},
                        {"crop_scale", 1.0},
                        {"duration", m.Duration},
                        {"height", m.Height},
                        {"width", m.Width},
                        {"id", m.ID},
                        {"local_material_id", m.ID},
                        {"material_id", m.ID},
                        {"material_name", m.Name},
                        {"media_path", ""},
                        {"path", m.Path},
                        {"type", m.Type}});
}

// Voice and music files share this form, and both are therefore typed extract_music. The ID is
// repeated as local_material_id and music_id.
Value renderAudio(const AudioMaterial& m) {
  return Value::object({{"app_id", 0},
                        {"category_id", ""},
                        {"category_name", "local"},
                        {"check_flag", 3},
                        {"copyright_limit_type", "none"},
                        {"duration", m.Duration},
                        {"effect_id", ""},
                        {"formula_id", ""},
                        {"id", m.ID},
                        {"local_material_id", m.ID},
                        {"music_id", m.ID},
                        {"name", m.Name},
                        {"path", m.Path},
                        {"source_platform", 0},
                        {"type", "extract_music"},
                        {"wave_points", Value::array()}});
}

// Content is already JSON text and is stored as a string, so the document holds it escaped a
// second time and a reader must parse it separately. Font size, colours and stroke live inside it;
// the spacing and line width here are the same for every subtitle.
Value renderText(const TextMaterial& m) {
  return Value::object({{"id", m.ID},
                        {"content", m.Content},
                        {"typesetting", 0},
                        {"alignment", m.Alignment},
                        {"letter_spacing", 0.0},
                        {"line_spacing", 0.02},
                        {"line_feed", 1},
                        {"line_max_width", 0.82},
                        {"force_apply_line_max_width", false},
                        {"check_flag", m.CheckFlag},
                        {"type", "subtitle"},
                        {"global_alpha", 1.0}});
}

// A constant rate: the curve is null and speed holds the factor, for example 0.5 for half speed.
// Segments name this ID in extra_material_refs.
Value renderSpeed(const SpeedMaterial& m) {
  return Value::object({{"curve_speed", nullptr}, {"id", m.ID}, {"mode", 0}, {"speed", m.Speed}, {"type", "speed"}});
}

Value renderTimerange(const Timerange& t) { return Value::object({{"start", t.Start}, {"duration", t.Duration}}); }

// All segments of a track get the same renderIndex, the track's position in Draft::Tracks. A
// segment without a source range gets a null source_timerange, so the key is present either way.
Value renderSegment(const Segment& s, int64_t renderIndex) {
  Value refs = Value::array();
  for (const auto& r : s.ExtraMaterialRefs) refs.push_back(r);
  Value v = Value::object({{"enable_adjust", true},
                           {"enable_color_correct_adjust", false},
                           {"enable_color_curves", true},
                           {"enable_color_match_adjust", false},
                           {"enable_color_wheels", true},
                           {"enable_lut", true},
                           {"enable_smart_color_adjust", false},
                           {"last_nonzero_volume", 1.0},
                           {"reverse", false},
                           {"track_attribute", 0},
                           {"track_render_index", 0},
                           {"visible", true},
                           {"is_tone_modify", false},
                           {"id", s.ID},
                           {"material_id", s.MaterialID},
                           {"target_timerange", renderTimerange(s.TargetTimerange)},
                           {"source_timerange", s.SourceTimerange ? renderTimerange(*s.SourceTimerange) : Value()},
                           {"common_keyframes", Value::array()},
                           {"keyframe_refs", Value::array()},
                           {"speed", s.Speed},
                           {"volume", s.Volume},
                           {"extra_material_refs", refs},
                           {"render_index", renderIndex}});
  // These three keys are added only when clip settings exist. For other segments they are left out
  // altogether, not written as null, and the render test checks that a video segment has no clip.
  if (const auto& c = s.ClipSettings) {
    v.set("clip", Value::object({{"alpha", c->Alpha},
                                 {"flip", Value::object({{"horizontal", c->FlipH}, {"vertical", c->FlipV}})},
                                 {"rotation", c->Rotation},
                                 {"scale", Value::object({{"x", c->ScaleX}, {"y", c->ScaleY}})},
                                 {"transform", Value::object({{"x", c->TransformX}, {"y", c->TransformY}})}}));
    v.set("uniform_scale", Value::object({{"on", true}, {"value", 1.0}}));
    v.set("hdr_settings", Value::object({{"intensity", 1.0}, {"mode", 1}, {"nits", 1000}}));
  }
  return v;
}

// Replaces the template's list under key with one rendered entry per item, in the same order; an
// empty vector gives an empty array. Items whose key is not in the template are dropped without an
// error, so the four lists Render fills must stay in contentTemplate.
template <class T, class F>
void fillList(Value& materials, const char* key, const std::vector<T>& items, F render) {
  Value* slot = materials.find(key);
  if (!slot) return;  // only lists the template knows are filled
  Value list = Value::array();
  for (const auto& m : items) list.push_back(render(m));
  *slot = std::move(list);
}

}  // namespace

// Sets the version and variant bits on 16 random bytes held as 32 hex digits, then cuts the digits
// into groups.
std::string draftUUID() {
  std::string hex = random_hex(16);
  // Byte i occupies digits 2i and 2i+1, so byte 6 starts at digit 12 and byte 8 at digit 16, the
  // offsets replaced below.
  auto byteAt = [&](size_t i) { return static_cast<unsigned>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)); };
  // The high half of byte 6 becomes the version 4, and the top two bits of byte 8 become binary
  // 10. For example 0xAB turns into 0x4B in byte 6, and 0xFF into 0xBF in byte 8.
  unsigned b6 = (byteAt(6) & 0x0F) | 0x40, b8 = (byteAt(8) & 0x3F) | 0x80;
  hex.replace(12, 2, sprintf("%02x", b6));
  hex.replace(16, 2, sprintf("%02x", b8));
  // Upper-casing comes after the replacements because %02x writes lower-case digits.
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Lays the draft over the template in order: single values, the four material lists, then the
// tracks. The draft itself is not changed, yet two calls give different bytes because each draws a
// new id.
Expected<std::string> Draft::Render() const {
  auto tree = parseTemplate(detail::contentTemplate);
  if (!tree) return fail(errorf("草稿模板损坏: %w", tree.error()));
  Value& doc = *tree;
  doc.set("canvas_config", Value::object({{"width", Width}, {"height", Height}, {"ratio", "original"}}));
  doc.set("fps", FPS);
  doc.set("duration", Duration);
  doc.set("name", Name);
  // The id is not kept in the Draft, so it can be read back only from the rendered text.
  doc.set("id", draftUUID());

  Value* materials = doc.find("materials");
  if (!materials || !materials->is_object()) return fail("草稿模板缺少 materials 段");
  fillList(*materials, "videos", Materials.Videos, renderVideo);
  fillList(*materials, "audios", Materials.Audios, renderAudio);
  fillList(*materials, "texts", Materials.Texts, renderText);
  fillList(*materials, "speeds", Materials.Speeds, renderSpeed);

  Value tracks = Value::array();
  // The order of Tracks counts twice: it is the order in the document and the source of each
  // render_index. Moving a track changes both.
  for (size_t i = 0; i < Tracks.size(); ++i) {
    const Track& t = Tracks[i];
    Value segments = Value::array();
    for (const auto& s : t.Segments) segments.push_back(renderSegment(s, static_cast<int64_t>(i)));
    tracks.push_back(Value::object({{"attribute", 0},
                                    {"flag", 0},
                                    {"id", t.ID},
                                    {"is_default_name", t.Name.empty()},
                                    {"name", t.Name},
                                    {"segments", segments},
                                    {"type", t.Type}}));
  }
  doc.set("tracks", std::move(tracks));

  auto out = json::marshal_indent(doc);
  if (!out) return fail(errorf("序列化草稿失败: %w", out.error()));
  return out;
}

// Root and cover paths are worked out from folder as text, so folder must be the draft's final
// place: "/lib/a" gives the root "/lib" and the cover "/lib/a/draft_cover.jpg".
Expected<std::string> RenderMeta(const std::string& name, const std::string& folder, const std::string& draftID,
                                 int64_t duration) {
  auto tree = parseTemplate(detail::metaTemplate);
  if (!tree) return fail(errorf("草稿元信息模板损坏: %w", tree.error()));
  Value& doc = *tree;
  doc.set("draft_name", name);
  doc.set("draft_fold_path", folder);
  doc.set("draft_root_path", filepath::dir(folder));
  doc.set("draft_id", draftID);
  doc.set("draft_cover", filepath::join({folder, "draft_cover.jpg"}));
  doc.set("tm_duration", duration);
  // The clock is read once so that the creation and modification times are equal; two readings
  // could differ by some microseconds.
  int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The meta template has neither of these two time keys, so here set adds members instead of
  // overwriting them.
  doc.set("tm_draft_create", now);
  doc.set("tm_draft_modified", now);

  auto out = json::marshal_indent(doc);
  if (!out) return fail(errorf("序列化草稿元信息失败: %w", out.error()));
  return out;
}

}  // namespace corvanta::jianying
