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

Answer approve(Served& s, const std::string& code, const std::string& action = "approve",
               httplib::Headers headers = {}) {
  return s.PostForm("/realms/vyr-mvp/device", "user_code=" + code + "&action=" + action, headers);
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
  Answer foreignHost = approve(s, other["user_code"], "approve", {{"Host", "evil.example:8888"}});
  EXPECT_EQ(foreignHost.status, 421);
  Answer crossSite = approve(s, other["user_code"], "approve", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(poll(s, other, kVerifier).doc["error"], "authorization_pending");
}

TEST(IdpDeviceFlow, AutoApproveOnlyWhenAsked) {
  idp::Options opt;
  opt.autoApprove = true;
  Served s({}, opt);
  json d = deviceCode(s);
  EXPECT_EQ(poll(s, d, kVerifier).status, 200);
}

}  // namespace
}  // namespace zindle::zindled::testing
