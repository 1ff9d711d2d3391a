// The canvas assistant's six tables in the application's database (canvases, their
// revision history, node tasks, sessions, messages, tool calls), with their indexes and
// the column migrations that bring databases of earlier versions up to date.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvanta::store {
class Conn;
}

namespace corvanta::history {

// One column migration: `sql` runs when the column's presence equals `run_if_present`.
struct ColumnMigration {
  std::string table;
  std::string column;
  bool run_if_present = false;
  std::string sql;
};

// The migrations, applied in this order.
const std::vector<ColumnMigration>& ColumnMigrations();

// Creates the missing tables and indexes, then migrates. Safe to run on every start;
// statements already run stay applied when a later one fails. Blocks on the shared
// connection.
Result<void> EnsureSchema(const std::shared_ptr<store::Conn>& db);

}  // namespace corvanta::history
