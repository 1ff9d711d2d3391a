// For tests: the assistant repository over a fresh database file of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/testing.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/store/db.h"

namespace corvanta::history::testing {

struct RepoFixture {
  testkit::TempDir dir;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<Repo> repo;
  explicit RepoFixture(const std::string& name = "canvas_history") : dir(name) {
    auto d = store::DB::Open((dir.path() / "app.db").string());
    EXPECT_TRUE(d) << d.error().what();
    db = *d;
    EXPECT_TRUE(EnsureSchema(db->SQL()));
    repo = std::make_shared<Repo>(db->SQL());
  }
};

}  // namespace corvanta::history::testing
