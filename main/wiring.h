// The service wiring: phase 1 builds every backend service before the application exists;
// the table of bound services registers them with the shell in their fixed order; phase 2
// connects them to the application right after it is created.
#pragma once

#include <memory>
#include <vector>

#include "core/services/appversion/appversion.h"
#include "core/services/asr/asr.h"
#include "core/services/asset/asset.h"
#include "core/services/auth/auth.h"
#include "core/services/balance/balance.h"
#include "core/services/canvasagent/canvasagent.h"
#include "core/services/cliptask/cliptask.h"
#include "core/services/dashboard/dashboard.h"
#include "core/services/fileupload/fileupload.h"
#include "core/services/font/font.h"
#include "core/services/greet/greet.h"
#include "core/services/help/help.h"
#include "core/services/image/image.h"
#include "core/services/imageeditor/imageeditor.h"
#include "core/services/localasset/localasset.h"
#include "core/services/material/material.h"
#include "core/services/membership/membership.h"
#include "core/services/model/model.h"
#include "core/services/order/order.h"
#include "core/services/posttemplate/posttemplate.h"
#include "core/services/settings/settings.h"
#include "core/services/skillmarket/skillmarket.h"
#include "core/services/skillmgr/skillmgr.h"
#include "core/services/tts/tts.h"
#include "core/services/video/video.h"
#include "core/services/voice/voice.h"
#include "core/services/ws/ws.h"
#include "internal/apiclient/shared.h"
#include "internal/clip/service.h"
#include "internal/draft/draft.h"
#include "internal/post/service/service.h"
#include "platform/shell/application.h"
#include "platform/shell/binding.h"
#include "platform/shell/notifications.h"

namespace corvanta::wiring {

// What phase 1 built. Every member may be null: the bindings tool describes the table
// without building anything.
struct Services {
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<clip::Service> clip;
  std::shared_ptr<post::Service> post;
  std::shared_ptr<draft::Service> draft;  // built when the application is connected
  std::shared_ptr<membership::Service> membershipCore;
  std::shared_ptr<order::Service> orderCore;
  std::shared_ptr<services::greet::GreetService> greet;
  std::shared_ptr<services::appversion::Service> appVersion;
  std::shared_ptr<services::auth::Service> auth;
  std::shared_ptr<services::model::Service> model;
  std::shared_ptr<services::image::Service> image;
  std::shared_ptr<services::imageeditor::Service> imageEditor;
  std::shared_ptr<services::video::Service> video;
  std::shared_ptr<services::asr::Service> asr;
  std::shared_ptr<services::tts::Service> tts;
  std::shared_ptr<services::voice::Service> voice;
  std::shared_ptr<services::localasset::Service> localAsset;
  std::shared_ptr<services::material::Service> material;
  std::shared_ptr<services::asset::Service> asset;
  std::shared_ptr<services::fileupload::Service> fileUpload;
  std::shared_ptr<services::canvasagent::Service> canvasAgent;
  std::shared_ptr<services::cliptask::Service> clipTask;
  std::shared_ptr<services::posttemplate::Service> postTemplate;
  std::shared_ptr<services::settings::Service> settings;
  std::shared_ptr<services::balance::Service> balance;
  std::shared_ptr<services::dashboard::Service> dashboard;
  std::shared_ptr<services::help::Service> help;
  std::shared_ptr<services::skillmgr::Service> skillMgr;
  std::shared_ptr<services::skillmarket::Service> skillMarket;
  std::shared_ptr<services::font::Service> font;
  std::shared_ptr<services::membership::MembershipService> membership;
  std::shared_ptr<services::order::OrderService> order;
  std::shared_ptr<services::ws::Service> ws;
  std::shared_ptr<shell::NotificationService> notifications;
};

// Phase 1 (the configuration is loaded by then).
Services build();

// The bound services in registration order, which is also the order their start-up hooks run
// in: UI name and the service's methods, one row per service. A new service's row goes where
// its start-up hook has to run relative to the others.
std::vector<shell::BoundService> bound_services(const Services& s);

// Registers the table with the application.
Result<void> bind_all(shell::Application& app, const Services& s);

// Phase 2, right after the application is created. Starts the clip service, whose start-up
// recovery runs against the backend before this returns (bounded by its own budget).
void connect(shell::Application& app, Services& s);

// At quit, after the event loop: removes the clip jobs without reports (the next start's
// recovery closes their tasks) and waits briefly for their threads.
void stop(Services& s);

}  // namespace corvanta::wiring
