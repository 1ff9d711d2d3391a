// The generation group "gen": submitting a node's generation, the backend's models, a
// node's generation state and waiting for generations, and the per-kind tools that read
// and set a node's generation parameters.
#pragma once

#include <chrono>
#include <memory>

#include "internal/apiclient/client.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/tool/registry.h"
#include "internal/canvasgen/service.h"

namespace corvanta::gentools {

// Registers the 18 tools of the group in the order the model is offered them. The client
// and the generation service may be absent; the tools that need them then say so.
void Register(canvastools::Registry& r, std::shared_ptr<canvas::Store> store, std::shared_ptr<apiclient::Client> client,
              std::shared_ptr<canvasgen::Service> gen);

}  // namespace corvanta::gentools
