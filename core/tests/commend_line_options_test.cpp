/*
 * Tests two parts. CommendLineOptions parses the start-up command line with Parse and text
 * forwarded by a second instance with ParseForwarded. UrlCommandRegistry splits URL-style
 * arguments and dispatches them to named handlers. URL commands that carry text or an id are
 * posted on a bus, so RecordingBus subscribes to those messages and collects them, and Posts waits
 * on a marker message before handing them over. Two parameterised tables list command lines with
 * the fields they must leave, and forwarded texts with the command, id and posts they must
 * produce. The remaining tests cover help output, autorun, quoting and handler failure.
 */
#include "core/commend_line_options.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <sstream>
#include <string>
#include <vector>

namespace {

// One bus delivery: the message kind, plus the text payload for text messages or the id for id
// messages. The defaulted equality lets whole vectors be compared.
struct Post {
  RavoMessage message;
  std::string text;
  std::uint64_t appId = 0;
  bool operator==(const Post&) const = default;
};

// Records what the URL commands post on a bus of its own.
class RecordingBus {
 public:
  RecordingBus() {
    // Text-carrying messages record the string with id 0; id-carrying ones record an empty text
    // and the id. The outer lambdas capture the message kind, so one handler shape serves each
    // subscription.
    auto text = [this](RavoMessage m) { return [this, m](std::string t) { Add({m, std::move(t), 0}); }; };
    auto app = [this](RavoMessage m) { return [this, m](unsigned long long id) { Add({m, "", id}); }; };
    Trel::bus::subscribe<kOpenUri>(bus, text(kOpenUri), "test");
    Trel::bus::subscribe<kNewWindow>(bus, text(kNewWindow), "test");
    Trel::bus::subscribe<kRefund>(bus, text(kRefund), "test");
    Trel::bus::subscribe<kUploadPackage>(bus, app(kUploadPackage), "test");
    Trel::bus::subscribe<kInstallLocal>(bus, app(kInstallLocal), "test");
  }
  // Everything posted so far: deliveries keep posting order, so once a marker
  // posted now has arrived, so has all that came before it.
  std::vector<Post> Posts() {
    // The marker goes out as a kRefund, which the constructor already records, so it lands in
    // posts_ like any other post.
    Trel::bus::post<kRefund>(bus, std::string(kMarker));
    std::unique_lock lock(mutex_);
    // Waits until the marker is the newest entry; any other last entry means the marker has not
    // been delivered yet.
    arrived_.wait(lock, [this] { return !posts_.empty() && posts_.back().text == kMarker; });
    // The marker itself is dropped from the result, and the store is then cleared so the next call
    // starts empty.
    std::vector<Post> result(posts_.begin(), posts_.end() - 1);
    posts_.clear();
    return result;
  }
  Trel::bus::ravo_bus bus{1};

 private:
  static constexpr const char* kMarker = "<end of posts>";
  // Runs on the bus's delivery side, so the lock guards posts_ against Posts reading it at the
  // same time.
  void Add(Post p) {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(p));
    arrived_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Post> posts_;
};

// Observable result of one start-up command line.
struct Fields {
  int clearCache = 0;
  // These defaults are what the empty command line must leave, so every table row states only its
  // differences from them.
  int update = -1;
  bool autoRun = false, skipUpdate = false, crashReport = true, makeSetting = false, guest = false;
  std::string country, language;
  int command = 0;
  std::uint64_t appId = 0x7FFFFFFF;
  bool error = false;  // text written to standard output
};

struct ParseCase {
  std::vector<std::string> args;
  Fields want;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, FieldsAndErrorText) {
  const ParseCase& c = GetParam();
  RecordingBus recorder;
  CommendLineOptions options(recorder.bus);
  // Parse takes argv-style input, so a program path goes first and the case's arguments follow.
  std::vector<std::string> args{"/opt/ravo/Ravo"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::ostringstream out, err;
  // Every row, rejected ones included, must let start-up continue; a rejection shows up only as
  // text on out.
  ASSERT_TRUE(options.Parse(args, out, err));

  const Fields& w = c.want;
  EXPECT_EQ(options.clearCache, w.clearCache);
  EXPECT_EQ(options.update, w.update);
  EXPECT_EQ(options.autoRun, w.autoRun);
  EXPECT_EQ(options.skipUpdate, w.skipUpdate);
  EXPECT_EQ(options.crashReport, w.crashReport);
  EXPECT_EQ(options.makeSetting, w.makeSetting);
  EXPECT_EQ(options.guest, w.guest);
  EXPECT_EQ(options.country, w.country);
  EXPECT_EQ(options.language, w.language);
  EXPECT_EQ(options.command, w.command);
  EXPECT_EQ(options.appId, w.appId);
  // Error text goes to the out stream, and err stays empty for every row.
  EXPECT_EQ(!out.str().empty(), w.error) << out.str();
  if (w.error) {
    EXPECT_NE(out.str().back(), '\n') << "error text ends without a line end";
  }
  EXPECT_TRUE(err.str().empty());
}

// Builds expected fields by starting from the defaults and applying one lambda.
Fields With(auto change) {
  Fields f;
  change(f);
  return f;
}

// --upd is accepted as a prefix of --update, while --u is rejected because --update and
// --uninstall both begin with it. The %original_token% value must be reported as an error and
// leave update at its default.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseTable,
    ::testing::Values(
        ParseCase{{}, {}},
        // A browser link: the URL is an unnamed argument, accepted and acted on by the scan.
        ParseCase{{"pelmo://runapp/?id=5"}, With([](Fields& f) { f.command = 21; f.appId = 5; })},
        // Only the first option of the chain acts.
        ParseCase{{"--skipupdate", "--runapp", "5"}, With([](Fields& f) { f.skipUpdate = true; })},
        ParseCase{{"--country", "CN", "--language", "en"},
                  With([](Fields& f) { f.country = "CN"; f.language = "en"; })},
        ParseCase{{"--skipupdate", "--country", "CN", "--language", "en"},
                  With([](Fields& f) { f.skipUpdate = true; })},
        ParseCase{{"--autorun", "pelmo://runapp/?id=5"}, With([](Fields& f) { f.autoRun = true; })},
        ParseCase{{"-sa"}, With([](Fields& f) { f.autoRun = true; })},
        ParseCase{{"--guest", "--makesetting"},
                  With([](Fields& f) { f.guest = true; f.makeSetting = true; })},
        ParseCase{{"--nreport", "--guest"}, With([](Fields& f) { f.crashReport = false; f.guest = true; })},
        ParseCase{{"--app", "8"}, With([](Fields& f) { f.command = 20; f.appId = 8; })},
        ParseCase{{"--uninstall=9"}, With([](Fields& f) { f.command = 22; f.appId = 9; })},
        ParseCase{{"--install", "9"}, {}},
        // The Updater's restart option means "skip the update check".
        ParseCase{{"-su"}, With([](Fields& f) { f.skipUpdate = true; })},
        ParseCase{{"--update", "7"}, With([](Fields& f) { f.update = 7; })},
        // Unambiguous prefixes, adjacent values.
        ParseCase{{"--upd", "2", "-c3"}, With([](Fields& f) { f.update = 2; f.clearCache = 3; })},
        // Rejected while reading: nothing stored, the update preference untouched, the scan still runs.
        ParseCase{{"--bogus", "pelmo://runapp?id=9"},
                  With([](Fields& f) { f.error = true; f.command = 21; f.appId = 9; })},
        ParseCase{{"--u", "1"}, With([](Fields& f) { f.error = true; })},
        ParseCase{{"--runapp"}, With([](Fields& f) { f.error = true; })},
        // Rejected while storing: what stood before the failing option is kept.
        ParseCase{{"--runapp", "5", "--runapp", "6"},
                  With([](Fields& f) { f.error = true; f.command = 21; f.appId = 5; })},
        ParseCase{{"--update", "2", "--clearcache", "x", "--nreport"},
                  With([](Fields& f) { f.error = true; f.update = 2; })},
        ParseCase{{"--clearcache", "x", "--nreport"}, With([](Fields& f) { f.error = true; })},
        ParseCase{{"--update", "%original_token%"}, With([](Fields& f) { f.error = true; })},
        // A runapp value that is no number counts as absent; start-up goes on.
        ParseCase{{"--runapp", "abc", "pelmo://app/?id=3"},
                  With([](Fields& f) { f.error = true; f.command = 20; f.appId = 3; })}));

// Help writes the table plus a newline to err and returns false so start-up ends; the runapp after
// it is never stored.
TEST(CommendLineOptions, HelpWritesTheTableToStandardErrorAndAsksToEnd) {
  RecordingBus recorder;
  CommendLineOptions options(recorder.bus);
  std::ostringstream out, err;
  EXPECT_FALSE(options.Parse({"Ravo", "--help", "--runapp", "5"}, out, err));
  EXPECT_EQ(err.str(), CommendLineOptions::HelpText() + "\n");
  EXPECT_EQ(options.command, 0);
  EXPECT_TRUE(out.str().empty());
}

// Pins the exact text and column layout of the table, including the defaults shown for clearcache
// and update.
TEST(CommendLineOptions, HelpTextIsTheAllowedOptionsTable) {
  EXPECT_EQ(CommendLineOptions::HelpText(),
            "Allowed options:\n"
            "  -h [ --help ]                produce help message\n"
            "  -a [ --autorun ]             autorun\n"
            "  -s [ --skipupdate ]          skipupdate\n"
            "  -c [ --clearcache ] arg (=0) clear all cache\n"
            "  -n [ --nreport ]             do no use crash report\n"
            "  --install arg                install app\n"
            "  --runapp arg                 run app\n"
            "  --uninstall arg              uninstall app\n"
            "  --app arg                    view app\n"
            "  --addrbar                    show address bar\n"
            "  --developer                  developer mode\n"
            "  --makesetting                create setting file if not existed\n"
            "  --guest                      run with guest\n"
            "  --openbyinstaller            open by installer\n"
            "  --country arg                Country Code\n"
            "  --language arg               Language Code\n"
            "  --update arg (=-1)           update\n");
}

struct ForwardCase {
  std::string text;
  int command;
  std::uint64_t appId;  // 0x7FFFFFFF: untouched
  std::vector<Post> posts;
  bool error = false;
};

// Names a failing case by its first 60 characters, which keeps the 40000-character row readable.
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.text.substr(0, 60); }

class ForwardTable : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardTable, CommandAppIdAndPosts) {
  const ForwardCase& c = GetParam();
  RecordingBus recorder;
  CommendLineOptions options(recorder.bus);
  options.command = 99;  // a forwarded text always starts from "no command"
  std::ostringstream out;
  options.ParseForwarded(c.text, out);
  EXPECT_EQ(options.command, c.command);
  EXPECT_EQ(options.appId, c.appId);
  // Posts also proves that rows expecting no posts produced none, since it returns everything
  // delivered before its marker.
  EXPECT_EQ(recorder.Posts(), c.posts);
  EXPECT_EQ(!out.str().empty(), c.error) << out.str();
}

// The appId that ParseForwarded must leave when no command is set, matching the Fields default.
constexpr std::uint64_t kUntouched = 0x7FFFFFFF;

// Duplicate id keys take the first value, and an openNewWindow query without url= posts nothing.
// An uploadpackage id that is no number posts 0, and only the first URL in a text acts. A URL
// makes the options after it ignored, and a forwarded --skipupdate is an error that stops the
// runapp after it.
INSTANTIATE_TEST_SUITE_P(
    ForwardedTexts, ForwardTable,
    ::testing::Values(
        ForwardCase{"pelmo://runapp/?id=42", 21, 42, {}},
        ForwardCase{"pelmo://runapp?id=42", 21, 42, {}},
        ForwardCase{"pelmo://app/?id=5", 20, 5, {}},
        ForwardCase{"pelmo://uninstall/?id=6&id=7", 22, 6, {}},
        // Only one trailing "/" is dropped; names are case-sensitive; unknown names do nothing.
        ForwardCase{"pelmo://runapp//?id=42", 0, kUntouched, {}},
        ForwardCase{"pelmo://RunApp/?id=42", 0, kUntouched, {}},
        ForwardCase{"pelmo://nosuch/?id=1 --runapp 3", 0, kUntouched, {}},
        // Missing key.
        ForwardCase{"pelmo://runapp/?name=x", 0, kUntouched, {}},
        ForwardCase{"pelmo://uploadpackage/", 0, kUntouched, {}},
        // As a shell passes it on: the URL between double quotes.
        ForwardCase{"\"pelmo://runapp/?id=7\"", 21, 7, {}},
        ForwardCase{"--guest pelmo://runapp/?id=8 pelmo://app/?id=9", 21, 8, {}},
        ForwardCase{"pelmo://open_url/?page?tab=2", 0, kUntouched, {{kOpenUri, "page?tab=2"}}},
        // Escapes are passed on as they stand, malformed ones included.
        ForwardCase{"pelmo://open_url/?a%zz%2", 0, kUntouched, {{kOpenUri, "a%zz%2"}}},
        ForwardCase{"pelmo://openNewWindow/?url=page", 0, kUntouched, {{kNewWindow, "page"}}},
        ForwardCase{"pelmo://openNewWindow/?ab", 0, kUntouched, {}},
        ForwardCase{"pelmo://openNewWindow/", 0, kUntouched, {}},
        ForwardCase{"pelmo://refund/?appId=100001&orderId=A\"1", 0, kUntouched,
                    {{kRefund, "appId=100001&orderId=A\"1"}}},
        ForwardCase{"pelmo://uploadpackage/?appId=abc", 0, kUntouched, {{kUploadPackage, "", 0}}},
        ForwardCase{"pelmo://installlocal/?appId=77", 0, kUntouched, {{kInstallLocal, "", 77}}},
        // A zero byte ends the text.
        ForwardCase{std::string("pelmo://runapp/?id=5\0pelmo://app/?id=6", 38), 21, 5, {}},
        // Options when no URL is present.
        ForwardCase{"--runapp 7", 21, 7, {}},
        ForwardCase{"--uninstall 4 --install 2", 22, 4, {}},
        ForwardCase{"--runapp 7 --runapp 8", 21, 7, {}, true},
        ForwardCase{"--runapp abc", 0, kUntouched, {}, true},
        ForwardCase{"--skipupdate --runapp 7", 0, kUntouched, {}, true},
        ForwardCase{"", 0, kUntouched, {}},
        // Eight words of text at most: here "7" is the ninth and is cut off.
        ForwardCase{"a b c d e f --runapp 7", 21, 7, {}},
        ForwardCase{"a b c d e f g --runapp 7", 0, kUntouched, {}, true},
        // Texts that Boost's error messages would expand without end.
        ForwardCase{"-%canonical_option%l", 0, kUntouched, {}, true},
        ForwardCase{"--runapp 1 --runapp %value%", 21, 1, {}, true},
        ForwardCase{"--%option%", 0, kUntouched, {}, true},
        // Longer than any command line: refused whole.
        ForwardCase{std::string(40000, 'a') + " pelmo://runapp/?id=1", 0, kUntouched, {}}));

// Autorun at start-up leaves the command-line URL unacted, yet a later forwarded link still sets
// the command.
TEST(CommendLineOptions, AutorunStartStillActsOnForwardedLinks) {
  RecordingBus recorder;
  CommendLineOptions options(recorder.bus);
  std::ostringstream out, err;
  ASSERT_TRUE(options.Parse({"Ravo", "--autorun", "pelmo://runapp/?id=5"}, out, err));
  EXPECT_EQ(options.command, 0);
  options.ParseForwarded("pelmo://runapp/?id=3", out);
  EXPECT_EQ(options.command, 21);
  EXPECT_EQ(options.appId, 3u);
}

TEST(CommendLineOptions, ASecondInstancesArgumentsArriveAsTheyWereGiven) {
  struct Case {
    std::vector<std::string> args;
    int command;
    std::uint64_t appId;
  };
  // Each argument list goes through ForwardedText and back. The third case has a space inside the
  // URL argument, which must survive the quoting.
  for (const Case& c : {Case{{"Ravo", "--runapp", "7"}, kRunApp, 7}, Case{{"Ravo", "pelmo://app/?id=8"}, kShowApp, 8},
                        Case{{"Ravo", "--guest", "pelmo://runapp/?id=9&x=a b"}, kRunApp, 9},
                        Case{{"Ravo"}, 0, 0x7FFFFFFF}}) {
    RecordingBus recorder;
    CommendLineOptions options(recorder.bus);
    std::ostringstream out;
    options.ParseForwarded(CommendLineOptions::ForwardedText(c.args), out);
    EXPECT_EQ(options.command, c.command) << c.args.back();
    EXPECT_EQ(options.appId, c.appId) << c.args.back();
  }
  // An argument containing a space is wrapped in double quotes, and the program name is dropped.
  EXPECT_EQ(CommendLineOptions::ForwardedText({"Ravo", "a b", "c"}), "\"a b\" c");
}

TEST(CommendLineOptions, OnlyTheFirstUrlArgumentActs) {
  RecordingBus recorder;
  CommendLineOptions options(recorder.bus);
  std::ostringstream out, err;
  // The first argument only contains the prefix after other text and posts nothing; of the two
  // arguments that begin with the prefix, only the first acts.
  ASSERT_TRUE(options.Parse({"Ravo", "x pelmo://open_url/?a", "pelmo://installlocal/?appId=5",
                             "pelmo://open_url/?b"},
                            out, err));
  EXPECT_EQ(recorder.Posts(), (std::vector<Post>{{kInstallLocal, "", 5}}));
}

TEST(UrlCommandRegistry, SplitsAtTheFirstPrefixAndQuestionMark) {
  UrlCommandRegistry registry;
  using P = std::pair<std::string, std::string>;
  // Text without the prefix splits into two empty strings.
  EXPECT_EQ(registry.Split("no url"), P());
  // The name runs from after the first prefix to the first question mark, trailing slash kept. The
  // query is everything after that, further question marks and prefixes included.
  EXPECT_EQ(registry.Split("x pelmo://a/?b?c pelmo://d"), P("a/", "b?c pelmo://d"));
  EXPECT_EQ(registry.Split("pelmo://a"), P("a", ""));
  EXPECT_EQ(registry.Split("pelmo://?q"), P("", "q"));
  // Dispatch returns false for an empty name but true for an unknown one, so true means a name was
  // present, not that a handler ran.
  EXPECT_FALSE(registry.Dispatch("pelmo://?q"));
  EXPECT_TRUE(registry.Dispatch("pelmo://unknown"));
}

TEST(UrlCommandRegistry, AFailingHandlerDoesNotEscapeDispatch) {
  UrlCommandRegistry registry;
  int calls = 0;
  // The handler throws; Dispatch must catch it and still return true.
  registry.Register("bad", [&](const std::string&) {
    ++calls;
    throw std::out_of_range("bad query");
  });
  EXPECT_TRUE(registry.Dispatch("pelmo://bad/?x"));
  // Registering the same name again replaces the handler. The final count of 11 is one call of
  // each: the first adds 1, and the second adds 10 because the query is x.
  registry.Register("bad", [&](const std::string& q) { calls += q == "x" ? 10 : 0; });
  EXPECT_TRUE(registry.Dispatch("pelmo://bad/?x"));
  EXPECT_EQ(calls, 11);
}

}  // namespace
