#include "main/wiring.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"
#include "internal/brand/brand.h"
#include "internal/clip/road.h"
#include "internal/config/config.h"
#include "internal/eventsub/eventsub.h"
#include "internal/wsclient/manager.h"

namespace corvanta::wiring {

namespace {

// Post-production seen as the task service's post canceller.
class postCancelerOf : public services::cliptask::postCanceler {
 public:
  explicit postCancelerOf(std::shared_ptr<post::Service> svc) : svc_(std::move(svc)) {}
  bool Busy(int64_t taskID) override { return svc_ && svc_->Busy(taskID); }
  Result<void> CancelByTask(int64_t taskID) override { return svc_ ? svc_->CancelByTask(taskID) : Result<void>(); }

 private:
  std::shared_ptr<post::Service> svc_;
};

}  // namespace

Services build() {
  Services s;
  // The shared backend client's collaborators join it when it is first built: the brand
  // loader, and the websocket manager, which from then on follows every credential change
  // (and connects a remembered login).
  apiclient::SharedHooks hooks;
  hooks.brand_load = [](const std::shared_ptr<apiclient::Client>& c) { brand::Init(c); };
  hooks.websocket_init = [](const std::string& base,
                            const std::function<void(apiclient::CredentialChangedHandler)>& reg) {
    wsclient::Init(base, reg);
  };
  apiclient::SetSharedHooks(std::move(hooks));
  // The shared backend client, first: nearly every service below talks to the backend through it.
  s.client = apiclient::SharedClient();
  // The clip service with its job queue (concurrency read from the configuration at every
  // submission), before the services that call it.
  s.clip = clip::Service::New(s.client);
  // Post-production: the clip service's post scheduler (a clip job's package step asks it
  // for the task's post job); its queue counts for the settings' clearing guard and the
  // task service's cancels, and it closes post jobs a previous run left behind.
  s.post = post::Service::New(post::ClientAPI(s.client));
  s.clip->SetPostScheduler(s.post);
  // The plain membership and order services over the client, which their bound services wrap.
  s.membershipCore = std::make_shared<membership::Service>(s.client);
  s.orderCore = std::make_shared<order::Service>(s.client);
  // The material service: the clip service stops the local jobs of clip tasks deleted with
  // their materials.
  s.material = services::material::NewService(services::material::CancellerOf(s.clip));
  // The shell's desktop-notification service: the backend event dispatch that connect() sets
  // up sends its notices through it.
  s.notifications = std::make_shared<shell::NotificationService>();
  // The bound services, built in the order bound_services() registers them.
  s.greet = std::make_shared<services::greet::GreetService>();
  s.appVersion = std::make_shared<services::appversion::Service>(s.client);
  s.auth = std::make_shared<services::auth::Service>(s.client);
  s.model = std::make_shared<services::model::Service>(s.client);
  s.image = std::make_shared<services::image::Service>(s.client);
  s.imageEditor = std::make_shared<services::imageeditor::Service>();
  s.video = std::make_shared<services::video::Service>(s.client);
  s.asr = std::make_shared<services::asr::Service>(s.client);
  s.tts = std::make_shared<services::tts::Service>(s.client);
  s.voice = std::make_shared<services::voice::Service>(s.client);
  s.localAsset = std::make_shared<services::localasset::Service>();
  s.asset = std::make_shared<services::asset::Service>(s.client);
  s.fileUpload = services::fileupload::NewService();
  // The canvas assistant builds its runtime on the first call of any of its methods.
  s.canvasAgent = std::make_shared<services::canvasagent::Service>();
  // Goals and cancels go to the clip service; a goal's cancel stops the task's post job too.
  // The task service's voice preview is the clip road's one-off synthesis through the TTS cache.
  auto preview = [client = s.client](const std::string& text, int64_t voiceID, int64_t voiceType,
                                     double speed) -> Result<services::cliptask::VoiceFile> {
    auto v = clip::SynthesizeVoice(Context(), client.get(), text, voiceID, static_cast<int>(voiceType), speed);
    if (!v) return fail(v.error());
    return services::cliptask::VoiceFile{v->Path, v->Duration};
  };
  s.clipTask = services::cliptask::NewService(s.client, services::cliptask::RunnerOf(s.clip),
                                              std::make_shared<postCancelerOf>(s.post), preview);
  s.postTemplate = services::posttemplate::NewService(s.client);
  s.balance = std::make_shared<services::balance::Service>(s.client);
  s.dashboard = std::make_shared<services::dashboard::Service>(s.client);
  s.help = std::make_shared<services::help::Service>(s.client);
  s.skillMgr = std::make_shared<services::skillmgr::Service>();
  s.skillMarket = services::skillmarket::NewService(s.client);
  // Re-applies the saved GPU choice, so the configuration is loaded by now. The clip
  // service's jobs, post-production's jobs and the material service's waiting and running
  // parses keep clearing away.
  s.settings =
      services::settings::NewService(services::settings::JobCheckerOf(s.clip), services::settings::JobCheckerOf(s.post),
                                     services::settings::ParseCheckerOf(s.material));
  s.font = std::make_shared<services::font::Service>();
  s.membership = std::make_shared<services::membership::MembershipService>(s.membershipCore);
  s.order = std::make_shared<services::order::OrderService>(s.orderCore);
  s.ws = std::make_shared<services::ws::Service>();
  return s;
}

namespace {

shell::BoundService named(std::string ui_name, shell::BoundService svc) {
  svc.ui_name = std::move(ui_name);
  return svc;
}

// The clip service seen as the event dispatch's clip runner.
class clipRunnerOf : public eventsub::clipRunner {
 public:
  explicit clipRunnerOf(std::shared_ptr<clip::Service> svc) : svc_(std::move(svc)) {}
  void Submit(const clip::Job& job) override { svc_->Submit(job); }

 private:
  std::shared_ptr<clip::Service> svc_;
};

}  // namespace

std::vector<shell::BoundService> bound_services(const Services& s) {
  std::vector<shell::BoundService> rows;
  rows.push_back(named("Greet", services::greet::bind(s.greet)));
  rows.push_back(named("AppVersion", services::appversion::bind(s.appVersion)));
  rows.push_back(named("Auth", services::auth::bind(s.auth)));
  rows.push_back(named("Model", services::model::bind(s.model)));
  rows.push_back(named("Image", services::image::bind(s.image)));
  rows.push_back(named("ImageEditor", services::imageeditor::bind(s.imageEditor)));
  rows.push_back(named("Video", services::video::bind(s.video)));
  rows.push_back(named("ASR", services::asr::bind(s.asr)));
  rows.push_back(named("TTS", services::tts::bind(s.tts)));
  rows.push_back(named("Voice", services::voice::bind(s.voice)));
  rows.push_back(named("LocalAsset", services::localasset::bind(s.localAsset)));
  rows.push_back(named("Material", services::material::bind(s.material)));
  rows.push_back(named("Asset", services::asset::bind(s.asset)));
  rows.push_back(named("FileUpload", services::fileupload::bind(s.fileUpload)));
  rows.push_back(named("CanvasAgent", services::canvasagent::bind(s.canvasAgent)));
  rows.push_back(named("ClipTask", services::cliptask::bind(s.clipTask)));
  rows.push_back(named("PostTemplate", services::posttemplate::bind(s.postTemplate)));
  rows.push_back(named("SkillMgr", services::skillmgr::bind(s.skillMgr)));
  rows.push_back(named("SkillMarket", services::skillmarket::bind(s.skillMarket)));
  rows.push_back(named("Balance", services::balance::bind(s.balance)));
  rows.push_back(named("Dashboard", services::dashboard::bind(s.dashboard)));
  rows.push_back(named("Help", services::help::bind(s.help)));
  rows.push_back(named("Settings", services::settings::bind(s.settings)));
  rows.push_back(named("Font", services::font::bind(s.font)));
  rows.push_back(named("Ws", services::ws::bind(s.ws)));
  // Registered for the shell's own use: offered to no page.
  rows.push_back(shell::bind_notifications(s.notifications));
  rows.push_back(named("Membership", services::membership::bind(s.membership)));
  rows.push_back(named("Order", services::order::bind(s.order)));
  return rows;
}

Result<void> bind_all(shell::Application& app, const Services& s) {
  for (auto& svc : bound_services(s))
    if (auto r = app.bind(std::move(svc)); !r) return r;
  return {};
}

namespace {

// The draft service over the configured draft library and the backend's task projects.
std::shared_ptr<draft::Service> draftService(std::shared_ptr<apiclient::Client> client) {
  draft::Config cfg;
  cfg.RootFunc = [] { return config::Get()->DraftRootDir(); };
  cfg.LoadProject = draft::ProjectLoader(std::move(client));
  cfg.Notifier = [](const draft::Event& e) { eventsub::NotifyDraft(e.task_id, e.kind, e.path, e.msg); };
  return draft::Service::NewService(std::move(cfg));
}

}  // namespace

void connect(shell::Application& app, Services& s) {
  // A rejected login reaches the UI as "auth:unauthorized".
  apiclient::SetEventEmitter([&app](const std::string& name) { app.emit(name); });
  // The backend's own listener of websocket events; "clip.run" and "clip.export" become jobs
  // of the clip service.
  eventsub::Attach(&app);
  if (s.clip) eventsub::SetClipRunner(std::make_shared<clipRunnerOf>(s.clip));
  eventsub::SetNotifier(eventsub::ShellNotices(s.notifications));
  eventsub::SetTaskTitleResolver([client = s.client](int64_t taskID) -> std::string {
    if (!client) return {};
    auto ctx = with_timeout(Context::background(), std::chrono::seconds(3));
    auto task = client->GetClipTaskContext(ctx.ctx, taskID);
    ctx.cancel();
    return task ? task->title : std::string();
  });
  // The draft service: the clip service's draft runner, reporting through "clip:draft".
  s.draft = draftService(s.client);
  s.draft->Recover();
  if (s.clip) s.clip->SetDraftRunner(s.draft);
  eventsub::SetDraftEmitter([&app](const std::string& name, const json::Value& payload) { app.emit(name, payload); });
  // Start-up recovery of the clip service, before the window opens, and post-production.
  if (s.clip) s.clip->Start();
  if (s.post) s.post->Start();
}

void stop(Services& s) {
  if (s.clip && !s.clip->Shutdown(std::chrono::seconds(10))) log::warn("[剪辑] 退出时仍有剪辑作业未结束");
  if (s.post && !s.post->Shutdown(std::chrono::seconds(10))) log::warn("[后期] 退出时仍有后期作业未结束");
}

}  // namespace corvanta::wiring
