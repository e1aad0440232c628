// The login decision tree over an in-memory repository that records every call, with stand-ins
// for WeChat and the token issuer.
#include "wechatlogin/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/loop.h"

namespace ht::wechatlogin {
namespace {

// A fixed clock value returned by every harness login, so RegAt, LinkedAt, BindAt and LastLoginAt
// can be compared to it exactly.
const Time kNow = Time{} + std::chrono::seconds(1'800'000'000);

// An in-memory Repo. Every operation first goes through call, which logs its name, counts it as a
// write when it changes data, and returns the error set for it in failing. A test can therefore
// fail any one step and later check which steps ran and whether anything was written.
struct fakeRepo final : Repo {
  std::vector<Account> accounts;
  std::vector<Identity> identities;
  std::vector<DeviceBinding> bindings;
  std::vector<std::string> calls;
  std::map<std::string, Error> failing;  // operation name -> its error
  // Ids for created rows start here, above every seeded id (1, 2, 5, 6, 7, 11, 12, 21, 22), so new
  // rows never clash with seeded ones.
  int64_t nextID = 1000;
  int writes = 0;
  std::function<void()> afterOpenIDLookup;  // runs once, as a concurrent login committing

  Error call(const std::string& op, bool write) {
    calls.push_back(op);
    if (write) writes++;
    auto it = failing.find(op);
    // An empty Error{} means nothing was injected; each operation returns early only when this
    // result is truthy.
    return it == failing.end() ? Error{} : it->second;
  }
  // True if op ran at least once, wherever it came in the sequence of calls.
  bool called(const std::string& op) const { return std::count(calls.begin(), calls.end(), op) > 0; }
  // Gives a pointer into identities, so Restore and Touch change the stored row; on an unknown id
  // it gives null and those writes change nothing.
  Identity* identity(int64_t id) {
    for (auto& i : identities) {
      if (i.ID == id) return &i;
    }
    return nullptr;
  }

  // Returns a copy of the first identity with that union id, whatever its Status, so the service
  // also sees unlinked (status 2) rows.
  Task<Result<std::optional<Identity>>> FindIdentityByUnionID(const Context&, const std::string& u) override {
    if (auto err = call("FindIdentityByUnionID", false)) co_return err;
    for (auto& i : identities) {
      if (i.UnionID == u) co_return std::optional<Identity>(i);
    }
    co_return std::optional<Identity>();
  }
  Task<Result<std::optional<Identity>>> FindIdentityByOpenID(const Context&, const std::string& o) override {
    if (auto err = call("FindIdentityByOpenID", false)) co_return err;
    std::optional<Identity> found;
    for (auto& i : identities) {
      if (i.OpenID == o) {
        found = i;
        break;
      }
    }
    // The hook is cleared before it runs, so it fires only once. It runs after the search, so a
    // row it adds is missed by this lookup but seen by every later one.
    if (afterOpenIDLookup) std::exchange(afterOpenIDLookup, nullptr)();
    co_return found;
  }
  Task<Error> RestoreIdentity(const Context&, int64_t id) override {
    if (auto err = call("RestoreIdentity", true)) co_return err;
    // Status 1 is the value the seeds use for a linked identity; the unlinked cases expect it
    // after the login.
    if (auto* i = identity(id)) i->Status = 1;
    co_return Error{};
  }
  Task<Error> TouchIdentityLogin(const Context&, int64_t id, Time at) override {
    if (auto err = call("TouchIdentityLogin", true)) co_return err;
    if (auto* i = identity(id)) i->LastLoginAt = at;
    co_return Error{};
  }
  Task<Result<std::optional<Account>>> GetAccount(const Context&, int64_t id) override {
    if (auto err = call("GetAccount", false)) co_return err;
    for (auto& a : accounts) {
      if (a.ID == id) co_return std::optional<Account>(a);
    }
    co_return std::optional<Account>();
  }
  // One call writes all three rows and counts as one write. On an empty repository the account
  // gets 1000, the identity 1001 and the binding 1002, and the identity and binding both point to
  // the new account.
  Task<Error> CreateAccountWithIdentityAndBinding(const Context&, Account* a, Identity* i,
                                                  DeviceBinding* b) override {
    if (auto err = call("CreateAccountWithIdentityAndBinding", true)) co_return err;
    a->ID = nextID++;
    i->ID = nextID++;
    b->ID = nextID++;
    i->AccountID = b->AccountID = a->ID;
    accounts.push_back(*a);
    identities.push_back(*i);
    bindings.push_back(*b);
    co_return Error{};
  }
  Task<Result<std::optional<DeviceBinding>>> FindValidBindingByDevice(const Context&,
                                                                      const std::string& fp) override {
    if (auto err = call("FindValidBindingByDevice", false)) co_return err;
    for (auto& b : bindings) {
      // Only status 1 bindings count as valid; the first match wins.
      if (b.DeviceFP == fp && b.Status == 1) co_return std::optional<DeviceBinding>(b);
    }
    co_return std::optional<DeviceBinding>();
  }
  Task<Error> BindDevice(const Context&, DeviceBinding* b) override {
    if (auto err = call("BindDevice", true)) co_return err;
    // The binding gets the next id in the shared sequence; for example, after seedTwoUsers the
    // first new binding gets 1000.
    b->ID = nextID++;
    bindings.push_back(*b);
    co_return Error{};
  }
  Task<Error> TouchDeviceLogin(const Context&, int64_t id, Time at) override {
    if (auto err = call("TouchDeviceLogin", true)) co_return err;
    for (auto& b : bindings) {
      // Sets the time on every binding with that id; an unknown id changes nothing but still
      // counts as a write.
      if (b.ID == id) b.LastLoginAt = at;
    }
    co_return Error{};
  }
};

// Gives the same answer for any code: by default a session with union id U and open id O, which
// matches identity 11 in seedTwoUsers. The calls counter shows whether WeChat was asked at all.
struct fakeWechat final : WechatAPI {
  Result<std::optional<WechatSession>> answer =
      std::optional<WechatSession>(WechatSession{"U", "O", "", "", "", 0});
  int calls = 0;
  Task<Result<std::optional<WechatSession>>> Code2Session(const Context&, const std::string&) override {
    calls++;
    co_return answer;
  }
};

// Records every Issue call, including one that fails. Tokens come from the account id (account 7
// gets at-7 and rt-7, valid 7200 s), so a test can tell which account received them.
struct fakeIssuer final : TokenIssuer {
  struct call {
    int64_t account, identity;
    int risk;
  };
  std::vector<call> calls;
  Error fail;
  Task<Result<IssuedTokens>> Issue(const Context&, int64_t a, int64_t i, int risk) override {
    calls.push_back({a, i, risk});
    if (fail) co_return fail;
    co_return IssuedTokens{"at-" + std::to_string(a), "rt-" + std::to_string(a), 7200};
  }
  // Never fails and records nothing; no test here looks at revocation.
  Error RevokeAll(const Context&, int64_t) override { return {}; }
};

// Records the keys it was asked for; before running fn it may play a concurrent login.
struct fakeLocker final : Locker {
  std::vector<std::string> keys;
  Error fail;
  std::function<void()> meanwhile;
  Task<Error> WithLock(const Context&, const std::string& key, std::chrono::nanoseconds,
                       const Body& fn) override {
    // A failing lock returns before it records the key or runs fn, so nothing the body would write
    // ever happens.
    if (fail) co_return fail;
    keys.push_back(key);
    // meanwhile runs once, before fn, acting as another login that committed while this one waited
    // for the lock.
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    co_return co_await fn();
  }
};

// Row builders that fill only the fields the service reads; status 1 is the default for an active
// account or a linked identity.
Account account(int64_t id, int status = 1) {
  Account a;
  a.ID = id;
  a.Status = status;
  return a;
}
Identity identity(int64_t id, int64_t acc, std::string u, std::string o, int status = 1) {
  Identity i;
  i.ID = id;
  i.AccountID = acc;
  i.Provider = "wechat";
  i.UnionID = std::move(u);
  i.OpenID = std::move(o);
  i.Role = 1;
  i.Status = status;
  return i;
}
DeviceBinding binding(int64_t id, std::string fp, int64_t acc) {
  DeviceBinding b;
  b.ID = id;
  b.DeviceFP = std::move(fp);
  b.AccountID = acc;
  b.Status = 1;
  return b;
}

// Builds a new service for each login on top of shared fakes, so rows written by one login are
// seen by the next in the same test. The locker stays null unless a test sets it.
struct harness {
  std::shared_ptr<fakeRepo> repo = std::make_shared<fakeRepo>();
  std::shared_ptr<fakeWechat> wx = std::make_shared<fakeWechat>();
  std::shared_ptr<fakeIssuer> issuer = std::make_shared<fakeIssuer>();
  std::shared_ptr<fakeLocker> locker;  // none: the tree runs without locks

  LoginOutcome login(const std::string& device, const std::string& code = "code") {
    // The injected clock always reads kNow.
    auto svc = NewService(
        repo, wx, issuer, nullptr, locker, nullptr, [] { return kNow; }, Config{2, 7, 30, 24});
    return RunBlocking(svc->Login(Context::Background(), code, device));
  }
};

// Account 1 with identity 11 (union U, open O) and phone D1; account 2 with identity 12 and phone D2.
void seedTwoUsers(fakeRepo& r) {
  r.accounts = {account(1), account(2)};
  r.identities = {identity(11, 1, "U", "O"), identity(12, 2, "U2", "O2")};
  r.bindings = {binding(21, "D1", 1), binding(22, "D2", 2)};
}

TEST(Login, DecisionTree) {
  struct Case {
    const char* name;
    std::function<void(fakeRepo&)> seed;
    std::string device;
    int wantCode;         // CodeOf the error; 0 for success
    std::string wantMsg;  // the error's message
    int64_t wantAccount;  // for a success; -1: a new account
    bool wantNew;
    std::function<void(const fakeRepo&, const LoginOutcome&)> check;
  };
  const Case cases[] = {
      {"new user on an unbound phone", [](fakeRepo&) {}, "DX", 0, "", -1, true,
       [](const fakeRepo& r, const LoginOutcome& o) {
         // An empty repository gets one account, identity and binding from a single create call. A
         // first login does not call TouchIdentityLogin.
         ASSERT_EQ(r.accounts.size(), 1u);
         const Account& a = r.accounts[0];
         EXPECT_EQ(a.Status, 1);
         EXPECT_EQ(a.RiskLevel, 0);
         EXPECT_EQ(a.PhoneHash, "");
         EXPECT_EQ(a.RegAt, kNow);
         const Identity& i = r.identities.at(0);
         EXPECT_EQ(i.Provider, "wechat");
         EXPECT_EQ(i.UnionID, "U");
         EXPECT_EQ(i.OpenID, "O");
         EXPECT_EQ(i.Role, 1);
         EXPECT_EQ(i.Status, 1);
         EXPECT_EQ(i.LinkedAt, kNow);
         const DeviceBinding& b = r.bindings.at(0);
         EXPECT_EQ(b.DeviceFP, "DX");
         EXPECT_EQ(b.AccountID, a.ID);
         EXPECT_EQ(b.BindAt, kNow);
         EXPECT_EQ(b.Status, 1);
         EXPECT_TRUE(o.result->NeedBindPhone);
         EXPECT_EQ(o.result->IdentityID, i.ID);
         EXPECT_FALSE(r.called("TouchIdentityLogin"));
       }},
      {"known user on a new phone", seedTwoUsers, "DX", 0, "", 1, false,
       [](const fakeRepo& r, const LoginOutcome& o) {
         // The new phone is bound to the known account through BindDevice; no second account is
         // made.
         ASSERT_EQ(r.bindings.size(), 3u);
         EXPECT_EQ(r.bindings[2].DeviceFP, "DX");
         EXPECT_EQ(r.bindings[2].AccountID, 1);
         EXPECT_EQ(r.bindings[2].BindAt, kNow);
         EXPECT_EQ(r.bindings[2].Status, 1);
         EXPECT_EQ(r.identities[0].LastLoginAt, kNow);
         EXPECT_EQ(o.result->IdentityID, 11);
         EXPECT_TRUE(o.result->NeedBindPhone);
       }},
      {"known user on their own phone", seedTwoUsers, "D1", 0, "", 1, false,
       [](const fakeRepo& r, const LoginOutcome&) {
         // On its own phone, no binding is added; only the login times of binding 21 and identity
         // 11 are set.
         EXPECT_EQ(r.bindings.size(), 2u);
         EXPECT_EQ(r.bindings[0].LastLoginAt, kNow);
         EXPECT_EQ(r.identities[0].LastLoginAt, kNow);
       }},
      {"known user on another account's phone", seedTwoUsers, "D2", 2012, "这个微信绑定的是另一个账号", 0,
       false, nullptr},
      {"unknown user on a bound phone",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // With no identities the WeChat user is unknown, while D2 stays bound to account 2.
         r.identities.clear();
       },
       "D2", 2011, "这台设备已经绑定过其他账号", 0, false, nullptr},
      {"identity found by open id only",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // The union id no longer matches, so the union lookup misses and the open id lookup finds
         // identity 11. The stored union id is left unchanged.
         r.identities[0].UnionID = "OLD";
       },
       "D1", 0, "", 1, false,
       [](const fakeRepo& r, const LoginOutcome& o) {
         EXPECT_EQ(o.result->IdentityID, 11);
         EXPECT_EQ(r.identities[0].UnionID, "OLD");
         EXPECT_TRUE(r.called("FindIdentityByOpenID"));
       }},
      {"unlinked identity on its own phone",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // Status 2 marks an unlinked identity; on the phone bound to its own account, the login
         // restores it instead of registering.
         r.identities[0].Status = 2;
       },
       "D1", 0, "", 1, false,
       [](const fakeRepo& r, const LoginOutcome&) {
         EXPECT_EQ(r.identities[0].Status, 1);
         EXPECT_EQ(r.accounts.size(), 2u);
       }},
      {"unlinked identity on an unbound phone registers anew",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // On an unbound phone the unlinked identity stays as it is, and a new account gets a new
         // identity with the same union and open id.
         r.identities[0].Status = 2;
       },
       "DX", 0, "", -1, true,
       [](const fakeRepo& r, const LoginOutcome& o) {
         ASSERT_EQ(r.identities.size(), 3u);
         EXPECT_EQ(r.identities[2].UnionID, "U");
         EXPECT_EQ(r.identities[2].OpenID, "O");
         EXPECT_EQ(r.identities[0].Status, 2);
         EXPECT_NE(o.result->AccountID, 1);
       }},
      {"unlinked identity on another account's phone",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // On another account's phone, an unlinked identity counts as an unknown user: code 2011,
         // not 2012.
         r.identities[0].Status = 2;
       },
       "D2", 2011, "这台设备已经绑定过其他账号", 0, false, nullptr},
      {"account status 3 is refused before any device read",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // Status 3 is refused as soon as the account is read, before any binding lookup, so the
         // phone plays no part.
         r.accounts[0].Status = 3;
       },
       "DX", 2006, "账号已被限制，如有疑问请拨打客服电话", 0, false,
       [](const fakeRepo& r, const LoginOutcome&) { EXPECT_FALSE(r.called("FindValidBindingByDevice")); }},
      {"account status 2 is refused",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // Status 2 is refused in the same way, with the same message.
         r.accounts[0].Status = 2;
       },
       "D1", 2006, "账号已被限制，如有疑问请拨打客服电话", 0, false, nullptr},
      {"identity without its account",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // Identity 11 points to an account that is missing: this is refused with 2006, but with a
         // message of its own.
         r.accounts.erase(r.accounts.begin());
       },
       "D1", 2006, "账号不存在", 0, false, nullptr},
      {"bound phone and risk level reach the result",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         r.accounts[0].PhoneHash = "h";
         // A stored phone hash means no phone needs binding, and the account's risk level reaches
         // both the result and Issue.
         r.accounts[0].RiskLevel = 3;
       },
       "D1", 0, "", 1, false,
       [](const fakeRepo&, const LoginOutcome& o) {
         EXPECT_FALSE(o.result->NeedBindPhone);
         EXPECT_EQ(o.result->RiskLevel, 3);
       }},
      {"a failing TouchIdentityLogin does not fail the login",
       [](fakeRepo& r) {
         seedTwoUsers(r);
         // A failure to record the login time is ignored: the login still succeeds and tokens are
         // issued once.
         r.failing["TouchIdentityLogin"] = NewError("db down");
       },
       "D1", 0, "", 1, false, nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    c.seed(*h.repo);
    // Seeding writes straight into the vectors, so writes counts only the service's own calls.
    const int writesBefore = h.repo->writes;
    LoginOutcome o = h.login(c.device);
    EXPECT_EQ(CodeOf(o.err), c.wantCode) << o.err.message();
    // No failure issues tokens. Codes 2011 and 2012 are conflicts and still return a result
    // carrying the conflict, with no account or token; every other refusal returns no result.
    if (c.wantCode != 0) {
      EXPECT_EQ(o.err.message(), c.wantMsg);
      EXPECT_TRUE(h.issuer->calls.empty());
      if (c.wantCode == 2011 || c.wantCode == 2012) {
        ASSERT_TRUE(o.result && o.result->Conflict);
        EXPECT_EQ(o.result->Conflict->Code, c.wantCode);
        EXPECT_EQ(o.result->AccountID, 0);
        EXPECT_EQ(o.result->AccessToken, "");
      } else {
        EXPECT_FALSE(o.result);
      }
      // Refusals and conflicts write nothing.
      EXPECT_EQ(h.repo->writes, writesBefore);
    } else {
      ASSERT_TRUE(o.result);
      EXPECT_FALSE(o.result->Conflict);
      EXPECT_EQ(o.result->IsNewUser, c.wantNew);
      // -1 marks a new account, whose id is not fixed here; the issuer checks below still tie it
      // to the result.
      if (c.wantAccount > 0) {
        EXPECT_EQ(o.result->AccountID, c.wantAccount);
      }
      // Exactly one Issue call, with the account, identity and risk level of the result; the token
      // names confirm which account got them.
      ASSERT_EQ(h.issuer->calls.size(), 1u);
      EXPECT_EQ(h.issuer->calls[0].account, o.result->AccountID);
      EXPECT_EQ(h.issuer->calls[0].identity, o.result->IdentityID);
      EXPECT_EQ(h.issuer->calls[0].risk, o.result->RiskLevel);
      EXPECT_EQ(o.result->AccessToken, "at-" + std::to_string(o.result->AccountID));
      EXPECT_EQ(o.result->RefreshToken, "rt-" + std::to_string(o.result->AccountID));
      EXPECT_EQ(o.result->ExpiresIn, 7200);
    }
    if (c.check) c.check(*h.repo, o);
  }
}

// Checks the text of both conflicts: 2012 for a known user on another account's phone, then 2011
// once the identities are cleared. The first action differs between them; the second and third are
// the same for both.
TEST(Login, ConflictAnswers) {
  harness h;
  seedTwoUsers(*h.repo);
  auto mismatch = h.login("D2").result->Conflict;
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->Message, "这个微信绑定的是另一个账号，而本机已经绑定了其他账号。");
  EXPECT_EQ(mismatch->CurrentAccount, "");
  ASSERT_EQ(mismatch->Actions.size(), 3u);
  EXPECT_EQ(mismatch->Actions[0].Type, "login_current");
  EXPECT_EQ(mismatch->Actions[0].Label, "用本机的账号登录");
  EXPECT_EQ(mismatch->Actions[0].Hint, "换回本机绑定的那个微信");

  // Clearing identities makes user U unknown while D2 stays bound to account 2, which turns the
  // 2012 case into 2011.
  h.repo->identities.clear();
  auto bound = h.login("D2").result->Conflict;
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->Message,
            "这台手机已经绑定过其他账号了。如果你想换账号，需要先验证手机号后解绑，或联系客服。");
  EXPECT_EQ(bound->CurrentAccount, "");
  ASSERT_EQ(bound->Actions.size(), 3u);
  EXPECT_EQ(bound->Actions[0].Label, "用已绑定的账号登录");
  EXPECT_EQ(bound->Actions[0].Hint, "直接用原来那个微信登录");
  for (const auto& actions : {mismatch->Actions, bound->Actions}) {
    EXPECT_EQ(actions[1].Type, "apply_rebind");
    EXPECT_EQ(actions[1].Label, "我要换账号");
    EXPECT_EQ(actions[1].Hint, "需要验证手机号，每 30 天一次");
    EXPECT_EQ(actions[2].Type, "call_service");
    EXPECT_EQ(actions[2].Label, "打客服电话");
    EXPECT_EQ(actions[2].Hint, "不会操作可以让客服帮你");
  }
}

// These cases are all refused before any repository call. A missing code or device stops even the
// WeChat exchange. A failed exchange, no session or no open id each give 2001 with one shared
// message, while a missing union id gives 2001 with a message of its own.
TEST(Login, RefusedBeforeTheRepository) {
  const Result<std::optional<WechatSession>> noSession = std::optional<WechatSession>();
  const Result<std::optional<WechatSession>> failed =
      NewError("wechat oauth2 errcode=40029 errmsg=invalid code");
  const Result<std::optional<WechatSession>> noOpenID =
      std::optional<WechatSession>(WechatSession{"U", "", "", "", "", 0});
  const Result<std::optional<WechatSession>> noUnionID =
      std::optional<WechatSession>(WechatSession{"", "O", "", "", "", 0});
  struct Case {
    const char* name;
    std::string code, device;
    const Result<std::optional<WechatSession>>* wx;
    bool wantWechatCall;
    int wantCode;
    std::string wantMsg;
  };
  const Case cases[] = {
      {"no code", "", "D", nullptr, false, 1000, "参数不完整"},
      {"no device", "c", "", nullptr, false, 1000, "参数不完整"},
      {"exchange failed", "c", "D", &failed, true, 2001, "微信授权已失效，请重新登录"},
      {"no session", "c", "D", &noSession, true, 2001, "微信授权已失效，请重新登录"},
      {"no open id", "c", "D", &noOpenID, true, 2001, "微信授权已失效，请重新登录"},
      {"no union id", "c", "D", &noUnionID, true, 2001, "未获取到 unionid，请确认应用已绑定微信开放平台"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    // nullptr keeps the default session; those cases are refused before WeChat is asked.
    if (c.wx) h.wx->answer = *c.wx;
    LoginOutcome o = h.login(c.device, c.code);
    EXPECT_EQ(CodeOf(o.err), c.wantCode);
    EXPECT_EQ(o.err.message(), c.wantMsg);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(h.wx->calls, c.wantWechatCall ? 1 : 0);
    EXPECT_TRUE(h.repo->calls.empty());
  }
}

// An error from any repository step or from the issuer comes back as that very error: the same
// error under Is, the same message, no code and no result. Each case picks a seed and a device
// that put the failing step on the path taken.
TEST(Login, RepositoryAndIssuerErrorsPassUnchanged) {
  struct Case {
    const char* op;
    std::string device;
    bool knownUser;
    bool unlinked;
  };
  const Case cases[] = {
      {"FindIdentityByUnionID", "D1", true, false},
      {"FindIdentityByOpenID", "DX", false, false},
      {"GetAccount", "D1", true, false},
      {"FindValidBindingByDevice", "D1", true, false},
      {"TouchDeviceLogin", "D1", true, false},
      {"BindDevice", "DX", true, false},
      {"CreateAccountWithIdentityAndBinding", "DX", false, false},
      {"RestoreIdentity", "D1", true, true},
      {"Issue", "D1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    harness h;
    seedTwoUsers(*h.repo);
    // Without identities the path goes through the open id lookup and, on DX, on to account
    // creation.
    if (!c.knownUser) h.repo->identities.clear();
    // An unlinked identity on its own phone D1 is the path that reaches RestoreIdentity.
    if (c.unlinked) h.repo->identities[0].Status = 2;
    const Error injected = NewError(std::string("boom in ") + c.op);
    if (std::string(c.op) == "Issue")
      h.issuer->fail = injected;
    else
      h.repo->failing[c.op] = injected;
    LoginOutcome o = h.login(c.device);
    EXPECT_TRUE(Is(o.err, injected)) << o.err.message();
    EXPECT_EQ(o.err.message(), injected.message());
    EXPECT_EQ(CodeOf(o.err), -1);
    EXPECT_FALSE(o.result);
  }
}

// With a locker set, a first login on an unbound phone takes the user lock, keyed by union id,
// before the device lock, keyed by device.
TEST(Login, FirstLoginsTakeTheUserLockThenTheDeviceLock) {
  harness h;
  h.locker = std::make_shared<fakeLocker>();
  ASSERT_FALSE(h.login("DX").err);
  EXPECT_EQ(h.locker->keys, (std::vector<std::string>{"login:wx:U", "login:dev:DX"}));

  // A returning user on a known phone, or on another account's phone, takes no lock.
  h.locker->keys.clear();
  // The first login left user U bound to DX, so this returning login takes no lock.
  ASSERT_FALSE(h.login("DX").err);
  // Reseeding replaces the earlier rows: user U is now account 1, and D2 belongs to account 2.
  seedTwoUsers(*h.repo);
  EXPECT_EQ(CodeOf(h.login("D2").err), 2012);
  EXPECT_TRUE(h.locker->keys.empty());

  // An unknown user is always decided under the locks, a phone bound to another account included.
  h.repo->identities.clear();
  // The key order is the same as for a new phone, even though the decision ends in a conflict.
  EXPECT_EQ(CodeOf(h.login("D2").err), 2011);
  EXPECT_EQ(h.locker->keys, (std::vector<std::string>{"login:wx:U", "login:dev:D2"}));
}

TEST(Login, RegistrationThatCommitsMeanwhileIsNoConflict) {
  // Right after our identity lookups (nothing found) the same user's registration on this phone
  // commits, so the phone looks bound to a stranger; under the lock we see both and log in.
  harness h;
  h.locker = std::make_shared<fakeLocker>();
  // Runs right after the open id lookup has found nothing, adding account 5 with identity 6 and a
  // binding 7 on DX for the same user.
  h.repo->afterOpenIDLookup = [&] {
    h.repo->accounts.push_back(account(5));
    h.repo->identities.push_back(identity(6, 5, "U", "O"));
    h.repo->bindings.push_back(binding(7, "DX", 5));
  };
  LoginOutcome o = h.login("DX");
  ASSERT_TRUE(o.result) << o.err.message();
  EXPECT_FALSE(o.result->Conflict);
  EXPECT_EQ(o.result->AccountID, 5);
}

TEST(Login, DecidesAgainUnderTheLock) {
  // Another login registers this user on this phone while we wait for the lock: we must log
  // into that account instead of registering a second one.
  harness h;
  h.locker = std::make_shared<fakeLocker>();
  // Runs inside WithLock before the body, after the first decision has already found an unknown
  // user, so only a fresh look under the lock finds account 5.
  h.locker->meanwhile = [&] {
    h.repo->accounts.push_back(account(5));
    h.repo->identities.push_back(identity(6, 5, "U", "O"));
    h.repo->bindings.push_back(binding(7, "DX", 5));
  };
  LoginOutcome o = h.login("DX");
  ASSERT_TRUE(o.result) << o.err.message();
  EXPECT_EQ(o.result->AccountID, 5);
  EXPECT_FALSE(o.result->IsNewUser);
  EXPECT_FALSE(h.repo->called("CreateAccountWithIdentityAndBinding"));
  // Only account 5 exists; no second account was made.
  EXPECT_EQ(h.repo->accounts.size(), 1u);
}

TEST(Login, LockFailureWritesNothing) {
  harness h;
  h.locker = std::make_shared<fakeLocker>();
  const Error busy = NewError("busy");
  // The locker fails before it runs the body, so the login never reaches any write.
  h.locker->fail = busy;
  LoginOutcome o = h.login("DX");
  EXPECT_TRUE(Is(o.err, busy));
  EXPECT_EQ(CodeOf(o.err), -1);
  // The busy error comes back unchanged, and the repository saw no write at all.
  EXPECT_EQ(h.repo->writes, 0);
}

}  // namespace
}  // namespace ht::wechatlogin
