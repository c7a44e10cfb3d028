/*
 * Tests that client request settings come from the installed deployment. An empty deployment gives
 * local-machine endpoints and built-in secrets of fixed sizes. A deployment value wins over the
 * default but loses to a non-empty API base set in code. The tests share global state, so each one
 * installs its own deployment and resets the base first.
 */
#include "webapi/service_settings.h"

#include "foundation/deployment.h"
#include "webapi/cipher.h"
#include "webapi/signing.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceSettings, DefaultsStayOnThisMachine) {
  Trel::deployment::install(Trel::deployment::from_json("{}"));
  // An empty base is reset here because a base left by another test would hide the deployment's
  // value.
  ClientRequest::SetApiBaseUrl("");
  EXPECT_EQ(ClientRequest::ApiBaseUrl(), "https://localhost:18443/");
  EXPECT_EQ(ClientRequest::ApiRelayBaseUrl(), "https://localhost:18443");
  EXPECT_EQ(ClientRequest::InfoServiceUrl(), "https://localhost:18443");
  EXPECT_EQ(ClientRequest::AccountServiceUrl(), "https://localhost:18443");
  EXPECT_EQ(ClientRequest::PackageDownloadUrl(), "http://localhost:18080");
  // Built-in secrets are settings too, with values of the right form.
  EXPECT_EQ(ClientRequest::SystemToken().size(), 40u);
  EXPECT_EQ(Trel::cipher::RequestCipherKey().size(), 8u);
  EXPECT_EQ(Trel::cipher::RequestCipherIv().size(), 8u);
}

TEST(ServiceSettings, DeploymentAndFallbackBase) {
  Trel::deployment::install(Trel::deployment::from_json(
      R"({"ApiBaseUrl":"https://api.example.test/","SystemToken":"abc","RequestCipherKey":"12345678"})"));
  ClientRequest::SetApiBaseUrl("");
  EXPECT_EQ(ClientRequest::ApiBaseUrl(), "https://api.example.test/");
  // A non-empty base overrides the deployment's ApiBaseUrl; setting it back to empty lets the
  // deployment value show again for the later tests.
  ClientRequest::SetApiBaseUrl("https://fallback.example.test/");
  EXPECT_EQ(ClientRequest::ApiBaseUrl(), "https://fallback.example.test/");
  ClientRequest::SetApiBaseUrl("");
  EXPECT_EQ(ClientRequest::SystemToken(), "abc");
  EXPECT_EQ(Trel::cipher::RequestCipherKey(), "12345678");
}

TEST(ServiceSettings, SessionIsReplacedAndClearedAsAWhole) {
  ClientRequest::SetCurrentSession(42, "tok");
  auto s = ClientRequest::CurrentSession();
  EXPECT_EQ(s.ravoId, 42u);
  EXPECT_EQ(s.token, "tok");
  // Clearing resets both halves together, to id 0 and an empty token.
  ClientRequest::ClearCurrentSession();
  EXPECT_EQ(ClientRequest::CurrentRavoId(), 0u);
  EXPECT_EQ(ClientRequest::CurrentToken(), "");
}

}  // namespace
