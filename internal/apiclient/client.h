// The one way to the API server: JSON requests with the bearer token, the response envelope
// {code, msg, data}, the handling of a rejected login, the credential-changed notifications
// that drive the websocket channel, and every endpoint the desktop calls. The client never
// retries and writes no log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "internal/apiclient/account.h"
#include "internal/apiclient/clip.h"
#include "internal/apiclient/extras.h"
#include "internal/apiclient/generation.h"
#include "internal/apiclient/material.h"
#include "internal/apiclient/models.h"
#include "internal/apiclient/post.h"
#include "internal/apiclient/upload.h"
#include "internal/apiclient/voice.h"
#include "internal/credential/credential.h"

namespace corvanta::http {
class Client;
}

namespace corvanta::apiclient {

// A failure envelope (code not 0). Its error text is Msg, or, when the server sent no
// message, a sentence naming the code.
struct APIError {
  int64_t Code = 0;
  std::string Msg;
  std::string Data;  // the envelope's data as raw JSON; empty when absent
};

// "登录已失效，请重新登录": an HTTP 401, or a checked call without a valid login. Returned
// unwrapped; callers test it by identity.
const Error& ErrUnauthorized();

// Query parameters (Go's url.Values): names in ascending order when encoded.
using Query = std::map<std::string, std::vector<std::string>>;

// Go's url.Values.Encode.
std::string encodeQuery(const Query& q);
// The path, then "?" and the encoded query when the query holds any parameter.
std::string withQuery(const std::string& path, const Query* q);

// A request body: absent, or a value encoded as compact JSON (an encoding failure is kept
// and reported when the request is made).
class Body {
 public:
  Body() = default;
  template <class T>
  static Body of(const T& v) {
    Body b;
    auto r = json::marshal(v);
    if (r)
      b.json_ = std::move(*r);
    else
      b.error_ = r.error();
    b.present_ = true;
    return b;
  }
  bool present() const { return present_; }
  const std::string& json() const { return json_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool present_ = false;
  std::string json_;
  std::optional<Error> error_;
};

// The envelope's data member as the answer's one parse left it: absent, or its value. The
// endpoints decode it straight into their records; it becomes text only for callers that
// ask for the raw data.
struct Data {
  bool present = false;
  json::Value value;

  bool empty() const { return !present; }
  // The member as Go's RawMessage holds it, compacted: document order, no HTML escaping;
  // empty when absent.
  std::string text() const;
};

// The envelope's data decoded into T: absent data (or JSON null) gives the zero record. The
// data's texts are moved into the record: what is left of `data` is unspecified.
template <class T>
Result<T> decode(Data& data) {
  T out{};
  if (data.empty()) return out;
  auto r = json::from_value(std::move(data.value), out);
  if (!r) return fail(errorf("解析数据失败: %w", r.error()));
  return out;
}

namespace detail {
// An answer's body read as the client reads every answer (past its HTTP status checks): the
// envelope's data, or the failure the envelope's code and msg make, or "解析响应失败(HTTP
// <status>)" for a body that is no envelope.
Result<Data> readAnswer(int status, const std::string& body);

// An answer past its HTTP status checks, not read yet.
struct Answer {
  int status = 0;
  std::string body;
};
}  // namespace detail

using CredentialChangedHandler = std::function<void(const std::string& token)>;

// One client serves every service: every method may be called from any thread. The
// credential reads return at once; SetCredential, ClearCredential and SaveUserInfo also write
// the credential store. Every request blocks on the network until answered, the 300 s
// time-out passes or its context ends (the Context forms). The unauthorized and
// credential-changed handlers each run on a thread of their own, never under a lock, so
// they may call the client.
class Client {
 public:
  // Builds the client over `baseURL` (joined with paths as plain text). The held credential
  // is whatever the store loads (expired or not); the agency identity is the process-wide
  // manager's.
  static std::shared_ptr<Client> New(std::string baseURL, std::shared_ptr<credential::Store> store);
  Client(std::string baseURL, std::shared_ptr<credential::Store> store);
  ~Client();

  const std::string& BaseURL() const { return baseURL; }

  // ---- credential
  void SetUnauthorizedHandler(std::function<void()> handler);
  void SetCredentialChangedHandler(CredentialChangedHandler handler);
  std::optional<credential::UserCredential> Credential() const;
  void SetCredential(std::optional<credential::UserCredential> c);
  void ClearCredential();
  bool HasCredential() const;
  bool CredentialValid() const;

  // ---- request operations (each returns the envelope's data as raw JSON)
  Result<std::string> Post(const std::string& path, const Body& body);
  Result<std::string> Get(const std::string& path);
  Result<std::string> PostAuth(const std::string& path, const Body& body);
  Result<std::string> GetAuth(const std::string& path, const Query* query);

  // ---- account
  Result<CaptchaData> GetCaptcha();
  Result<std::string> CheckCaptcha(const std::string& captcha_key, int64_t x, int64_t y);
  Result<void> SendCode(const std::string& phone, const std::string& scene, const std::string& captcha_key,
                        const std::string& pass_token);
  Result<CaptchaState> LoginPrecheck(const std::string& phone);
  Result<LoginResult> Login(const std::string& phone, const std::string& password, const std::string& pass_token,
                            const std::string& captcha_key);
  Result<LoginResult> Register(const std::string& phone, const std::string& code, const std::string& password,
                               const std::string& invite_code);
  Result<void> ResetPassword(const std::string& phone, const std::string& code, const std::string& password);
  Result<void> Logout();
  Result<void> ChangePassword(const std::string& old_password, const std::string& new_password);
  Result<UserProfile> UpdateProfile(const std::string& nickname, const std::string& avatar);
  Result<UserProfile> GetUserInfo();
  // Rewrites the held credential's user fields when the profile names a user (an id other
  // than 0) and differs.
  void SaveUserInfo(const UserProfile& p);

  // ---- uploads
  Result<UploadToken> RequestUploadToken(const std::string& file_name, int64_t file_size);
  Result<OSSUploadPolicy> RequestOSSUploadPolicy(const std::string& kind);

  // ---- clip tasks
  Result<ClipTaskSubmitResult> SubmitClipTasks(const std::vector<ClipTaskSubmit>& tasks);
  Result<ClipTaskList> ListClipTasks(const ClipTaskQuery* q);
  Result<ClipTaskList> ListClipTasksContext(const Context& ctx, const ClipTaskQuery* q);
  Result<ClipTaskDetail> GetClipTask(int64_t id);
  Result<ClipTaskDetail> GetClipTaskContext(const Context& ctx, int64_t id);
  Result<void> RegenerateClipTask(int64_t id);
  Result<void> CancelGenerate(int64_t id);
  Result<void> StartClipTask(int64_t id);
  Result<ClipRunData> GetClipRunData(int64_t id);
  Result<void> SaveClipProject(int64_t id, int64_t version, const json::Raw& project, bool continue_export);
  Result<void> SaveClipProjectWithPost(int64_t id, int64_t version, const json::Raw& project, const Object* post,
                                       bool continue_export);
  Result<void> SaveClipScript(int64_t id, const json::Raw& script);
  Result<ClipProject> GetClipProject(int64_t id);
  Result<void> StartClipExport(int64_t id);
  Result<void> ReportClipProgress(int64_t id, const std::string& status, const std::string& msg, int64_t progress,
                                  const std::string& path, int64_t duration);
  Result<void> ReportClipProgressContext(const Context& ctx, int64_t id, const std::string& status,
                                         const std::string& msg, int64_t progress, const std::string& path,
                                         int64_t duration);
  Result<void> UpdateClipTask(int64_t id, const std::string& clip_type, const std::string& plan,
                              const std::string& exec_mode, const std::vector<int64_t>& material_ids,
                              const std::vector<std::string>& prev_task_ids, const Object& config,
                              int64_t estimated_seconds);
  Result<void> RenameClipTask(int64_t id, const std::string& title);
  Result<ClipTaskDeleteResult> DeleteClipTask(int64_t id);
  Result<ClipTaskClearResult> ClearClipTasks(const std::string& clip_type, const std::vector<std::string>& statuses);

  // ---- materials
  Result<std::vector<MaterialExisted>> CheckMaterials(const std::vector<std::string>& paths);
  Result<MaterialList> ListMaterials(const MaterialQuery* q);
  Result<std::vector<Material>> GetMaterials(const std::vector<int64_t>& ids);
  Result<MaterialDetail> GetMaterial(int64_t id);
  Result<MaterialAudioResult> GetMaterialAudio(int64_t id);
  Result<MaterialAudioResult> GetMaterialAudioContext(const Context& ctx, int64_t id);
  Result<std::vector<Material>> CreateMaterials(const std::vector<MaterialCreateItem>& items);
  Result<void> RenameMaterial(int64_t id, const std::string& title);
  Result<MaterialClearResult> ClearMaterials(int64_t class_id, std::optional<int64_t> parse_status, bool clear_tasks);
  Result<MaterialDeleteResult> DeleteMaterial(int64_t id);
  Result<std::string> SubmitMaterialParse(int64_t id, const MaterialCdnFiles* files);
  Result<std::vector<MaterialClass>> ListMaterialClasses();
  Result<MaterialClass> CreateMaterialClass(const std::string& name);
  Result<void> RenameMaterialClass(int64_t id, const std::string& name);
  Result<void> DeleteMaterialClass(int64_t id);

  // ---- post-production
  Result<ClipPostJob> StartClipPost(int64_t task_id);
  Result<ClipPostJob> StartClipPostContext(const Context& ctx, int64_t task_id);
  Result<void> ReportClipPostProgress(int64_t job_id, const std::string& status, const std::string& msg,
                                      int64_t progress, const std::string& stage, const std::string& output_path,
                                      int64_t output_duration, const Object& artifacts, const Object& module_results);
  Result<void> ReportClipPostProgressContext(const Context& ctx, int64_t job_id, const std::string& status,
                                             const std::string& msg, int64_t progress, const std::string& stage,
                                             const std::string& output_path, int64_t output_duration,
                                             const Object& artifacts, const Object& module_results);
  Result<void> CancelClipPost(int64_t job_id);
  Result<void> CancelClipPostContext(const Context& ctx, int64_t job_id);
  Result<void> SaveClipPostConfig(int64_t task_id, const Object* post);
  Result<std::vector<ClipPostJob>> ListClipPosts(int64_t task_id);

  // ---- generation
  Result<ImageGenerateResult> GenerateImage(const ImageGenerateRequest& req);
  Result<ImageTask> GetImageTask(int64_t id);
  Result<ImageTaskList> ListImageTasks(const TaskQuery* q);
  Result<VideoGenerateResult> GenerateVideo(const VideoGenerateRequest& req);
  Result<VideoTask> GetVideoTask(int64_t id);
  Result<VideoTaskList> ListVideoTasks(const TaskQuery* q);
  Result<TTSSynthesizeResult> SynthesizeText(const TTSSynthesizeRequest& req);
  Result<TTSRealtimeResult> SynthesizeRealtime(const TTSRealtimeRequest& req);
  Result<void> SettleTTS(int64_t biz_task_id);
  Result<TTSTask> GetTTSTask(int64_t id);
  Result<TTSTaskListResult> ListTTSTasks(int64_t cursor, int64_t size);
  Result<ASRRecognizeResult> RecognizeAudio(const ASRRecognizeRequest& req);
  Result<ASRTask> GetASRTask(int64_t id);
  Result<ASRTaskListResult> ListASRTasks(int64_t cursor, int64_t size);
  // The task reads, ended early when `ctx` is (for pollers that must stop at shut-down).
  Result<ImageTask> GetImageTaskContext(const Context& ctx, int64_t id);
  Result<VideoTask> GetVideoTaskContext(const Context& ctx, int64_t id);
  Result<TTSTask> GetTTSTaskContext(const Context& ctx, int64_t id);
  Result<ASRTask> GetASRTaskContext(const Context& ctx, int64_t id);

  // ---- voices
  Result<std::vector<VoiceCategory>> ListVoiceCategories();
  Result<VoiceListResult> ListVoices(int64_t category_id, int64_t model_id, const std::string& gender,
                                     const std::string& keyword, int64_t page, int64_t size);
  Result<Voice> GetVoice(int64_t id);
  Result<std::vector<Voice>> ListAllVoices(int64_t model_id);
  Result<UserVoice> CloneVoice(const CloneVoiceRequest& req);
  Result<UserVoiceListResult> ListMyVoices(int64_t model_id, int64_t page, int64_t size);
  Result<UserVoice> GetMyVoice(int64_t id);
  Result<void> DeleteMyVoice(int64_t id);
  Result<std::vector<CloneModel>> ListCloneModels();
  Result<CloneMaterialListResult> ListCloneMaterials(const std::string& keyword, int64_t page, int64_t size);
  Result<CloneMaterialSegments> GetCloneMaterialSegments(int64_t material_id);

  // ---- models
  Result<std::vector<ImageModel>> ListImageModels();
  Result<std::vector<VideoModel>> ListVideoModels();
  Result<std::vector<LLMModel>> ListLLMModels();
  Result<std::vector<ASRModel>> ListASRModels();
  Result<std::vector<TTSModel>> ListTTSModels();
  Result<std::vector<LLMModel>> ListScriptModels();

  // ---- balance, dashboard, help, version, asset counts, skill market
  Result<BalanceSummary> GetBalance();
  Result<BalanceLogsResponse> GetBalanceLogs(const std::string& filter, int64_t page, int64_t size);
  Result<DashboardOverview> GetDashboardOverview(const std::string& range);
  Result<HelpList> ListHelpItems(int64_t page, int64_t size);
  Result<std::optional<HelpItemDetail>> GetHelpItem(int64_t id);
  Result<ClientVersionInfo> GetClientVersion();
  Result<AssetCounts> GetAssetCounts();
  Result<std::vector<SkillCategory>> ListSkillCategories();
  Result<MarketSkillList> ListMarketSkills(const MarketSkillQuery* q);
  Result<MarketSkillDetail> GetMarketSkill(int64_t id);
  Result<int64_t> InstallMarketSkill(int64_t id);

 private:
  // Unchecked and checked operations.
  Result<Data> post(const std::string& path, const Body& body);
  Result<Data> get(const std::string& path, const Query* query);
  Result<Data> postAuthCtx(const Context& ctx, const std::string& path, const Body& body);
  Result<Data> postAuth(const std::string& path, const Body& body);
  Result<Data> getAuthCtx(const Context& ctx, const std::string& path, const Query* query);
  Result<Data> getAuth(const std::string& path, const Query* query);
  Result<Data> doCtx(const Context& ctx, const std::string& method, const std::string& path, const Body& body);
  // The exchange of doCtx without the reading of the answer.
  Result<detail::Answer> exchangeCtx(const Context& ctx, const std::string& method, const std::string& path,
                                     const Body& body);
  // getAuth whose answer is left to the caller to read.
  Result<detail::Answer> getAuthAnswer(const std::string& path, const Query* query);
  Result<Data> do_(const std::string& method, const std::string& path, const Body& body);

  std::string token() const;
  Result<void> ensureCredential();
  void handleUnauthorized();
  void notifyCredentialChanged(const std::string& token);
  static bool needsCredential(const std::string& path);
  Body injectCredential(const std::string& path, const Body& body) const;
  // Holds the login of a login or registration answer; one without a token fails and
  // changes nothing.
  Result<LoginResult> applyLogin(LoginResult r);
  Result<std::vector<modelBrief>> listModelBriefs(const std::string& biz_type);
  Result<std::vector<LLMModel>> toLLMModels(const std::vector<modelBrief>& briefs);

  std::string baseURL;
  std::unique_ptr<http::Client> http_;
  // Guards cred, store, onUnauthorized and onCredentialChanged; channelCredential is fixed
  // when the client is made.
  mutable std::shared_mutex mu;
  std::optional<credential::UserCredential> cred;
  std::shared_ptr<credential::Store> store;
  std::optional<credential::Credential> channelCredential;
  std::function<void()> onUnauthorized;
  CredentialChangedHandler onCredentialChanged;
  // Keeps the store's writes in the order of the in-memory changes; taken before mu, never after.
  std::mutex storeMu;
};

// Texts of endpoint errors that callers may compare.
Error NewAPIError(int64_t code, std::string msg, std::string data);

}  // namespace corvanta::apiclient
