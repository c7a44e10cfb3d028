// Hardware survey, machine identity and machine descriptor.
#include "platform_fixture.h"
#include "platform/known_folders.h"
#include "webapi/cipher.h"
#include "webapi/hardware_info.h"
#include "webapi/machine_descriptor.h"
#include "webapi/machine_identity.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <future>

namespace {

class FakeProbe : public ISystemProbe {
 public:
  std::string brand = "       Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz";
  std::vector<GraphicsAdapter> adapters;
  std::string product = "Windows 10 Pro";
  bool wide = true;
  std::uint64_t memory = 8ULL << 30;
  std::string cpu_brand() override { return brand; }
  std::vector<GraphicsAdapter> graphics_adapters() override { return adapters; }
  std::string os_product_name() override { return product; }
  bool is_64bit() override { return wide; }
  std::uint64_t physical_memory() override { return memory; }
};

TEST(HardwareText, CleaningRules) {
  using namespace hardware_text;
  EXPECT_EQ(CleanCpuName("       Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz"), "Intel Core i7-4770 CPU @ 3.40GHz");
  EXPECT_EQ(CleanCpuName("A(R) B(R) C  "), "A B(R) C");
  EXPECT_EQ(CleanCpuName(std::string("Brand\0junk", 10)), "Brand");
  EXPECT_EQ(CleanCpuName("Intel\xE2\x84\xA2 Core"), "Intel") << "the text ends at the first byte above 0x7F";
  EXPECT_EQ(CleanAdapterName("ATI Radeon HD 5450"), "AMD Radeon HD 5450");
  EXPECT_EQ(CleanAdapterName("Intel(R) HD Graphics 4600"), "Intel HD Graphics 4600");
  EXPECT_EQ(CleanAdapterName("X @ Y @ Z"), "X  Y @ Z");
  EXPECT_EQ(OsName("Windows 10 Pro", true), "Windows 10 Pro 64bit");
  EXPECT_EQ(OsName("Windows 7 Ultimate", false), "Windows 7 Ultimate 32bit");
  EXPECT_EQ(OsName("Microsoft Windows 7 |C:\\Windows", true), "Microsoft Windows 7");
}

TEST(HardwareInfoTest, SurveyThroughAProbe) {
  struct row {
    std::vector<GraphicsAdapter> adapters;
    const char* gpu1;
    std::uint64_t gpu1_memory;
    const char* gpu2;
  };
  const row rows[] = {
      {{}, "", 0, ""},
      {{{"ATI Radeon HD 5450", 1ULL << 30}}, "AMD Radeon HD 5450", 1ULL << 30, ""},
      {{{"Intel(R) UHD 630", 0}, {"NVIDIA RTX", 8ULL << 30}}, "Intel UHD 630", 0, "NVIDIA RTX"},
      {{{"a", 1}, {"b", 2}, {"virtual", 3}}, "a", 1, "b"},  // a third adapter does not hide the first two
  };
  for (const auto& r : rows) {
    auto probe = std::make_unique<FakeProbe>();
    probe->adapters = r.adapters;
    HardwareInfo survey(std::move(probe));
    HardwareRecord info = survey.GetInfo();
    EXPECT_EQ(info.cpu, "Intel Core i7-4770 CPU @ 3.40GHz");
    EXPECT_EQ(info.gpu1, r.gpu1);
    EXPECT_EQ(info.gpu1Memory, r.gpu1_memory);
    EXPECT_EQ(info.gpu2, r.gpu2);
    EXPECT_EQ(info.directx, "DirectX");
    EXPECT_EQ(info.os, "Windows 10 Pro 64bit");
    EXPECT_EQ(info.memory, (8ULL << 30) + 104857600);
  }
}

TEST(HardwareInfoTest, ThisMachine) {
  HardwareRecord info = HardwareInfo().GetInfo();
  EXPECT_FALSE(info.cpu.empty());
  // Only the first "(R)" goes: "Intel(R) Xeon(R) Processor" keeps the second.
  const auto marks = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("(R)"); at != std::string::npos; at = text.find("(R)", at + 1)) ++n;
    return n;
  };
  const std::size_t in_brand = marks(MakeLinuxSystemProbe()->cpu_brand());
  EXPECT_EQ(marks(info.cpu), in_brand == 0 ? 0 : in_brand - 1) << info.cpu;
  EXPECT_EQ(info.cpu.front() == ' ' || info.cpu.back() == ' ', false);
  EXPECT_GT(info.memory, HardwareInfo::kMemoryAllowance);
  EXPECT_NE(info.os.find("64bit"), std::string::npos) << info.os;
  EXPECT_EQ(info.directx, "DirectX");
  EXPECT_EQ(HardwareInfo().GetInfo().cpu, info.cpu) << "stable";
}

TEST(HardwareInfoTest, FileVersion) {
  test_support::temp_folder folder;
  std::ofstream(folder / "Ravo.version") << "1.2.3.4\n";
  std::ofstream(folder / "Ravo") << "";
  EXPECT_EQ(Trel::CLocalConfigure::GetFileVersion((folder / "Ravo").string()), "1.2.3.4");
  EXPECT_EQ(Trel::CLocalConfigure::GetFileVersion((folder / "Other").string()), "");
  EXPECT_EQ(Trel::CLocalConfigure::GetFileVersion(platform::executable_path().string()), RAVO_VERSION);
}

TEST(MachineIdentityTest, AddressTexts) {
  const unsigned char bytes[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
  EXPECT_EQ(machine_identity::FormatAdapterAddress(bytes, 7), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(machine_identity::FormatAdapterAddress(bytes, 5), "");
  EXPECT_EQ(machine_identity::AdapterAddressFromText("02:fc:00:00:0a:01"), "02-FC-00-00-0A-01");
  EXPECT_EQ(machine_identity::AdapterAddressFromText("02:fc:00"), "");
  EXPECT_EQ(machine_identity::AdapterAddressFromText("02:fc:00:00:0a:01:77"), "");
  EXPECT_EQ(machine_identity::RemoveBlanks("AB 12 CD"), "AB12CD");
}

TEST(MachineIdentityTest, ThisMachineHasAStableAddress) {
  std::string first = machine_identity::FirstAdapterAddress();
  ASSERT_EQ(first.size(), 17u) << first;
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(i % 3 == 2 ? first[i] == '-' : std::isxdigit(static_cast<unsigned char>(first[i])) && !std::islower(first[i]))
        << first;
  EXPECT_EQ(machine_identity::FirstAdapterAddress(), first);
  MachineIdentity identity;
  identity.Start();
  EXPECT_EQ(identity.Get(), first);
}

TEST(MachineIdentityTest, ReadersWaitForTheCollectorBoundedly) {
  webapi_test::install_settings("https://localhost:1", "http://localhost:1", "");
  std::promise<void> go;
  auto gate = go.get_future().share();
  MachineIdentity slow([gate] {
    gate.wait();
    return std::map<std::int32_t, std::string>{{0, "00-1A-2B-3C-4D-5E"}};
  });
  slow.Start();
  EXPECT_EQ(slow.Get(), "") << "not ready within the (scaled) wait";
  go.set_value();
  // Once the collector is done, every reader gets the value.
  std::string got;
  for (int i = 0; i < 20 && got.empty(); ++i) got = slow.Get();
  EXPECT_EQ(got, "00-1A-2B-3C-4D-5E");
}

TEST(MachineDescriptorTest, JsonAndMachineCode) {
  webapi_test::install_settings("https://localhost:1", "http://localhost:1", "");
  EXPECT_EQ(Trel::machine_info_json("00-1A-2B-3C-4D-5E", "box"), R"({"mac":"00-1A-2B-3C-4D-5E","hostname":"box"})");
  EXPECT_EQ(Trel::machine_info_json("", "box"), R"({"mac":"","hostname":"box"})");
  EXPECT_EQ(Trel::machine_info_json("x", "a\"b"), R"({"mac":"x","hostname":"a\"b"})") << "escaped";

  std::string descriptor = Trel::get_machine_info_json();
  rapidjson::Document doc;
  doc.Parse(descriptor.c_str());
  ASSERT_FALSE(doc.HasParseError()) << descriptor;
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc.MemberCount(), 2u);
  EXPECT_EQ(std::string(doc["mac"].GetString()), machine_identity::FirstAdapterAddress());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(doc["hostname"].GetString(), host);

  std::string code = Trel::get_machine_code();
  EXPECT_EQ(DesDecryptFromHex(code), descriptor);
  // openssl enc -des-cbc -K 546b33792d446573 -iv 31762d5433737421 of the descriptor below
  EXPECT_EQ(DesEncryptToHexWithKey("Tk3y-Des", R"({"mac":"02-FC-00-00-00-01","hostname":"box"})"),
            "505DA4CAC83A4275F8C52F59BD8ABEE84EA926D84C03FD08EF65C9C005CA412E9D03D3160FDA025DEBCB1F468F7B0557");
}

}  // namespace
