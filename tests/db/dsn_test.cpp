/*
 * Tests how connection settings become a DSN string and back: the exact string DSN builds, that
 * ParseDSN recovers each field from it, that Open refuses malformed settings without echoing the
 * password, and that ParseDSN rejects forms other than the fixed one.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "db/db.h"

namespace ht::db {
namespace {

config::Config cfgWith(std::string user, std::string pass, std::string host, std::string port,
                       std::string name) {
  // Everything except the five connection fields comes from the "dev" defaults, so only these
  // fields vary between cases.
  config::Config c = config::DefaultConfig("dev");
  c.DBUser = std::move(user);
  c.DBPass = std::move(pass);
  c.DBHost = std::move(host);
  c.DBPort = std::move(port);
  c.DBName = std::move(name);
  return c;
}

TEST(DSN, BuiltInTheFixedFormat) {
  // The form is user:password@tcp(host:port)/name, followed by a fixed query of charset=utf8mb4,
  // parseTime=true and loc=Local.
  EXPECT_EQ(DSN(cfgWith("app", "s3cret", "10.0.0.5", "3307", "app_prod")),
            "app:s3cret@tcp(10.0.0.5:3307)/app_prod?charset=utf8mb4&parseTime=true&loc=Local");
}

TEST(DSN, ParsesBackWhatItBuilds) {
  struct Case {
    const char* name;
    config::Config cfg;
    const char* wantHost;
  };
  const Case cases[] = {
      {"plain", cfgWith("app", "pw", "127.0.0.1", "3306", "app_dev"), "127.0.0.1"},
      // The last '@' and the last '/' delimit, so a password may hold both, and ':' too.
      {"password with @ / : ?", cfgWith("app", "p@ss/w:rd?x", "db.internal", "3306", "app"), "db.internal"},
      {"empty password", cfgWith("root", "", "localhost", "3306", "app"), "localhost"},
      {"empty host means loopback", cfgWith("app", "pw", "", "3306", "app"), "127.0.0.1"},
      {"bracketed IPv6", cfgWith("app", "pw", "[::1]", "3306", "app"), "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseDSN(DSN(c.cfg));
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->user, c.cfg.DBUser);
    EXPECT_EQ(p->password, c.cfg.DBPass);
    EXPECT_EQ(p->host, c.wantHost);
    // The port is compared as a number, so the configured "3306" must parse to 3306.
    EXPECT_EQ(p->port, static_cast<unsigned>(std::stoi(c.cfg.DBPort)));
    EXPECT_EQ(p->dbName, c.cfg.DBName);
    EXPECT_EQ(p->charset, "utf8mb4");
    EXPECT_TRUE(p->parseTime);
    EXPECT_TRUE(p->locLocal);
  }
}

TEST(DSN, MalformedSettingsFailTheOpenWithoutShowingThePassword) {
  struct Case {
    const char* name;
    config::Config cfg;
    const char* wantIn;
  };
  // Every case uses the same password, so the check below can search each error message for it.
  const Case cases[] = {
      {"port not a number", cfgWith("app", "topsecret", "h", "33o6", "app"), "invalid port"},
      {"port empty", cfgWith("app", "topsecret", "h", "", "app"), "invalid port"},
      {"port out of range", cfgWith("app", "topsecret", "h", "70000", "app"), "invalid port"},
      {"host breaks the address", cfgWith("app", "topsecret", "h)x", "3306", "app"), "invalid DSN"},
      {"name with a slash", cfgWith("app", "topsecret", "h", "3306", "a/b"), "invalid DSN"},
      {"name with a query", cfgWith("app", "topsecret", "h", "3306", "app?timeout=1"), "unknown parameter"},
      {"name with a bad escape", cfgWith("app", "topsecret", "h", "3306", "app%zz"), "invalid dbname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(c.cfg);
    ASSERT_FALSE(db.ok());
#ifdef HT_MYSQL_DRIVER
    EXPECT_NE(db.error().message().find(c.wantIn), std::string::npos) << db.error().message();
#endif
    EXPECT_EQ(db.error().message().find("topsecret"), std::string::npos) << db.error().message();
  }
}

TEST(DSN, RejectsForeignForms) {
  // Each string departs from the built form in exactly one part, and the trailing comments name
  // which part.
  const char* bad[] = {
      "app:pw@tcp(h:3306)",                          // no database part
      "app:pw@unix(/tmp/sock)/db",                   // only TCP is spoken
      "app:pw@tcp(h:3306/db",                        // address not closed
      "app:pw@tcp(h:3306)/db?parseTime=maybe",       // not a boolean
      "app:pw@tcp(h:3306)/db?loc=Asia%2FShanghai",   // times are the process's own zone
      "app:pw@tcp(h:3306)/db?charset=utf8mb4;DROP",  // charset is a name
  };
  for (const char* dsn : bad) {
    SCOPED_TRACE(dsn);
    EXPECT_FALSE(ParseDSN(dsn).ok());
  }
}

}  // namespace
}  // namespace ht::db
