/*
 * Builds the machine descriptor from this machine's identity and host name, and enciphers it into
 * the machine code.
 */
#include "webapi/machine_descriptor.h"

#include "webapi/cipher.h"
#include "webapi/machine_identity.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

namespace Trel {

std::string machine_info_json(const std::string& mac, const std::string& hostname) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("mac");
  writer.String(mac.c_str(), static_cast<rapidjson::SizeType>(mac.size()));
  writer.Key("hostname");
  writer.String(hostname.c_str(), static_cast<rapidjson::SizeType>(hostname.size()));
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::string get_machine_info_json() {
  char name[256] = {};
  std::string hostname;
  // The buffer starts zeroed and one byte is held back, so a cut-off name still ends in NUL; on
  // failure the host name is empty.
  if (gethostname(name, sizeof name - 1) == 0) hostname = name;
  // One collector per process, started on first use; it lives to the end.
  static MachineIdentity identity;
  // Static initialisation runs Start once, even with concurrent callers; the first Get may then
  // wait for the collector.
  static const bool started = (identity.Start(), true);
  (void)started;
  return machine_info_json(identity.Get(), hostname);
}

std::string get_machine_code() { return DesEncryptToHexWithKey(cipher::RequestCipherKey(), get_machine_info_json()); }

}  // namespace Trel
