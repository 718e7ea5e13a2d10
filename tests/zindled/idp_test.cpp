// The built-in identity provider: device flow with PKCE, the approval page,
// expiring access tokens and rotating refresh tokens.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "served.h"

namespace zindle::zindled::testing {
namespace {

const std::string kBase = "/realms/vyr-mvp/protocol/openid-connect/";
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";  // RFC 7636 B

json deviceCode(Served& s) {
  Answer a = s.PostForm(kBase + "auth/device", "client_id=zindle-cli&scope=openid&code_challenge=" +
                                                   kChallenge + "&code_challenge_method=S256");
  EXPECT_EQ(a.status, 200) << a.body;
  return a.doc;
}

Answer poll(Served& s, const json& d, const std::string& verifier) {
  return s.PostForm(
      kBase + "token",
      "client_id=zindle-cli&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
      "&device_code=" +
          d["device_code"].get<std::string>() + "&code_verifier=" + verifier);
}

// Approves (or denies) as the owner unless `headers` prove something else.
Answer approve(Served& s, const std::string& code, const std::string& action = "approve",
               httplib::Headers headers = Served::OwnerAuth()) {
  return s.PostForm("/realms/vyr-mvp/device", "user_code=" + code + "&action=" + action, headers);
}

Answer refresh(Served& s, const std::string& token) {
  return s.PostForm(kBase + "token",
                    "client_id=zindle-cli&grant_type=refresh_token&refresh_token=" + token);
}

// Signs in through the device flow (approved by the owner) and returns the tokens.
json signIn(Served& s) {
  json d = deviceCode(s);
  EXPECT_EQ(approve(s, d["user_code"]).status, 200);
  Answer tokens = poll(s, d, kVerifier);
  EXPECT_EQ(tokens.status, 200) << tokens.body;
  return tokens.doc;
}

TEST(IdpHelpers, S256AndUserCodes) {
  EXPECT_EQ(idp::S256(kVerifier), kChallenge);
  EXPECT_EQ(idp::NormalizeUserCode("bcdf ghjk"), "BCDF-GHJK");
  EXPECT_EQ(idp::NormalizeUserCode("BCDF-GHJK"), "BCDF-GHJK");
  EXPECT_EQ(idp::NormalizeUserCode("BCDF-GHJ"), "");
  EXPECT_EQ(idp::NormalizeUserCode("ABCD-EFGH"), "");  // vowels are never issued
  auto form = idp::ParseForm("a=1%2B2&b=x+y&a=second&c");
  EXPECT_EQ(form["a"], "1+2");
  EXPECT_EQ(form["b"], "x y");
  EXPECT_EQ(form["c"], "");
}

TEST(IdpDeviceFlow, ApprovedOnThePageThenTokensThatWorkAndRotate) {
  Served s;
  json d = deviceCode(s);
  EXPECT_EQ(d["verification_uri"], s.idpURL() + "/realms/vyr-mvp/device");
  EXPECT_EQ(d["interval"], 5);
  Answer pending = poll(s, d, kVerifier);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(pending.doc["error"], "authorization_pending");
  // A second poll at once is too fast.
  EXPECT_EQ(poll(s, d, kVerifier).doc["error"], "slow_down");

  Answer page = s.GetIdp("/realms/vyr-mvp/device?user_code=" + d["user_code"].get<std::string>());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("value=\"" + d["user_code"].get<std::string>() + "\""),
            std::string::npos);
  Answer approved = approve(s, d["user_code"]);
  EXPECT_EQ(approved.status, 200);
  EXPECT_NE(approved.body.find("Approved"), std::string::npos);

  // The provider's threads read the clock while this thread moves it.
  std::atomic<platform::TimePoint> later{platform::Now() + std::chrono::seconds(20)};
  platform::SetClock([&later] { return later.load(); });
  struct Restore {
    ~Restore() { platform::ResetClock(); }
  } restore;
  Answer wrong = poll(s, d, "not-the-verifier-not-the-verifier-not-the-ver");
  EXPECT_EQ(wrong.doc["error"], "invalid_grant");
  Answer tokens = poll(s, d, kVerifier);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.doc["expires_in"], 900);
  // A device code yields tokens once.
  EXPECT_EQ(poll(s, d, kVerifier).doc["error"], "invalid_grant");

  std::string access = tokens.doc["access_token"];
  Answer me = s.Get("/api/v1/me", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.doc["email"], s.service().owner().email);

  std::string refresh = tokens.doc["refresh_token"];
  Answer rotated = s.PostForm(
      kBase + "token", "client_id=zindle-cli&grant_type=refresh_token&refresh_token=" + refresh);
  ASSERT_EQ(rotated.status, 200);
  EXPECT_NE(rotated.doc["refresh_token"], refresh);
  Answer reused = s.PostForm(
      kBase + "token", "client_id=zindle-cli&grant_type=refresh_token&refresh_token=" + refresh);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.doc["error"], "invalid_grant");

  // Access tokens expire.
  later.store(later.load() + std::chrono::seconds(901));
  EXPECT_EQ(s.Get("/api/v1/me", {{"Authorization", "Bearer " + access}}).status, 401);
}

TEST(IdpDeviceFlow, RefusalsOfTheFlow) {
  Served s;
  EXPECT_EQ(s.PostForm(kBase + "auth/device", "client_id=other").doc["error"], "invalid_client");
  EXPECT_EQ(s.PostForm(kBase + "auth/device",
                       "client_id=zindle-cli&code_challenge=abc&code_challenge_method=plain")
                .doc["error"],
            "invalid_request");
  EXPECT_EQ(s.PostForm(kBase + "token", "client_id=zindle-cli&grant_type=password").doc["error"],
            "unsupported_grant_type");

  json d = deviceCode(s);
  EXPECT_EQ(approve(s, d["user_code"], "deny").status, 200);
  EXPECT_EQ(poll(s, d, kVerifier).doc["error"], "access_denied");
  EXPECT_EQ(approve(s, "BCDF-GHJK").status, 400);

  json other = deviceCode(s);
  httplib::Headers foreign = Served::OwnerAuth();
  foreign.emplace("Host", "evil.example:8888");
  EXPECT_EQ(approve(s, other["user_code"], "approve", foreign).status, 421);
  httplib::Headers crossSite = Served::OwnerAuth();
  crossSite.emplace("Origin", "http://evil.example");
  EXPECT_EQ(approve(s, other["user_code"], "approve", crossSite).status, 403);
  EXPECT_EQ(poll(s, other, kVerifier).doc["error"], "authorization_pending");
}

TEST(IdpDeviceFlow, AutoApproveOnlyWhenAsked) {
  idp::Options opt;
  opt.autoApprove = true;
  Served s({}, opt);
  json d = deviceCode(s);
  EXPECT_EQ(poll(s, d, kVerifier).status, 200);
}

// Another local user can start a sign-in but not approve it: approving
// takes the owner's secret (a session opened with it, the secret itself).
TEST(IdpOwner, OnlyTheOwnerApproves) {
  Served s;
  json d = deviceCode(s);
  std::string code = d["user_code"];
  for (const httplib::Headers& h :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong-secret"}},
        httplib::Headers{{"Cookie", "zindled_session=made-up"}},
        httplib::Headers{{"X-API-Key", s.key()}}}) {
    Answer a = approve(s, code, "approve", h);
    EXPECT_EQ(a.status, 401) << a.body;
  }
  Answer wrongForm =
      s.PostForm("/realms/vyr-mvp/device", "user_code=" + code + "&action=approve&secret=nope", {});
  EXPECT_EQ(wrongForm.status, 401);
  EXPECT_EQ(poll(s, d, kVerifier).doc["error"], "authorization_pending");

  // The page asks a stranger for the secret and typing it approves.
  Answer page = s.GetIdp("/realms/vyr-mvp/device?user_code=" + code);
  EXPECT_NE(page.body.find("name=\"secret\""), std::string::npos);
  Answer typed = s.PostForm(
      "/realms/vyr-mvp/device",
      "user_code=" + code + "&action=approve&secret=" + std::string(Served::kOwnerSecret), {});
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_NE(typed.header("Set-Cookie").find("HttpOnly; SameSite=Strict"), std::string::npos);
}

TEST(IdpOwner, TheLinkOpensASessionThatApproves) {
  Served s;
  json d = deviceCode(s);
  std::string code = d["user_code"];
  Answer link = s.GetIdp("/realms/vyr-mvp/device?user_code=" + code +
                         "&token=" + std::string(Served::kOwnerSecret));
  ASSERT_EQ(link.status, 303);
  // The secret leaves the address; the code stays.
  EXPECT_EQ(link.header("Location"), "/realms/vyr-mvp/device?user_code=" + code);
  std::string setCookie = link.header("Set-Cookie");
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  Answer page = s.GetIdp("/realms/vyr-mvp/device?user_code=" + code, {{"Cookie", cookie}});
  EXPECT_EQ(page.body.find("name=\"secret\""), std::string::npos);
  EXPECT_EQ(approve(s, code, "approve", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(s.GetIdp("/realms/vyr-mvp/device?token=wrong").status, 200);  // no session: the form
}

TEST(IdpOwner, WrongCodesLockOutOnlyTheClientThatTypedThem) {
  Served s;
  Answer link = s.GetIdp("/realms/vyr-mvp/device?token=" + std::string(Served::kOwnerSecret));
  std::string cookie = link.header("Set-Cookie").substr(0, link.header("Set-Cookie").find(';'));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(approve(s, "BCDF-GHJK", "approve", {{"Cookie", cookie}}).status, 400);
  }
  json d = deviceCode(s);
  EXPECT_EQ(approve(s, d["user_code"], "approve", {{"Cookie", cookie}}).status, 429);
  EXPECT_EQ(approve(s, d["user_code"]).status, 200);  // another client is not held back
}

TEST(IdpDeviceFlow, PkceIsRequired) {
  Served s;
  for (const std::string& form :
       {std::string("client_id=zindle-cli&scope=openid"),
        "client_id=zindle-cli&code_challenge=" + kChallenge,
        std::string("client_id=zindle-cli&code_challenge=short&code_challenge_method=S256")}) {
    Answer a = s.PostForm(kBase + "auth/device", form);
    EXPECT_EQ(a.status, 400) << form;
    EXPECT_EQ(a.doc["error"], "invalid_request") << form;
  }
}

// A refresh token used again after its rotation was stolen or copied: the
// whole sign-in (every token descending from it) is revoked.
TEST(IdpDeviceFlow, ReusedRefreshTokenRevokesItsFamily) {
  Served s;
  json first = signIn(s);
  json other = signIn(s);  // another sign-in: a family of its own
  Answer rotated = refresh(s, first["refresh_token"]);
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(refresh(s, first["refresh_token"]).doc["error"], "invalid_grant");
  EXPECT_EQ(refresh(s, rotated.doc["refresh_token"]).doc["error"], "invalid_grant");
  std::string newAccess = rotated.doc["access_token"];
  EXPECT_EQ(s.Get("/api/v1/me", {{"Authorization", "Bearer " + newAccess}}).status, 401);
  std::string otherAccess = other["access_token"];
  EXPECT_EQ(s.Get("/api/v1/me", {{"Authorization", "Bearer " + otherAccess}}).status, 200);
  EXPECT_EQ(refresh(s, other["refresh_token"]).status, 200);
}

// Sign-ins need no credentials, so what they store is bounded: codes are
// purged as they expire and only so many may wait.
TEST(IdpDeviceFlow, WaitingCodesAreBoundedAndPurged) {
  idp::Options opt;
  opt.maxWaitingCodes = 3;
  Served s({}, opt);
  for (int i = 0; i < 3; ++i) deviceCode(s);
  Answer full =
      s.PostForm(kBase + "auth/device", "client_id=zindle-cli&code_challenge=" + kChallenge +
                                            "&code_challenge_method=S256");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.doc["error"], "slow_down");
  auto later = platform::Now() + std::chrono::seconds(601);
  platform::SetClock([&later] { return later; });
  struct Restore {
    ~Restore() { platform::ResetClock(); }
  } restore;
  deviceCode(s);
  later += std::chrono::seconds(1300);  // past the grace in which late polls hear "expired"
  deviceCode(s);
  int rows = s.service().store().Read([](store::Conn& c) {
    auto& st = c.Prepare("SELECT count(*) FROM device_codes");
    st.Step();
    return static_cast<int>(st.Int(0));
  });
  EXPECT_EQ(rows, 1);
}

// Expired sign-in tokens go as new ones are issued, a bounded number per
// issue, not only when the service starts; those within a day of expiry
// stay (a refresh token presented again must still name its sign-in).
TEST(IdpTokens, ExpiredTokensArePurgedAsTokensAreIssuedBoundedPerPass) {
  Served s;
  double now = store::NowUnix();
  auto count = [&](double before) {
    return s.service().store().Read([&](store::Conn& c) {
      auto& st = c.Prepare("SELECT count(*) FROM tokens WHERE expires_unix < ?");
      st.Bind(before).Step();
      return static_cast<int>(st.Int(0));
    });
  };
  s.service().store().Write([&](store::Conn& c) {
    for (int i = 0; i < 250; ++i) {
      store::InsertToken(
          c, "old" + std::to_string(i),
          {"access", s.service().owner().id, "zindle-cli", now - 3 * 86400.0 + i, false, "f"});
    }
    for (int i = 0; i < 5; ++i) {
      store::InsertToken(
          c, "recent" + std::to_string(i),
          {"refresh", s.service().owner().id, "zindle-cli", now - 3600.0, false, "f"});
    }
  });
  s.service().IssueTokens(s.service().owner().id, "zindle-cli");
  EXPECT_EQ(count(now - 2 * 86400.0), 150);  // one pass: 100 of the oldest
  s.service().IssueTokens(s.service().owner().id, "zindle-cli");
  s.service().IssueTokens(s.service().owner().id, "zindle-cli");
  EXPECT_EQ(count(now - 2 * 86400.0), 0);
  EXPECT_EQ(count(now), 5);  // expired within the day: kept
}

TEST(IdpHosts, LooseHostFormsNeverReachTheIssuer) {
  Served s;
  for (const char* host : {"localhost:1@evil.example", "evil.example", "localhost:80:80",
                           "127.0.0.1 evil", "localhost.:x"}) {
    Answer a = s.GetIdp("/realms/vyr-mvp/.well-known/openid-configuration", {{"Host", host}});
    EXPECT_EQ(a.status, 421) << host << " " << a.body;
  }
  Answer ok =
      s.GetIdp("/realms/vyr-mvp/.well-known/openid-configuration", {{"Host", "localhost:8888"}});
  EXPECT_EQ(ok.doc["issuer"], "http://localhost:8888/realms/vyr-mvp");
}

}  // namespace
}  // namespace zindle::zindled::testing
