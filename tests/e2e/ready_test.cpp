// A start with every dependency present answers "ready"; method guards of the POST-only routes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"

namespace ht::testutil {
namespace {

// Starts the server against a per-suite test database and the Redis named by HT_TEST_REDIS_ADDR,
// with every credential set, including an RSA private key made fresh for each run and passed as
// PEM text. It then checks that /readyz answers plain "ready", that start-up logged no warning,
// and that neither secret appears in the log. It also checks that other methods on the POST-only
// routes answer 405 with an empty body.
std::string rsaPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class FullyWired : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb = TestDatabase::Create("ready");
    const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
    // Without a database or a Redis address, srv stays null and SetUp skips every test rather than
    // failing.
    if (!tdb || !redis) return;
    const auto& c = tdb->config();
    srv = std::make_unique<ServerProcess>(WithDatabase(c, {{"APP_ENV", "dev"},
                                                           {"REDIS_ADDR", redis},
                                                           {"JWT_SECRET", "ready-secret"},
                                                           {"WECHAT_APP_ID", "wx_ready_app"},
                                                           {"WECHAT_APP_SECRET", "ready-wechat-secret"},
                                                           {"ADVALUE_ECPM_SECRET_ID", "key-1"},
                                                           {"ADVALUE_ECPM_KEY_PEM", rsaPEM()}}));
    ASSERT_TRUE(srv->Start()) << srv->Log();
  }
  static void TearDownTestSuite() {
    srv.reset();
    tdb.reset();
  }
  void SetUp() override {
    if (!srv) GTEST_SKIP() << "needs HT_TEST_MYSQL_* and HT_TEST_REDIS_ADDR";
  }
  static inline std::unique_ptr<TestDatabase> tdb;
  static inline std::unique_ptr<ServerProcess> srv;
};

TEST_F(FullyWired, ReadyWithoutWarnings) {
  auto r = srv->Get("/readyz");
  EXPECT_EQ(r.body, "ready") << srv->Log();
  EXPECT_FALSE(srv->LogHas("WARN: ")) << srv->Log();
  EXPECT_FALSE(srv->LogHas("ready-secret"));
  EXPECT_FALSE(srv->LogHas("ready-wechat-secret"));
}

TEST_F(FullyWired, PostOnlyRoutesAnswer405) {
  // The ad route is checked only for an empty body and a zero Content-Length; only the two auth
  // routes are also checked for an Allow header naming POST.
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    auto ad = srv->Do(m, "/v1/ad/verify");
    EXPECT_EQ(ad.status, 405) << m;
    EXPECT_EQ(ad.body, "");
    EXPECT_EQ(ad.Header("Content-Length"), "0");
    for (const char* p : {"/v1/auth/wechat/login", "/v1/auth/token/refresh"}) {
      auto r = srv->Do(m, p);
      EXPECT_EQ(r.status, 405) << m << " " << p;
      EXPECT_EQ(r.Header("Allow"), "POST");
      EXPECT_EQ(r.body, "");
    }
  }
}

}  // namespace
}  // namespace ht::testutil
