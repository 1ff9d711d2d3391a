// Whole flows through the client against devcloud's endpoint families: accounts with the
// slider captcha, materials and clip tasks with post-production, generation with real media,
// voices, catalogues, membership and orders.
#include <fstream>

#include "base/base64.h"
#include "base/testing/testing.h"
#include "internal/apiclient/testing.h"

namespace corvanta::apiclient {
namespace {

using ApiClient = testing::CloudTest;
using testing::kDemoPassword;
using testing::kDemoPhone;

// Greyscale pixels of devcloud's captcha pictures (zlib with stored blocks, filter 0 rows).
struct Gray {
  // Width and height stay 0 until an IHDR chunk is read.
  int w = 0, h = 0;
  // Row by row without gaps, so pixel (x, y) is at y * w + x; the filter bytes of the raw data are
  // already gone.
  std::vector<uint8_t> px;
};

// Reads a PNG in two passes without a zlib library: first it walks the chunks for the size and the
// joined IDAT bytes, then it unwraps the stored blocks. It relies on uncompressed 8-bit grey
// pictures with no row filtering; a compressed or filtered picture would need a real decoder.
// Checksums are skipped, not verified.
Gray decode_png(const std::string& png) {
  Gray g;
  std::string idat;
  // The first 8 bytes are the PNG signature; the chunks start right after it.
  size_t p = 8;
  auto be32 = [&](size_t at) {
    // PNG numbers are big-endian. The cast to uint8_t comes first because a negative char would
    // otherwise smear its sign over the higher bytes.
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint8_t(png[at + 3]);
  };
  while (p + 8 <= png.size()) {
    uint32_t len = be32(p);
    std::string type = png.substr(p + 4, 4);
    if (type == "IHDR") g.w = static_cast<int>(be32(p + 8)), g.h = static_cast<int>(be32(p + 12));
    // One zlib stream may be split over several IDAT chunks, so the parts are joined before any of
    // it is read.
    if (type == "IDAT") idat += png.substr(p + 8, len);
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC. An IHDR with 13 data bytes
    // therefore moves p by 25.
    p += 12 + len;
  }
  std::string raw;
  size_t q = 2;  // zlib header
  for (;;) {
    // Bit 0 of a stored block's first byte marks the last block of the stream.
    bool last = idat[q] & 1;
    // The block length is little-endian, unlike the PNG fields above. Its two bytes are followed
    // by their complement, so the data starts 5 bytes into the block: bytes 0x10 0x27 give 10000
    // bytes of data.
    size_t n = uint8_t(idat[q + 1]) | (size_t(uint8_t(idat[q + 2])) << 8);
    raw += idat.substr(q + 5, n);
    q += 5 + n;
    if (last) break;
  }
  // A raw row is one filter byte plus w pixels, hence the stride of w + 1 and the extra 1. With w
  // = 3, row 1 starts at 4 and its first pixel is at 5.
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) g.px.push_back(static_cast<uint8_t>(raw[static_cast<size_t>(y) * (g.w + 1) + 1 + x]));
  return g;
}

// Where the tile belongs: the hole's top border, a run of tile-width light pixels on tile_y.
int solve(const CaptchaData& c) {
  Gray bg = decode_png(base64_decode(c.image_base64).value());
  // Counts the unbroken light pixels that end at the current x.
  int run = 0;
  for (int x = 0; x < bg.w; ++x) {
    // The match is on the exact grey value 240; a pixel of another shade sets the run back to 0.
    run = bg.px[static_cast<size_t>(c.tile_y) * bg.w + x] == 240 ? run + 1 : 0;
    // x is the last pixel of the run, so the start is x - run + 1. With a tile width of 50 and a
    // run that ends at x = 129, the result is 80.
    if (run == c.tile_width) return x - run + 1;
  }
  // No run was long enough; callers must not take this for a position.
  return -1;
}

TEST_F(ApiClient, RegistrationWithSliderCaptchaAndPasswords) {
  auto c = new_client();
  auto wrong = c->GetCaptcha();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->tile_width, 50);
  // 30 pixels off the solved position is far enough to be refused. A fresh captcha is fetched
  // afterwards for the successful try.
  auto miss = c->CheckCaptcha(wrong->captcha_key, solve(*wrong) + 30, wrong->tile_y);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "验证失败，请重试");

  auto cap = c->GetCaptcha();
  ASSERT_TRUE(cap);
  int x = solve(*cap);
  ASSERT_GE(x, 0);
  // The check allows some slack: 2 pixels beside the solved position still passes.
  auto pass = c->CheckCaptcha(cap->captcha_key, x + 2, cap->tile_y);
  ASSERT_TRUE(pass) << pass.error().message();
  // The process id varies the number between runs while keeping it at 11 digits: pid 12345 gives
  // 12345 % 9000 + 1000 = 4345, so 13700004345. Ids that differ by a multiple of 9000 give the
  // same number.
  const std::string phone = "1370000" + std::to_string(1000 + ::getpid() % 9000);
  ASSERT_TRUE(c->SendCode(phone, "register", cap->captcha_key, *pass));
  // A captcha pass works once. The same key and pass that just sent a code are refused the second
  // time.
  EXPECT_EQ(c->SendCode(phone, "register", cap->captcha_key, *pass).error().message(), "请先完成安全验证");
  auto reg = c->Register(phone, "123456", "first-pass", "");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->user_info.phone, phone);
  // Registering also logs the client in, which is why the password can be changed next without a
  // Login call.
  EXPECT_TRUE(c->CredentialValid());
  ASSERT_TRUE(c->ChangePassword("first-pass", "second-pass"));
  // A refused change leaves the password alone; second-pass is still the one that logs in below.
  EXPECT_EQ(c->ChangePassword("nope", "x-pass-1").error().message(), "原密码错误");
  ASSERT_TRUE(c->Logout());

  // Three wrong passwords ask for the captcha; precheck says so too.
  for (int i = 1; i <= 3; ++i) {
    auto r = c->Login(phone, "wrong", "", "");
    ASSERT_FALSE(r);
    // The first two failures are plain errors and the third already carries CaptchaRequiredError,
    // so the comparison expects it exactly when i is 3.
    EXPECT_EQ(r.error().as<CaptchaRequiredError>() != nullptr, i == 3) << i;
  }
  auto pre = c->LoginPrecheck(phone);
  ASSERT_TRUE(pre);
  EXPECT_TRUE(pre->need_captcha);
  EXPECT_EQ(pre->fail_count, 3);
  // The right password does not help once the failure count has reached 3: without a captcha pass
  // the login is still refused.
  auto blocked = c->Login(phone, "second-pass", "", "");
  ASSERT_FALSE(blocked);
  ASSERT_NE(blocked.error().as<CaptchaRequiredError>(), nullptr);
  auto cap2 = c->GetCaptcha().value();
  auto pass2 = c->CheckCaptcha(cap2.captcha_key, solve(cap2), cap2.tile_y).value();
  // Login takes the pass before the captcha key, while SendCode takes the key before the pass.
  // Swapping two strings would still compile.
  auto in = c->Login(phone, "second-pass", pass2, cap2.captcha_key);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(c->GetUserInfo().value().phone, phone);
}

TEST_F(ApiClient, MaterialsClipTasksAndPostProduction) {
  auto c = logged_in();
  // The process id keeps the class name apart from those of other runs.
  auto cls = c->CreateMaterialClass("测试分类 " + std::to_string(::getpid()));
  ASSERT_TRUE(cls) << cls.error().message();
  MaterialCreateItem item;
  item.title = "海边日落";
  item.class_id = cls->id;
  item.type = 1;
  item.tags = {"风景"};
  item.path = "/videos/sunset.mp4";
  item.source_path = "/home/u/sunset.mp4";
  item.duration = 95;
  item.parse_now = true;
  auto made = c->CreateMaterials({item});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->size(), 1u);
  int64_t mid = (*made)[0].id;
  EXPECT_EQ((*made)[0].class_, cls->name);
  // Materials are looked up by source_path, not by path. The unknown second file is left out of
  // the answer rather than reported as an error.
  auto existed = c->CheckMaterials({"/home/u/sunset.mp4", "/elsewhere.mp4"});
  ASSERT_EQ(existed->size(), 1u);
  EXPECT_EQ((*existed)[0].id, mid);

  MaterialCdnFiles files{{{1, "p1.mp4", "oss://m/p1.mp4", 0, 180}}, {{1, "a.mp3", "oss://m/a.mp3", 0, 0}}};
  EXPECT_EQ(c->SubmitMaterialParse(mid, &files).value(), "已提交解析");
  // The analysis runs in the background and ends parsed.
  std::optional<MaterialDetail> detail;
  // Polls for up to 10 seconds. The lambda keeps the latest successful read in detail, so the
  // checks below can use it after the wait ends.
  EXPECT_TRUE(testkit::eventually(
      [&] {
        auto d = c->GetMaterial(mid);
        if (d) detail = *d;
        return d && d->parse_status == 2;
      },
      std::chrono::seconds(10)));
  // Guards the dereferences below for the case that not one read succeeded during the wait.
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->summary.empty());
  auto audio = c->GetMaterialAudio(mid);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->audio.empty());
  MaterialQuery q;
  // Limiting the list to the class made above is what allows the exact counts of 1.
  q.ClassID = cls->id;
  q.ParseStatus = 2;
  auto listed = c->ListMaterials(&q);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->list.size(), 1u);
  EXPECT_EQ(listed->stats.parsed, 1);

  ClipTaskSubmit sub{"commentary", "single", "confirm", {mid}, {}, {{"voice", json::Value(3)}}, 60};
  auto submitted = c->SubmitClipTasks({sub});
  ASSERT_TRUE(submitted) << submitted.error().message();
  int64_t tid = submitted->tasks.at(0).id;
  ClipTaskQuery tq;
  tq.Statuses = {"GENOK"};
  tq.ScriptReady = true;
  auto tasks = c->ListClipTasks(&tq);
  ASSERT_TRUE(tasks);
  // Searches for the new id instead of counting, since the list is not limited to this test's
  // material.
  EXPECT_TRUE(std::any_of(tasks->list.begin(), tasks->list.end(), [&](const ClipTask& t) { return t.id == tid; }));
  auto run = c->GetClipRunData(tid);
  ASSERT_TRUE(run);
  // The script refers to the material by its path, not by its source_path.
  EXPECT_EQ(run->script.materials.at(0).path, "/videos/sunset.mp4");
  EXPECT_FALSE(run->script.segments.empty());
  // The project is handed over as raw JSON text, and the read below expects the very same text and
  // version back.
  ASSERT_TRUE(c->SaveClipProject(tid, 2, json::Raw{R"({"tracks":[]})"}, false));
  auto project = c->GetClipProject(tid);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->version, 2);
  EXPECT_EQ(project->project.text, R"({"tracks":[]})");
  // The output path reported here must come before StartClipPost, whose job then names it as
  // base_path.
  ASSERT_TRUE(c->ReportClipProgress(tid, "SUCCESS", "成片导出完成", 100, "/out/a.mp4", 58));
  ASSERT_TRUE(c->RenameClipTask(tid, "新标题"));
  auto job = c->StartClipPost(tid);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "PENDING");
  EXPECT_EQ(job->base_path, "/out/a.mp4");
  Object results{{"subtitle", json::Value("ok")}};
  // Reporting SUCCESS on the job is what makes the task's post record ready under the same job id.
  ASSERT_TRUE(c->ReportClipPostProgress(job->id, "SUCCESS", "后期包装完成", 100, "finalize", "/out/a_post.mp4", 58, {},
                                        results));
  auto task = c->GetClipTask(tid);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->title, "新标题");
  ASSERT_TRUE(task->post);
  EXPECT_TRUE(task->post->ready);
  EXPECT_EQ(task->post->job_id, job->id);
  EXPECT_EQ(c->ListClipPosts(tid).value().size(), 1u);

  // Clearing the class's materials also removes the clip tasks built on them. The answer lists
  // both kinds of ids, and the task can no longer be read.
  auto cleared = c->ClearMaterials(cls->id, std::nullopt, true);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->material_ids, std::vector<int64_t>{mid});
  EXPECT_EQ(cleared->task_ids, std::vector<int64_t>{tid});
  EXPECT_EQ(c->GetClipTask(tid).error().message(), "任务不存在");
  ASSERT_TRUE(c->DeleteMaterialClass(cls->id));
}

// A failed request and a status other than 200 both come back as an empty string, so a caller
// can't tell them apart.
std::string fetch(const std::string& url) {
  auto r = http::Client().Get(Context(), url);
  return r && r->status == 200 ? r->body : std::string();
}

TEST_F(ApiClient, GenerationMakesRealMedia) {
  auto c = logged_in();
  // The fields are filled by position: model 101, the prompt, no negative prompt, ratio 16:9, no
  // quality, count 2. The count is why two result URLs are expected.
  auto img = c->GenerateImage(ImageGenerateRequest{101, "雪山", "", "16:9", "", 2, {}, {}});
  ASSERT_TRUE(img) << img.error().message();
  auto itask = c->GetImageTask(img->task_id);
  ASSERT_TRUE(itask);
  ASSERT_EQ(itask->status, kTaskCompleted) << itask->error_msg;
  ASSERT_EQ(itask->result_urls.size(), 2u);
  // A PNG starts with byte 0x89 and then the letters PNG, so the check begins at offset 1.
  EXPECT_EQ(fetch(itask->result_urls[0]).substr(1, 3), "PNG");

  auto vid = c->GenerateVideo(VideoGenerateRequest{201, "浪花", "", "9:16", "", 2, {}, {}, {}, "", false, 0});
  ASSERT_TRUE(vid);
  auto vtask = c->GetVideoTask(vid->task_id);
  ASSERT_TRUE(vtask);
  ASSERT_EQ(vtask->status, kTaskCompleted) << vtask->error_msg;
  // An MP4 file opens with a box whose first 4 bytes are its size; the type ftyp follows at offset
  // 4.
  EXPECT_EQ(fetch(vtask->result_url).substr(4, 4), "ftyp");

  auto tts = c->SynthesizeText(TTSSynthesizeRequest{1, 1, "欢迎使用", 0, 0, 0});
  ASSERT_TRUE(tts);
  auto ttask = c->GetTTSTask(tts->task_id);
  ASSERT_TRUE(ttask);
  ASSERT_EQ(ttask->status, kTaskCompleted) << ttask->error_msg;
  // RIFF is the container tag of a WAV file; the realtime speech below is MP3 instead.
  EXPECT_EQ(fetch(ttask->audio_url).substr(0, 4), "RIFF");
  // The last field, 77, is the biz_task_id that SettleTTS is given further down.
  auto rt = c->SynthesizeRealtime(TTSRealtimeRequest{1, 1, "实时合成", 0, 0, 0, 77});
  ASSERT_TRUE(rt);
  // Realtime speech comes as MP3, as the desktop names it: an ID3 tag or an MPEG audio frame.
  const std::string mp3 = base64_decode(rt->audio_base64).value();
  ASSERT_GE(mp3.size(), 4u);
  // An MPEG frame starts with 11 set bits: a full 0xFF and the top three bits of the next byte.
  // For example 0xFB & 0xE0 is 0xE0, which passes. The size check above keeps both indexes in
  // range.
  EXPECT_TRUE(mp3.starts_with("ID3") || (uint8_t(mp3[0]) == 0xFF && (uint8_t(mp3[1]) & 0xE0) == 0xE0))
      << mp3.substr(0, 4);
  ASSERT_TRUE(c->SettleTTS(77));

  // Recognition is fed the URL of the speech synthesized above, so that task has to be completed
  // first.
  auto asr = c->RecognizeAudio(ASRRecognizeRequest{501, ttask->audio_url, {"zh"}, 9, {}});
  ASSERT_TRUE(asr);
  auto atask = c->GetASRTask(asr->task_id);
  ASSERT_TRUE(atask);
  EXPECT_EQ(atask->status, kTaskCompleted);
  EXPECT_EQ(atask->recognition_sentences.size(), 3u);

  TaskQuery q;
  q.Statuses = {kTaskCompleted};
  // A page size of 1 makes the length exact however many images exist; the stats are checked with
  // a lower bound instead.
  q.Size = 1;
  auto list = c->ListImageTasks(&q);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->list.size(), 1u);
  ASSERT_TRUE(list->stats);
  EXPECT_GE(list->stats->completed, 1);
  // Zero for cursor and size sends neither parameter and leaves paging to the server.
  EXPECT_GE(c->ListTTSTasks(0, 0).value().list.size(), 1u);
  auto counts = c->GetAssetCounts();
  ASSERT_TRUE(counts);
  EXPECT_GE(counts->image, 1);
  EXPECT_EQ(counts->total, counts->image + counts->video + counts->asr + counts->audio);
  auto logs = c->GetBalanceLogs("consume", 1, 50);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(std::any_of(logs->list.begin(), logs->list.end(), [&](const BalanceLog& l) {
    // Spending is logged as a negative amount, with the task id as text. The two images above cost
    // 4 together.
    return l.task_id == std::to_string(img->task_id) && l.amount == -4;
  }));
}

TEST_F(ApiClient, VoicesModelsCataloguesAndOrders) {
  auto c = logged_in();
  EXPECT_EQ(c->ListVoiceCategories().value().size(), 3u);
  auto all = c->ListAllVoices(301);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 30u);
  auto v = c->GetVoice(3);
  ASSERT_TRUE(v);
  EXPECT_EQ(fetch(v->demo_url).substr(0, 4), "RIFF");
  // The sample is 64 letters 'a', not real audio; it just has to be valid base64 for this call.
  auto mine = c->CloneVoice(CloneVoiceRequest{"我的声音", "male", base64_encode(std::string(64, 'a')), "wav", 0});
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(c->GetMyVoice(mine->id).value().name, "我的声音");
  EXPECT_GE(c->ListMyVoices(0, 1, 50).value().total, 1);
  ASSERT_TRUE(c->DeleteMyVoice(mine->id));
  EXPECT_EQ(c->ListCloneModels().value().size(), 1u);

  auto llm = c->ListLLMModels();
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->at(0).formats, (std::vector<std::string>{"openai", "openai-responses", "anthropic", "gemini"}));
  EXPECT_EQ(c->ListScriptModels().value().size(), llm->size());
  EXPECT_EQ(c->ListImageModels().value().at(1).capabilities.max_gen_num, 4);
  EXPECT_EQ(c->ListTTSModels().value().size(), 1u);

  EXPECT_GE(c->ListHelpItems(1, 3).value().total, 6);
  EXPECT_EQ(c->GetClientVersion().value().version, "2.1.0");
  auto brand = c->Get("/system/brand-config/42");
  ASSERT_TRUE(brand);
  EXPECT_NE(brand->find("brand_name"), std::string::npos);
  EXPECT_EQ(c->ListSkillCategories().value().size(), 2u);
  auto skill = c->GetMarketSkill(2);
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->version, "1.0.0");
  EXPECT_TRUE(skill->sample_images.empty());
  // Installing returns the new install count, so the skill must be read before this call for the +
  // 1 to hold.
  EXPECT_EQ(c->InstallMarketSkill(2).value(), skill->installs + 1);
  EXPECT_TRUE(c->GetDashboardOverview("30d").value().trend.labels.size() == 30);

  // Membership bought through an order; paying is opening the payment link.
  auto before = c->GetBalance().value();
  // Orders have no typed call here, so the body is built by hand and the replies are parsed as
  // plain JSON.
  auto order = c->PostAuth(
      "/api/order/create",
      Body::of(json::Value::object({{"product_type", 1}, {"config", json::Value::object({{"price_id", 11}})}})));
  ASSERT_TRUE(order) << order.error().message();
  auto created = json::parse(*order).value();
  int64_t id = *created["id"].as_int();
  auto pay = c->PostAuth("/api/order/pay", Body::of(json::Value::object({{"order_id", id}, {"pay_type", 1}})));
  ASSERT_TRUE(pay);
  std::string url = json::parse(*pay).value().get_string("pay_url");
  // Fetching the link is the payment itself. The status, membership and balance checks below
  // depend on it having happened.
  EXPECT_FALSE(fetch(url).empty());
  auto status = json::parse(c->GetAuth("/api/order/" + std::to_string(id), nullptr).value()).value();
  EXPECT_EQ(*status["status"].as_int(), 2);
  auto info = json::parse(c->GetAuth("/api/membership/info", nullptr).value()).value();
  EXPECT_TRUE(info["is_active"].as_bool());
  EXPECT_EQ(info.get_string("tier"), "pro");
  // Compared with the balance taken before the order, because the account may already hold credit;
  // the purchase adds 300.
  EXPECT_EQ(c->GetBalance().value().available, before.available + 300);
  Query lq{{"product_type", {"0"}}, {"page", {"1"}}, {"size", {"10"}}};
  auto orders = json::parse(c->GetAuth("/api/order/list", &lq).value()).value();
  EXPECT_GE(orders["list"].as_array().size(), 1u);
}

}  // namespace
}  // namespace corvanta::apiclient
