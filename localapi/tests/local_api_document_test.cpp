// The local API's reference (docs/local-api.md) lists exactly the routes the
// server registers: each route once, by its method and its pattern as the
// route table writes it (the access-code paths by their labels), so the two
// cannot drift apart. What the reference says of the replies is checked
// against the built client core by tests/e2e_ravo/local_api_reference_e2e_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "localapi/route_table.h"

namespace {

// A route is listed where a line begins a table row or a heading with it:
// "| `GET /apps` | ..." or "### `POST /task`".
std::vector<std::string> DocumentedRoutes(const std::string& text) {
  static const std::regex listed(R"(^(?:\| |### )`(GET|POST) ([^`]+)`)");
  std::vector<std::string> routes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, listed)) routes.push_back(m[1].str() + " " + m[2].str());
  }
  return routes;
}

std::vector<std::string> RegisteredRoutes() {
  Trel::bus::ravo_bus bus(1);
  std::vector<std::string> routes;
  for (const auto& r : localapi::build_route_table({bus, std::string(41, 'A'), std::string(41, 'B')})) {
    routes.push_back(std::string(r.method == Trel::http_get ? "GET" : r.method == Trel::http_post ? "POST" : "?") +
                     " " + r.label);
  }
  return routes;
}

// What `a` holds more often than `b`.
std::vector<std::string> Surplus(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& one : v) s += "  " + one + "\n";
  return s;
}

TEST(LocalApiDocument, ListsEveryRegisteredRouteOnceAndNoOther) {
  std::ifstream in(RAVO_LOCAL_API_DOC);
  ASSERT_TRUE(in) << RAVO_LOCAL_API_DOC;
  std::stringstream text;
  text << in.rdbuf();
  const auto documented = DocumentedRoutes(text.str());
  const auto registered = RegisteredRoutes();
  EXPECT_EQ(Surplus(registered, documented), std::vector<std::string>{})
      << "registered but not listed (once) in docs/local-api.md:\n" << Lines(Surplus(registered, documented));
  EXPECT_EQ(Surplus(documented, registered), std::vector<std::string>{})
      << "listed in docs/local-api.md but not registered (or listed twice):\n"
      << Lines(Surplus(documented, registered));
  EXPECT_EQ(documented.size(), registered.size());
}

// The listing rule itself, on rows a maintainer might write.
TEST(LocalApiDocument, FindsRoutesOnlyWhereARowOrHeadingBeginsWithThem) {
  const struct {
    const char* line;
    std::vector<std::string> found;
  } cases[] = {
      {"| `GET /apps` | none | the games |", {"GET /apps"}},
      {"### `POST ^/protoapi/(.+)$`", {"POST ^/protoapi/(.+)$"}},
      {"| `GET /token=<access code>` | the code |", {"GET /token=<access code>"}},
      {"See `GET /apps` for the list.", {}},
      {"| /apps | `GET /apps` |", {}},
      {"| `PUT /apps` | |", {}},
      {"|`GET /apps`|", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DocumentedRoutes(c.line), c.found) << c.line;
}

}  // namespace
