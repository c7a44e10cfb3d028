#pragma once
// ThisUser on a bus of its own against two fake platforms on loopback: the
// primary API base (which also serves the member information) and the
// fallback base. The settings and the login record are recorded, not written.

#include "account/login_record_layout.h"
#include "account/this_user.h"
#include "foundation/json.h"
#include "webapi/tests/platform_fixture.h"

#include <rapidjson/document.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace account_test {

constexpr std::uint64_t kBigRavoId = 4294967301ULL;  // above 2^32
constexpr char kToken[] = "tok-\"A\"-secret";
constexpr char kUserId[] = "user/A 1";
constexpr char kEncodeId[] = "user%2fA+1";  // lower-case digits, a blank as "+"
constexpr char kMemberPath[] = "/api/MemberAPI/MemberInfo";

inline std::string SuccessReply(std::uint64_t ravoId = kBigRavoId, const std::string& token = kToken,
                                const std::string& userId = kUserId, const std::string& nick = R"(Nick \"A\")") {
  return fmt::format(
      R"({{"resultCode":1,"result":{{"token":"{}","ravoId":{},"nick":"{}","avatar":"https://img/a.png",)"
      R"("userId":"{}","isdev":1}}}})",
      Trel::json::escape(token), ravoId, nick, userId);
}

inline std::string MemberReply() { return R"({"resultCode":1,"data":{"memberstate":3,"expirestime":1893456000123}})"; }

struct SavedAccount {
  std::string userName, digest;
  bool rememberMe = false, autoLogin = false;
};

class AccountTest : public webapi_test::PlatformTest {
 protected:
  // The settings keep the saved accounts in saved_; the login record keeps
  // what is published in published_. Either throws once told to fail.
  class Settings final : public ThisUser::Settings {
   public:
    explicit Settings(AccountTest& t) : t_(t) {}
    void SaveAccount(const std::string& name, const std::string& digest, bool remember, bool automatic) override {
      if (fail) throw std::runtime_error("disk full");
      std::lock_guard lock(t_.mutex_);
      t_.saved_.push_back({name, digest, remember, automatic});
    }
    std::string LanguageCode() const override { return "zh_CN"; }
    std::int32_t RegionId() const override { return 0; }
    bool fail = false;

   private:
    AccountTest& t_;
  };
  class LoginRecord final : public ThisUser::LoginRecord {
   public:
    explicit LoginRecord(AccountTest& t) : t_(t) {}
    void Publish(const login_record::values& v) override {
      {
        std::lock_guard lock(t_.mutex_);
        t_.published_.push_back(v);
      }
      if (fail) throw std::runtime_error("no room");
    }
    bool fail = false;

   private:
    AccountTest& t_;
  };

  void SetUp() override {
    PlatformTest::SetUp();
    fake::Options options;
    options.folder = folder_ / "fallback";
    options.keys = webapi_test::test_keys();
    fallback_ = std::make_unique<fake::FakePlatform>(options);
    // Both fakes' certificates come from CAs of their own: trust both.
    MergeCaFiles();
    api_->on("GET", kMemberPath, fake::Reply::json(MemberReply()));
    user_ = ThisUser::MakeForBus(bus_);
    user_->SetParts(ThisUser::Parts{.settings = &settings_, .loginRecord = &loginRecord_});
    Trel::bus::subscribe<kLoginSucceeded>(
        bus_,
        [this] {
          std::lock_guard lock(mutex_);
          ++loginEvents_;
        },
        "test");
  }

  void TearDown() override {
    user_.reset();
    fallback_.reset();
    PlatformTest::TearDown();
  }

  void MergeCaFiles() {
    const auto merged = folder_ / "cas.pem";
    std::ofstream out(merged);
    for (const auto* fake : {api_.get(), fallback_.get()}) {
      std::ifstream in(fake->ca_file());
      out << in.rdbuf() << "\n";
    }
    out.close();
    webapi_test::install_settings(
        api_->base_url(), "http://127.0.0.1:9", merged,
        fmt::format(R"(,"FallbackApiBaseUrl":"{}/","MemberServiceUrl":"{}")", fallback_->base_url(), api_->base_url()));
  }

  std::string Login(const std::string& name, const std::string& password, bool remember = false,
                    const std::string& otp = "") {
    return Trel::bus::call<kLogin>(bus_, name, password, otp, remember, false);
  }

  // The requests of one path that a fake saw.
  static std::vector<fake::Request> Seen(const fake::FakePlatform& api, const std::string& path) {
    std::vector<fake::Request> out;
    for (auto& r : api.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // The "data" member of an envelope, parsed.
  static rapidjson::Document Data(const fake::Request& r) {
    rapidjson::Document doc;
    doc.Parse(fake::envelope_data(r.body).c_str());
    return doc;
  }

  int LoginEvents() {
    std::lock_guard lock(mutex_);
    return loginEvents_;
  }

  std::unique_ptr<fake::FakePlatform> fallback_;
  std::mutex mutex_;
  std::vector<SavedAccount> saved_;
  std::vector<login_record::values> published_;
  int loginEvents_ = 0;
  Settings settings_{*this};
  LoginRecord loginRecord_{*this};
  Trel::bus::ravo_bus bus_{1};  // after what its listeners use, before the user it calls
  std::unique_ptr<ThisUser> user_;
};

}  // namespace account_test
