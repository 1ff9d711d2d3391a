/*
 * Wraps the API client and the local asset manager in the interfaces the generation service works
 * with, and records tasks in the canvas history. The two wrappers add no logic: arguments go
 * straight through and results or errors come back as they are. The factory functions turn a null
 * collaborator into a null interface, which keeps null checks in the service meaningful.
 */
#include "internal/canvasgen/adapters.h"

#include "base/log.h"

namespace corvanta::canvasgen {

namespace {

// The orders map to methods of the same name, while the four task reads go to the Context variants
// so that the caller's cancellation reaches the request.
class backendClient : public Client {
 public:
  explicit backendClient(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  Result<apiclient::ImageGenerateResult> GenerateImage(const apiclient::ImageGenerateRequest& req) override {
    return c_->GenerateImage(req);
  }
  Result<apiclient::VideoGenerateResult> GenerateVideo(const apiclient::VideoGenerateRequest& req) override {
    return c_->GenerateVideo(req);
  }
  Result<apiclient::ASRTask> GetASRTask(const Context& ctx, int64_t id) override {
    return c_->GetASRTaskContext(ctx, id);
  }
  Result<apiclient::ImageTask> GetImageTask(const Context& ctx, int64_t id) override {
    return c_->GetImageTaskContext(ctx, id);
  }
  Result<apiclient::TTSTask> GetTTSTask(const Context& ctx, int64_t id) override {
    return c_->GetTTSTaskContext(ctx, id);
  }
  Result<apiclient::VideoTask> GetVideoTask(const Context& ctx, int64_t id) override {
    return c_->GetVideoTaskContext(ctx, id);
  }
  Result<apiclient::ASRRecognizeResult> RecognizeAudio(const apiclient::ASRRecognizeRequest& req) override {
    return c_->RecognizeAudio(req);
  }
  Result<apiclient::TTSSynthesizeResult> SynthesizeText(const apiclient::TTSSynthesizeRequest& req) override {
    return c_->SynthesizeText(req);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// Shares ownership of the manager, so the manager outlives any service that still holds this
// wrapper.
class assetLocalizer : public Localizer {
 public:
  explicit assetLocalizer(std::shared_ptr<localasset::Manager> m) : m_(std::move(m)) {}
  Result<localasset::Result> Fetch(const std::string& kind, int64_t task_id, int seq) override {
    return m_->Fetch(kind, task_id, seq);
  }
  Result<std::optional<localasset::Result>> Resolve(const std::string& kind, int64_t task_id, int seq) override {
    return m_->Resolve(kind, task_id, seq);
  }
  Result<std::vector<localasset::Result>> Sync(const std::string& kind,
                                               const std::vector<localasset::Ref>& refs) override {
    return m_->Sync(kind, refs);
  }

 private:
  std::shared_ptr<localasset::Manager> m_;
};

}  // namespace

std::shared_ptr<Client> BackendClient(std::shared_ptr<apiclient::Client> c) {
  // Without this a wrapper around null would pass the service's `!client_` check and the first
  // order would dereference a null pointer.
  if (!c) return nullptr;
  return std::make_shared<backendClient>(std::move(c));
}

std::shared_ptr<Localizer> AssetLocalizer(std::shared_ptr<localasset::Manager> m) {
  // Null stays null here as well, so the service can tell that it has no cache.
  if (!m) return nullptr;
  return std::make_shared<assetLocalizer>(std::move(m));
}

void RepoTracker::TrackNodeTask(const std::string& canvas_id, const std::string& node_id, const std::string& kind,
                                int64_t task_id, int seq) {
  // The method returns nothing, so a failed write shows up in the log alone. Submit calls this
  // after the node already holds its task number, and a missing row does not undo that.
  if (auto r = repo_->SaveNodeTask(canvas_id, node_id, task_id, seq, kind, "queued"); !r)
    log::record(log::Level::Warn, "登记节点任务失败",
                {{"canvas", canvas_id},
                 {"node", node_id},
                 {"kind", kind},
                 {"task_id", task_id},
                 {"error", r.error().message()}});
}

}  // namespace corvanta::canvasgen
