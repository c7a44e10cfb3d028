// The session the user-signed requests carry comes from the source given to
// the signing, read again at every request.
#include "webapi/signing.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// A source whose session the test replaces.
class SwitchableSource final : public webapi::session_source {
 public:
  // Each set swaps in a fresh immutable session through the atomic pointer, so a concurrent
  // current() sees the old or the new session whole, never a mix of fields.
  void set(webapi::session s) { value_.store(std::make_shared<const webapi::session>(std::move(s))); }
  std::shared_ptr<const webapi::session> current() const override { return value_.load(); }

 private:
  // Starts from a default-constructed session rather than null; the first expectation reads it as
  // ravoId 0 with an empty token.
  std::atomic<std::shared_ptr<const webapi::session>> value_{std::make_shared<const webapi::session>()};
};

// Keeps the signed query only up to "&sign=", so expectations don't depend on the signature; if
// the marker is absent, npos makes substr keep the whole query.
std::string Identification() {
  const std::string query = ClientRequest::UserSignedQuery("");
  return query.substr(0, query.find("&sign="));
}

TEST(SigningSession, RequestsCarryTheGivenSourcesSessionOfTheMoment) {
  auto source = std::make_shared<SwitchableSource>();
  ClientRequest::UseSessionSource(source);
  EXPECT_EQ(Identification(), "ravoId=0&token=&platform=2");

  // The cases run in order, each on the state the previous one left. Id 4294967297 needs more than
  // 32 bits and must print whole. The quote in the token stays raw in the query but is escaped as
  // \" in the JSON envelope. After SetCurrentSession, source updates are ignored until
  // UseSessionSource is called again.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string identification;
    std::string envelopeStart;
  } cases[] = {
      {"the source publishes a session", [&] { source->set({4294967297ULL, "tok\"1", "id"}); },
       "ravoId=4294967297&token=tok\"1&platform=2", R"({"data":{},"ravoId":4294967297,"token":"tok\"1",)"},
      {"and another", [&] { source->set({5, "t5", ""}); }, "ravoId=5&token=t5&platform=2",
       R"({"data":{},"ravoId":5,"token":"t5",)"},
      {"a fixed session replaces the source", [] { ClientRequest::SetCurrentSession(6, "t6"); },
       "ravoId=6&token=t6&platform=2", R"({"data":{},"ravoId":6,"token":"t6",)"},
      {"the source no longer counts", [&] { source->set({7, "t7", ""}); }, "ravoId=6&token=t6&platform=2",
       R"({"data":{},"ravoId":6,"token":"t6",)"},
      {"no source is the empty session", [] { ClientRequest::UseSessionSource(nullptr); },
       "ravoId=0&token=&platform=2", R"({"data":{},"ravoId":0,"token":"",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(Identification(), c.identification);
    // rfind with position 0 is a prefix test, and on failure the full envelope is printed.
    EXPECT_EQ(ClientRequest::UserEnvelope("{}").rfind(c.envelopeStart, 0), 0u) << ClientRequest::UserEnvelope("{}");
  }
}

}  // namespace
