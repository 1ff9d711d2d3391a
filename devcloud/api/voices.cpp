// The voice catalogue (sample recordings spoken by espeak-ng on demand), the user's cloned
// voices (under review for a few seconds, then usable or failed), and the parsed materials
// offered as cloning samples.
#include <filesystem>

#include "base/gofmt.h"
#include "devcloud/api/common.h"
#include "devcloud/api/families.h"

namespace corvanta::devcloud {

namespace {

using namespace api;
namespace fs = std::filesystem;

constexpr int64_t kTTSModel = 301;

// Built once on first use and shared. The ids run 1, 2, 3 in list order, which catalogue() relies
// on when it looks up a category's name at index id - 1.
const std::vector<json::Value>& categories() {
  static const std::vector<json::Value> c = {
      json::Value::object({{"id", 1}, {"name", "通用"}, {"description", "适合大多数解说"}, {"sort", 1}}),
      json::Value::object({{"id", 2}, {"name", "新闻"}, {"description", "沉稳清晰"}, {"sort", 2}}),
      json::Value::object({{"id", 3}, {"name", "故事"}, {"description", "生动活泼"}, {"sort", 3}}),
  };
  return c;
}

// Thirty catalogue voices spread over the three categories.
const std::vector<json::Value>& catalogue() {
  // The lambda runs once, on the first call, and later calls return the same vector, so entries
  // must be copied before they are changed for a reply.
  static const std::vector<json::Value> v = [] {
    static const char* names[] = {"晓晨", "云舟", "若溪", "子墨", "星河", "清禾"};
    std::vector<json::Value> out;
    for (int64_t i = 1; i <= 30; ++i) {
      // Cycles through the categories: ids 1, 2, 3 give 1, 2, 3 and id 4 gives 1 again. The
      // divisor must match the size of categories(), or the index below could leave the list.
      int64_t cat = (i - 1) % 3 + 1;
      // Six names serve thirty voices, so the id is appended to tell them apart: id 7 takes
      // names[0] and becomes "晓晨 7". demo_url stays empty here because the host is known only once
      // a request arrives; see with_demo().
      out.push_back(json::Value::object({{"id", i},
                                         {"category_id", cat},
                                         {"category_name", str_of(categories()[cat - 1], "name")},
                                         {"model_id", kTTSModel},
                                         {"model_name", model_name(kTTSModel)},
                                         {"name", sprintf("%s %d", names[(i - 1) % 6], i)},
                                         {"voice", sprintf("cmn-%d", i)},
                                         {"gender", i % 2 ? "female" : "male"},
                                         {"demo_url", ""},
                                         {"tags", cat == 2 ? "新闻,沉稳" : "解说,自然"},
                                         {"description", "演示音色"},
                                         {"sort", i}}));
    }
    return out;
  }();
  return v;
}

json::Value with_demo(const hs::Request& req, json::Value v) {
  v.set("demo_url", base_url(req) + sprintf("/voice-demo/%d.wav", int_of(v, "id")));
  return v;
}

// Returns a copy of the entry, or nullopt for an id outside the catalogue's 1 to 30.
std::optional<json::Value> find_voice(int64_t id) {
  for (const auto& v : catalogue())
    if (int_of(v, "id") == id) return v;
  return std::nullopt;
}

// The list of clones loads its records by the same "uservoice:" prefix, so both must change
// together.
std::string clone_key(int64_t id) { return "uservoice:" + std::to_string(id); }

// A cloned voice is under review (0) for a few seconds after it was ordered, then usable (1)
// with a demo recording; a sample too small to hold speech fails (2) instead.
constexpr int64_t kReviewSeconds = 3;

// No timer drives the review: the first read at or after review_until settles the status and saves
// it. A clone ordered at second 100 still reads 0 at 102 and is settled by a read at 103. v refers
// into the local copy rec, so the changes to v are what save() stores.
json::Value current_voice(State& s, const hs::Request& req, json::Value rec) {
  json::Value& v = rec["voice"];
  if (int_of(v, "status") != 0 || now_seconds() < int_of(rec, "review_until")) return v;
  // Measures the decoded audio, not its Base64 text: 2047 bytes fail, 2048 pass.
  if (int_of(rec, "sample_bytes") < 2048) {
    v.set("status", 2);
    v.set("fail_reason", "参考音频有效语音过短，请更换音频后重试");
  } else {
    v.set("status", 1);
    // Borrows a catalogue recording. The remainder plus one stays within 1 to 30, so the demo
    // route knows the id: clone 30 gets voice 1 and clone 31 gets voice 2.
    v.set("demo_url", base_url(req) + sprintf("/voice-demo/%d.wav", 1 + int_of(v, "id") % 30));
  }
  save(s, clone_key(int_of(v, "id")), rec);
  return v;
}

// Parsed materials with recognised sentences.
std::vector<json::Value> sample_materials(State& s, int64_t uid) {
  std::vector<json::Value> out;
  // load_all() goes by prefix alone and returns other users' materials too, so the owner check in
  // this loop is what separates them.
  for (auto& rec : load_all(s, "material:"))
    if (int_of(rec, "user_id") == uid && int_of(rec["material"], "parse_status") == 2) out.push_back(rec);
  return out;
}

json::Value clone_material(const json::Value& rec) {
  // The record must hold a "material" member, because the pointer is dereferenced at once.
  const json::Value& m = *rec.find("material");
  return json::Value::object({{"id", int_of(m, "id")},
                              {"title", str_of(m, "title")},
                              {"duration", int_of(m, "duration")},
                              {"path", str_of(m, "path")},
                              {"audio_model_id", 501},
                              {"audio_model_name", model_name(501)}});
}

}  // namespace

void register_voices(Router& r, State& s) {
  r.get("/api/voice/categories", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    json::Value list = json::Value::array();
    for (const auto& c : categories()) list.push_back(c);
    return reply_ok(list);
  });

  r.get("/api/voices", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    // A filter that is absent, zero or negative lets everything through, and so does an empty
    // text. The filters that are set must all match: gender exactly, keyword as a part of the
    // name.
    int64_t cat = query_int(req, "category_id", 0), model = query_int(req, "model_id", 0);
    std::string gender = req.query("gender"), keyword = req.query("keyword");
    std::vector<json::Value> all;
    for (const auto& v : catalogue()) {
      if (cat > 0 && int_of(v, "category_id") != cat) continue;
      if (model > 0 && int_of(v, "model_id") != model) continue;
      if (!gender.empty() && str_of(v, "gender") != gender) continue;
      if (!keyword.empty() && str_of(v, "name").find(keyword) == std::string::npos) continue;
      all.push_back(with_demo(req, v));
    }
    // The corrected values are the ones echoed in the reply: page=0 is answered as page 1 and
    // size=500 as 200. total counts the matches before paging.
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1)),
            size = std::clamp<int64_t>(query_int(req, "size", 20), 1, 200);
    return reply_ok(json::Value::object({{"list", page_of(all, page, size)},
                                         {"total", static_cast<int64_t>(all.size())},
                                         {"page", page},
                                         {"size", size}}));
  });

  r.get("/voice-demo/*", [&s](hs::Request& req) {
    auto seg = segments(req.path, "/voice-demo/");
    std::string file = seg.empty() ? std::string() : seg[0];
    // "7.wav" gives id 7. Without a dot, find() returns npos and the whole name is tried as an id,
    // but the ".wav" check below then refuses it.
    auto id = parse_id(file.substr(0, file.find('.')));
    auto v = id ? find_voice(*id) : std::nullopt;
    if (!v || !file.ends_with(".wav")) return reply_error(404, "音色不存在", nullptr, 404);
    std::string path = files_dir(s) + "/voice-demo/" + file;
    // The recording is made on the first request and kept. After a change to the spoken text or
    // the pitch, files already made go on being served until they are removed.
    if (!fs::exists(path)) {
      std::error_code ec;
      fs::create_directories(fs::path(path).parent_path(), ec);
      // The pitch lies between 20 and 79 and differs for each of the thirty voices: id 1 gets 27,
      // id 9 gets 20 + 63 % 60 = 23.
      if (!run_tool({"espeak-ng", "-v", "cmn", "-p", std::to_string(20 + (*id * 7) % 60), "-w", path,
                     "你好，我是" + str_of(*v, "name") + "。"}))
        return reply_error(500, "试听生成失败", nullptr, 500);
    }
    return hs::serve_file(req, path, "audio/wav");
  });

  r.get("/api/voice/clones", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    int64_t model = query_int(req, "model_id", 0);
    std::vector<json::Value> all;
    // Reading the list also moves on reviews that are due, since each matching record passes
    // through current_voice(). A model of zero or less means no filter.
    for (auto& v : load_all(s, "uservoice:"))
      if (int_of(v, "user_id") == *uid && (model <= 0 || int_of(v["voice"], "model_id") == model))
        all.push_back(current_voice(s, req, v));
    // Must happen before paging; otherwise each page would be reversed by itself and the pages
    // would stay in the old order.
    std::reverse(all.begin(), all.end());
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1)),
            size = std::max<int64_t>(1, query_int(req, "size", 12));
    return reply_ok(json::Value::object({{"list", page_of(all, page, size)},
                                         {"total", static_cast<int64_t>(all.size())},
                                         {"page", page},
                                         {"size", size}}));
  });

  r.post("/api/voice/clone", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string name = str_of(b, "name"), gender = str_of(b, "gender"), sample = str_of(b, "audio_base64");
    if (name.empty()) return reply_error(1001, "请输入音色名称");
    if (gender != "male" && gender != "female") return reply_error(1001, "请选择音色性别");
    // This is the length of the Base64 text, a first rough check. Sixteen characters decode to at
    // most 12 bytes, so a sample that passes here can still fail the size test in current_voice().
    if (sample.size() < 16) return reply_error(1001, "样本音频过短");
    int64_t id = s.next_id("uservoice");
    int64_t model = int_of(b, "model_id", kTTSModel);
    std::string format = str_of(b, "format").empty() ? "wav" : str_of(b, "format");
    // A model id without a known name is accepted and shown under a general label.
    json::Value v = json::Value::object({{"id", id},
                                         {"name", name},
                                         {"gender", gender},
                                         {"model_id", model},
                                         {"model_name", model_name(model).empty() ? "克隆模型" : model_name(model)},
                                         {"status", 0},
                                         {"fail_reason", ""},
                                         {"demo_url", ""},
                                         {"created_at", now_text()}});
    // Decoded to check the text and to measure the audio. The record keeps the size, not the
    // sound.
    auto bytes = base64_decode(sample);
    if (!bytes) return reply_error(1001, "样本音频不是有效的 Base64");
    // Owner, sample size and review time sit beside "voice", not inside it, so replies that send
    // only the voice leave them out while current_voice() can still read them.
    save(s, clone_key(id),
         json::Value::object({{"user_id", *uid},
                              {"voice", v},
                              {"format", format},
                              {"sample_bytes", static_cast<int64_t>(bytes->size())},
                              {"review_until", now_seconds() + kReviewSeconds}}));
    // The reply always shows status 0, so the client has to read the clone again to learn the
    // outcome.
    return reply_ok(v);
  });

  r.get("/api/voice/clone/models", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    json::Value list = json::Value::array(
        {json::Value::object({{"id", kTTSModel}, {"name", model_name(kTTSModel)}, {"value", "cloud-voice-clone"}})});
    return reply_ok(json::Value::object({{"list", list}}));
  });

  r.get("/api/voice/clone/materials", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    std::string keyword = req.query("keyword");
    std::vector<json::Value> all;
    for (auto& rec : sample_materials(s, *uid))
      if (keyword.empty() || str_of(rec["material"], "title").find(keyword) != std::string::npos)
        all.push_back(clone_material(rec));
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1)),
            size = std::max<int64_t>(1, query_int(req, "size", 8));
    return reply_ok(json::Value::object({{"list", page_of(all, page, size)},
                                         {"total", static_cast<int64_t>(all.size())},
                                         {"page", page},
                                         {"size", size}}));
  });

  r.get("/api/voice/clone/material/*", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    auto seg = segments(req.path, "/api/voice/clone/material/");
    // Only "<id>/segments" fits, so "12/segments" gives 12. Any other shape is answered as an
    // unknown interface, not as a missing material.
    auto id = seg.size() == 2 && seg[1] == "segments" ? parse_id(seg[0]) : std::nullopt;
    if (!id) return not_found_reply("接口");
    auto rec = load(s, "material:" + std::to_string(*id));
    // Someone else's material gets the same answer as one that does not exist.
    if (!rec || int_of(*rec, "user_id") != *uid) return reply_error(1004, "素材不存在");
    json::Value out = clone_material(*rec);
    out.erase("id");
    out.set("material_id", *id);
    const json::Value* audio = rec->find("audio");
    // "audio" lies beside "material" in the record. If it is missing or not an array, the client
    // still gets an array, an empty one.
    out.set("sentences", audio && audio->is_array() ? *audio : json::Value::array());
    return reply_ok(out);
  });

  r.handle("*", "/api/voice/clone/*", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    auto seg = segments(req.path, "/api/voice/clone/");
    auto id = seg.empty() ? std::nullopt : parse_id(seg[0]);
    auto rec = id ? load(s, clone_key(*id)) : std::nullopt;
    // The owner check stands before both reading and deleting, so neither branch below needs its
    // own.
    if (!rec || int_of(*rec, "user_id") != *uid) return reply_error(1004, "音色不存在");
    if (seg.size() == 1 && req.method == "GET") return reply_ok(current_voice(s, req, *rec));
    if (seg.size() == 2 && seg[1] == "delete" && req.method == "POST") {
      s.erase(clone_key(*id));
      return reply_ok();
    }
    // Reached for an existing clone of this user when method and path fit neither case, for
    // example a GET on "<id>/delete".
    return method_not_allowed();
  });

  r.get("/api/voice/*", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    auto seg = segments(req.path, "/api/voice/");
    auto id = seg.size() == 1 ? parse_id(seg[0]) : std::nullopt;
    // Looks in the catalogue alone; cloned voices are read through "/api/voice/clone/<id>".
    auto v = id ? find_voice(*id) : std::nullopt;
    if (!v) return reply_error(1004, "音色不存在");
    return reply_ok(with_demo(req, *v));
  });
}

}  // namespace corvanta::devcloud
