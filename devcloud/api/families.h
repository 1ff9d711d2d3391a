// The endpoint families of the stand-in backend. Each family lives in api/<family>.cpp with
// one register function; register_families calls them all, in the order listed there.
#pragma once

#include "devcloud/router.h"
#include "devcloud/state.h"

namespace corvanta::devcloud {

void register_ws(Router& r, State& s);          // /api/ws
void register_site(Router& r, State& s);        // home page and customer-service QR picture
void register_accounts(Router& r, State& s);    // captcha, codes, login, registration, passwords, profile
void register_uploads(Router& r, State& s);     // upload token and server, object-storage policy and form
void register_clip(Router& r, State& s);        // clip tasks and post-production jobs
void register_materials(Router& r, State& s);   // materials, analysis, material classes
void register_generation(Router& r, State& s);  // image, video, TTS and ASR tasks, asset counts
void register_voices(Router& r, State& s);      // voice catalogue, cloned voices, cloning samples
void register_catalog(Router& r, State& s);     // models, balance, dashboard, help, version, brand, skills
void register_commerce(Router& r, State& s);    // membership, orders, the stand-in payment page
void register_results(Router& r, State& s);
void register_models(
    Router& r,
    State& s);  // model endpoints of the scripted model (/v1/...)  // result files of generation tasks (/results/...)

void register_families(Router& r, State& s);

}  // namespace corvanta::devcloud
