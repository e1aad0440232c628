#pragma once
// In-process handler calls against a per-suite MariaDB database.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appapi/deps.h"
#include "core/loop.h"
#include "core/json.h"
#include "db/db.h"
#include "http/message.h"
#include "testutil/mysql_fixture.h"

namespace ht::appapi::testing {

// An app handler; the suites run it to its end on the calling thread (RunBlocking).
using appHandler = Task<http::Response> (*)(const http::Request&, Context&, const appAPIDeps&);

// A decoded envelope.
struct Answer {
  int status = 0;
  int64_t code = -1;
  std::string msg;
  json::Value data;
  std::string body;

  // The raw text of data, for checks of the wire form.
  std::string dataText() const;
  int64_t Int(std::string_view key) const;
  std::string Str(std::string_view key) const;
};

Answer decode(const http::Response& res);

// A local wall-clock time.
SysClock::time_point localTime(int y, int mon, int d, int h = 12, int min = 0, int s = 0);

class AppAPIDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Runs a handler as the given account (none: no identity in the context).
  Answer call(appHandler h, std::optional<int64_t> account, std::string body = "", std::string query = "");
  // Same with a request prepared by the caller.
  Answer callRequest(appHandler h, std::optional<int64_t> account, const http::Request& r);

  // Inserts a task definition; columns not given keep the table's defaults. Returns its id.
  int64_t addTask(const std::string& key, const std::string& type, int reward,
                  const std::string& extraCols = "", const std::string& extraVals = "");
  void sql(const std::string& text);
  int64_t scalar(const std::string& query);
  std::optional<db::Row> row(const std::string& query);

  static inline std::unique_ptr<testutil::TestDatabase> tdb;
  static inline std::shared_ptr<db::DB> dbh;
  appAPIDeps deps;
  SysClock::time_point clock;
};

}  // namespace ht::appapi::testing
