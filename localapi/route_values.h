#pragma once
// Reading a route's values: JSON body members, query members and the sub-
// matches of its pattern. Missing or unreadable values read as 0, the empty
// text or false, and no route refuses a request for that reason.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/http_message.h"
#include "foundation/json.h"
#include "foundation/url.h"

namespace localapi {

class route_values {
 public:
  explicit route_values(const Trel::http_request& request) : request_(request) {}

  const Trel::http_request& request() const { return request_; }

  // The body parsed once, on first use.
  const Trel::json_document& body() const {
    if (!body_) body_ = std::make_unique<Trel::json_document>(request_.body);
    return *body_;
  }
  // The query split before it is decoded, so an encoded "&" or "=" stays
  // inside its value.
  const Trel::url_query& query() const {
    if (!query_) query_.emplace(Trel::url_query::from_encoded(request_.raw_query));
    return *query_;
  }

  unsigned long long body_uint64(const char* name) const {
    std::uint64_t value = 0;
    body().get_uint64(name, value);
    return value;
  }
  int body_int(const char* name) const {
    std::int32_t value = 0;
    body().get_int(name, value);
    return value;
  }
  long long body_int64(const char* name) const { return Trel::json::get_int64(body().root(), name); }
  std::string body_text(const char* name) const {
    std::string value;
    body().get_string(name, value);
    return value;
  }
  bool body_bool(const char* name) const {
    bool value = false;
    body().get_bool(name, value);
    return value;
  }
  unsigned long long query_uint64(const char* name) const {
    std::uint64_t value = 0;
    query().get_uint64(name, value);
    return value;
  }
  std::string query_text(const char* name) const {
    std::string value;
    query().get(name, &value);
    return value;
  }

 private:
  const Trel::http_request& request_;
  mutable std::unique_ptr<Trel::json_document> body_;
  mutable std::optional<Trel::url_query> query_;
};

// Readers for the forwarding routes: each names where one value comes from.
struct body_uint64 {
  const char* name;
  unsigned long long operator()(const route_values& v) const { return v.body_uint64(name); }
};
struct body_text {
  const char* name;
  std::string operator()(const route_values& v) const { return v.body_text(name); }
};
struct body_bool {
  const char* name;
  bool operator()(const route_values& v) const { return v.body_bool(name); }
};
struct query_uint64 {
  const char* name;
  unsigned long long operator()(const route_values& v) const { return v.query_uint64(name); }
};
struct query_text {
  const char* name;
  std::string operator()(const route_values& v) const { return v.query_text(name); }
};
struct whole_body {
  std::string operator()(const route_values& v) const { return v.request().body; }
};

}  // namespace localapi
