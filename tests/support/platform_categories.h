#pragma once
// The platform's copy of a user's app categories, for fake platforms that
// keep what the client uploads. The client uploads (POST "Box/mygame") the
// categories as [{"name":key,"apps":[id,...]},...]; the platform answers a
// fetch (GET "Box/mygame") with whole app objects:
// {"resultCode":1,"result":[{"name":key,"apps":[{...app object...},...]},...]}.
//
//   api.on("POST", "/Box/mygame", [&](const fake::Request& r) { stored = fake::envelope_data(r.body); ... });
//   api.on("GET", "/Box/mygame", [&](const fake::Request&) {
//     return fake::Reply::json(test_support::categories_reply(stored, [&](std::uint64_t id) { return objects[id]; }));
//   });

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

// The fetch reply for the uploaded categories `uploaded` ("" or anything that
// is not such an array: no categories); `app_object` gives each app's object.
inline std::string categories_reply(const std::string& uploaded,
                                    const std::function<std::string(std::uint64_t)>& app_object) {
  rapidjson::Document doc;
  doc.Parse(uploaded.c_str());
  std::string out = R"({"resultCode":1,"result":[)";
  if (!doc.HasParseError() && doc.IsArray()) {
    for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
      out += std::string(i ? "," : "") + R"({"name":")" + doc[i]["name"].GetString() + R"(","apps":[)";
      for (rapidjson::SizeType j = 0; j < doc[i]["apps"].Size(); ++j)
        out += (j ? "," : "") + app_object(doc[i]["apps"][j].GetUint64());
      out += "]}";
    }
  }
  return out + "]}";
}

}  // namespace test_support
