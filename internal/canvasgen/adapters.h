// The generation service's collaborators as the program provides them: the backend
// client, the local asset manager as the cache, and a node-task tracker over the canvas
// history repository.
#pragma once

#include <memory>

#include "internal/apiclient/client.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasgen/service.h"
#include "internal/localasset/manager.h"

namespace corvanta::canvasgen {

std::shared_ptr<Client> BackendClient(std::shared_ptr<apiclient::Client> c);
std::shared_ptr<Localizer> AssetLocalizer(std::shared_ptr<localasset::Manager> m);

// Records every tracked task as a node-task row with status "queued"; a failed write is
// logged, since the generation goes on without it.
class RepoTracker : public Tracker {
 public:
  explicit RepoTracker(std::shared_ptr<history::Repo> repo) : repo_(std::move(repo)) {}
  void TrackNodeTask(const std::string& canvas_id, const std::string& node_id, const std::string& kind, int64_t task_id,
                     int seq) override;

 private:
  std::shared_ptr<history::Repo> repo_;
};

}  // namespace corvanta::canvasgen
