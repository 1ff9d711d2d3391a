// Records of the voice endpoints: the voice catalogue, cloned voices and cloning samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/apiclient/material.h"

namespace corvanta::apiclient {

struct VoiceCategory {
  int64_t id = 0;
  std::string name;
  std::string description;
  int64_t sort = 0;
};
// The parameter is unnamed and never read: its type alone picks the overload, so the one name
// json_fields serves each record here and a null pointer of the right type is enough to ask for
// the list.
inline auto json_fields(const VoiceCategory*) {
  using T = VoiceCategory;
  // The list is written by hand, so a member added to the struct stays out of it until it gets a
  // CV_F entry of its own.
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, description), CV_F(T, sort));
}

struct Voice {
  int64_t id = 0;
  int64_t category_id = 0;
  std::string category_name;
  int64_t model_id = 0;
  std::string model_name;
  std::string name;
  std::string voice;
  std::string gender;
  std::string demo_url;
  std::string tags;
  std::string description;
  int64_t sort = 0;
};
inline auto json_fields(const Voice*) {
  using T = Voice;
  return json::fields(CV_F(T, id), CV_F(T, category_id), CV_F(T, category_name), CV_F(T, model_id), CV_F(T, model_name),
                      CV_F(T, name), CV_F(T, voice), CV_F(T, gender), CV_F(T, demo_url), CV_F(T, tags),
                      CV_F(T, description), CV_F(T, sort));
}

struct VoiceListResult {
  // Voice has its own json_fields overload above, so a change to the element's keys is made there
  // and not in this record.
  std::vector<Voice> list;
  // Nothing here ties total to list.size(), so do not derive one from the other.
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
};
inline auto json_fields(const VoiceListResult*) {
  using T = VoiceListResult;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size));
}

struct UserVoice {
  int64_t id = 0;
  std::string name;
  std::string gender;
  int64_t model_id = 0;
  std::string model_name;
  // A default-built record holds 0 and so reads as under review, not as usable.
  int64_t status = 0;  // 0 = under review, 1 = usable, 2 = failed
  std::string fail_reason;
  std::string demo_url;
  std::string created_at;
};
inline auto json_fields(const UserVoice*) {
  using T = UserVoice;
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, gender), CV_F(T, model_id), CV_F(T, model_name),
                      CV_F(T, status), CV_F(T, fail_reason), CV_F(T, demo_url), CV_F(T, created_at));
}

struct UserVoiceListResult {
  std::vector<UserVoice> list;
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
};
inline auto json_fields(const UserVoiceListResult*) {
  using T = UserVoiceListResult;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size));
}

struct CloneVoiceRequest {
  std::string name;
  std::string gender;
  // Base64 text, not raw bytes: 3 bytes take 4 characters, so a sample of 3,000,000 bytes fills
  // 4,000,000 characters of this string.
  std::string audio_base64;
  std::string format;
  int64_t model_id = 0;
};
inline auto json_fields(const CloneVoiceRequest*) {
  using T = CloneVoiceRequest;
  // model_id is the one entry marked omitempty: left at 0 it is not written, so a request without
  // a chosen model carries no model_id key, while an empty name or gender is still written.
  return json::fields(CV_F(T, name), CV_F(T, gender), CV_F(T, audio_base64), CV_F(T, format),
                      CV_F(T, model_id).omitempty());
}

struct CloneModel {
  int64_t id = 0;
  std::string name;
  std::string value;
};
inline auto json_fields(const CloneModel*) {
  return json::fields(CV_F(CloneModel, id), CV_F(CloneModel, name), CV_F(CloneModel, value));
}

struct CloneMaterial {
  int64_t id = 0;
  std::string title;
  int64_t duration = 0;
  std::string path;
  int64_t audio_model_id = 0;
  std::string audio_model_name;
};
inline auto json_fields(const CloneMaterial*) {
  using T = CloneMaterial;
  return json::fields(CV_F(T, id), CV_F(T, title), CV_F(T, duration), CV_F(T, path), CV_F(T, audio_model_id),
                      CV_F(T, audio_model_name));
}

struct CloneMaterialListResult {
  std::vector<CloneMaterial> list;
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
};
inline auto json_fields(const CloneMaterialListResult*) {
  using T = CloneMaterialListResult;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size));
}

struct CloneMaterialSegments {
  // The record holds the members of CloneMaterial plus sentences, but the id is keyed material_id
  // here and id there, so one cannot stand in for the other in JSON.
  int64_t material_id = 0;
  std::string title;
  std::string path;
  int64_t duration = 0;
  int64_t audio_model_id = 0;
  std::string audio_model_name;
  std::vector<MaterialAudioSegment> sentences;
};
inline auto json_fields(const CloneMaterialSegments*) {
  using T = CloneMaterialSegments;
  return json::fields(CV_F(T, material_id), CV_F(T, title), CV_F(T, path), CV_F(T, duration), CV_F(T, audio_model_id),
                      CV_F(T, audio_model_name), CV_F(T, sentences));
}

}  // namespace corvanta::apiclient
