// Test fixture of generation: a clean devcloud with credit and no scripted generation, and a
// canvas store, history repository and asset manager over a real SQLite file in a folder of
// the test's own. Fixtures that build a generation service on it drop it before TearDown.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "internal/apiclient/testing.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/localasset/manager.h"
#include "internal/store/db.h"

namespace corvanta::canvasgen::testing {

class GenerationTest : public apiclient::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cloud().admin("DELETE", "/admin/generation/script");
    json::Value credit = json::Value::object({{"amount", 200}});
    cloud().admin("POST", "/admin/balance", &credit);
    auto d = store::DB::Open((dir.path() / "app.db").string());
    ASSERT_TRUE(d) << d.error().what();
    db = *d;
    ASSERT_TRUE(history::EnsureSchema(db->SQL()));
    repo = std::make_shared<history::Repo>(db->SQL());
    store = std::make_shared<canvas::Store>(repo, bus);
    localasset::ManagerOptions mo;
    mo.dirFor = [this](const std::string& kind) { return (dir.path() / "assets" / kind).string(); };
    manager = std::make_shared<localasset::Manager>(db, mo);
  }
  void TearDown() override {
    if (manager) manager->Shutdown();
    CloudTest::TearDown();
  }

  testkit::TempDir dir{"canvasgen"};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<history::Repo> repo;
  std::shared_ptr<event::Bus> bus = std::make_shared<event::Bus>();
  std::shared_ptr<canvas::Store> store;
  std::shared_ptr<localasset::Manager> manager;
};

}  // namespace corvanta::canvasgen::testing
