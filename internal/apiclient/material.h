// Records of the material endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiclient/fields.h"

namespace corvanta::apiclient {

// The base record of a material, used alone in lists and extended by MaterialDetail. A new member
// also needs an entry in material_fields, or it is neither read nor written as JSON.
struct Material {
  int64_t id = 0;
  std::string title;
  int64_t class_id = 0;
  std::string class_;  // key "class"
  int64_t type = 0;
  std::string remarks;
  std::vector<std::string> tags;
  std::string path;
  bool managed = false;
  int64_t file_size = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration = 0;
  int64_t parse_type = 0;
  int64_t parse_status = 0;
  std::string parse_msg;
  int64_t parse_progress = 0;
  std::string summary;
  int64_t total = 0;
  std::string created_at;
};
// Kept apart from json_fields so that Material and MaterialDetail share one field list.
inline auto material_fields() {
  using T = Material;
  // CV_F takes the key from the member name, which cannot work for class_: "class" is a C++
  // keyword, so its key is spelled out.
  return json::fields(CV_F(T, id), CV_F(T, title), CV_F(T, class_id), json::field(&T::class_, "class"), CV_F(T, type),
                      CV_F(T, remarks), CV_F(T, tags), CV_F(T, path), CV_F(T, managed), CV_F(T, file_size),
                      CV_F(T, width), CV_F(T, height), CV_F(T, duration), CV_F(T, parse_type), CV_F(T, parse_status),
                      CV_F(T, parse_msg), CV_F(T, parse_progress), CV_F(T, summary), CV_F(T, total),
                      CV_F(T, created_at));
}
// The overload is picked by the pointer's type alone; the argument has no name and is not read.
// The other json_fields functions follow the same pattern.
inline auto json_fields(const Material*) { return material_fields(); }

// The answer of GetMaterial: everything in Material plus the parse text, which the list records do
// not carry.
struct MaterialDetail : Material {
  std::string parse;
};
// This overload is needed although the type derives from Material: without it the pointer would
// convert to const Material* and parse would be silently left out.
inline auto json_fields(const MaterialDetail*) {
  // Joins the base fields and the extra one into a single tuple, base fields first.
  return std::tuple_cat(material_fields(), json::fields(CV_F(MaterialDetail, parse)));
}

struct MaterialStats {
  int64_t total = 0;
  int64_t parsed = 0;
  int64_t parsing = 0;
  int64_t pending = 0;
  int64_t failed = 0;
};
inline auto json_fields(const MaterialStats*) {
  using T = MaterialStats;
  return json::fields(CV_F(T, total), CV_F(T, parsed), CV_F(T, parsing), CV_F(T, pending), CV_F(T, failed));
}

// The answer of ListMaterials. The member list has to keep its name, since that call passes the
// key "list" to the decoder.
struct MaterialList {
  std::vector<Material> list;
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
  MaterialStats stats;
};
inline auto json_fields(const MaterialList*) {
  using T = MaterialList;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size), CV_F(T, stats));
}

// The material-list filter; as JSON (from the UI) its keys are the member names.
struct MaterialQuery {
  // Sent only when above 0, so 0 means materials of any class.
  int64_t ClassID = 0;
  // Surrounding blanks are trimmed before sending; a blank keyword does not filter.
  std::string Keyword;
  // The default of 0 is a real filter for status 0, so a caller wanting every status must set -1.
  int64_t ParseStatus = 0;  // -1 = any
  std::string Duration;     // "lt1", "1to5", "gt5"
  std::string Sort;         // "time", "name", "duration"
  // Page and Size are each left out of the request when 0 or below.
  int64_t Page = 0;
  int64_t Size = 0;
};
inline auto json_fields(const MaterialQuery*) {
  using T = MaterialQuery;
  return json::fields(CV_F(T, ClassID), CV_F(T, Keyword), CV_F(T, ParseStatus), CV_F(T, Duration), CV_F(T, Sort),
                      CV_F(T, Page), CV_F(T, Size));
}

// One entry of the CheckMaterials answer, tying a path to the id and title of a material.
struct MaterialExisted {
  std::string path;
  int64_t id = 0;
  std::string title;
};
inline auto json_fields(const MaterialExisted*) {
  return json::fields(CV_F(MaterialExisted, path), CV_F(MaterialExisted, id), CV_F(MaterialExisted, title));
}

// One element of the "items" array posted by CreateMaterials. All fields are written without
// omitempty, so defaults such as 0 and false are sent too.
struct MaterialCreateItem {
  std::string title;
  int64_t class_id = 0;
  int64_t type = 0;
  std::string remarks;
  std::vector<std::string> tags;
  std::string path;
  std::string source_path;
  bool managed = false;
  int64_t file_size = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration = 0;
  bool parse_now = false;
  int64_t parse_type = 0;
};
inline auto json_fields(const MaterialCreateItem*) {
  using T = MaterialCreateItem;
  return json::fields(CV_F(T, title), CV_F(T, class_id), CV_F(T, type), CV_F(T, remarks), CV_F(T, tags), CV_F(T, path),
                      CV_F(T, source_path), CV_F(T, managed), CV_F(T, file_size), CV_F(T, width), CV_F(T, height),
                      CV_F(T, duration), CV_F(T, parse_now), CV_F(T, parse_type));
}

// A word inside a MaterialAudioSegment, with its own start and end as fractional numbers.
struct MaterialAudioWord {
  double start = 0;
  double end = 0;
  std::string text;
  std::string punctuation;
};
inline auto json_fields(const MaterialAudioWord*) {
  using T = MaterialAudioWord;
  // An empty punctuation is left out when written.
  return json::fields(CV_F(T, start), CV_F(T, end), CV_F(T, text), CV_F(T, punctuation).omitempty());
}

// A stretch of text with its words nested below it; start and end belong to the segment as a
// whole.
struct MaterialAudioSegment {
  double start = 0;
  double end = 0;
  std::string text;
  std::vector<MaterialAudioWord> words;
};
inline auto json_fields(const MaterialAudioSegment*) {
  using T = MaterialAudioSegment;
  // A segment without words is written without the key, so readers must accept its absence.
  return json::fields(CV_F(T, start), CV_F(T, end), CV_F(T, text), CV_F(T, words).omitempty());
}

// The answer of GetMaterialAudio, which names "audio" as its list key; the segments hang under
// that member.
struct MaterialAudioResult {
  int64_t material_id = 0;
  std::string path;
  std::vector<MaterialAudioSegment> audio;
};
inline auto json_fields(const MaterialAudioResult*) {
  using T = MaterialAudioResult;
  return json::fields(CV_F(T, material_id), CV_F(T, path), CV_F(T, audio));
}

// ClearMaterials fills this by position. Reordering the members would put values into the wrong
// fields, or stop the code from compiling.
struct MaterialClearRequest {
  int64_t class_id = 0;
  std::optional<int64_t> parse_status;  // null = any status
  bool clear_tasks = false;
};
inline auto json_fields(const MaterialClearRequest*) {
  using T = MaterialClearRequest;
  return json::fields(CV_F(T, class_id), CV_F(T, parse_status), CV_F(T, clear_tasks));
}

// Reports what ClearMaterials removed: counts for materials and tasks, each with its ids, and a
// list of files.
struct MaterialClearResult {
  int64_t deleted = 0;
  std::vector<int64_t> material_ids;
  std::vector<std::string> files;
  int64_t tasks_deleted = 0;
  std::vector<int64_t> task_ids;
};
inline auto json_fields(const MaterialClearResult*) {
  using T = MaterialClearResult;
  return json::fields(CV_F(T, deleted), CV_F(T, material_ids), CV_F(T, files), CV_F(T, tasks_deleted),
                      CV_F(T, task_ids));
}

// The answer of DeleteMaterial, giving the caller the path together with the managed and shared
// flags.
struct MaterialDeleteResult {
  std::string path;
  bool managed = false;
  bool shared = false;
};
inline auto json_fields(const MaterialDeleteResult*) {
  using T = MaterialDeleteResult;
  return json::fields(CV_F(T, path), CV_F(T, managed), CV_F(T, shared));
}

// An entry of either list in MaterialCdnFiles; video and audio use the same shape.
struct MaterialCdnFile {
  int64_t id = 0;
  std::string name;
  std::string url;
  double start = 0;
  double end = 0;
};
inline auto json_fields(const MaterialCdnFile*) {
  using T = MaterialCdnFile;
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, url), CV_F(T, start), CV_F(T, end));
}

// The body of SubmitMaterialParse. Both members are lists, although the key audio_file is
// singular; the names go out as JSON keys and must stay as they are.
struct MaterialCdnFiles {
  std::vector<MaterialCdnFile> video_files;
  std::vector<MaterialCdnFile> audio_file;
};
inline auto json_fields(const MaterialCdnFiles*) {
  return json::fields(CV_F(MaterialCdnFiles, video_files), CV_F(MaterialCdnFiles, audio_file));
}

// Returned by CreateMaterialClass and, as a list, by ListMaterialClasses.
struct MaterialClass {
  int64_t id = 0;
  std::string name;
  int64_t material_count = 0;
};
inline auto json_fields(const MaterialClass*) {
  return json::fields(CV_F(MaterialClass, id), CV_F(MaterialClass, name), CV_F(MaterialClass, material_count));
}

}  // namespace corvanta::apiclient
