// The request table's JSON facility, through the hosting library's typed
// registration as the rows use it.
#include "wire.h"

#include <gtest/gtest.h>

#include <string>

#include "records.h"
#include "ruvel/worker.h"
#include "state.h"

namespace nimbrel::app {
namespace {

using base::Context;
using base::Result;

// A worker with one echo row per record: the decoded record, written back.
class WireTest : public ::testing::Test {
 protected:
  // Each row must be registered before a test routes to it, and the names given here are the ones
  // the case tables use. GoogleTest builds a new fixture for each test, so no test sees another's
  // worker.
  WireTest() : w_(ruvel::NewWorker({})) {
    echo<SetFlag>("setFlag");
    echo<MoveTasks>("move");
    echo<AddTask>("add");
    echo<RetryRequest>("retry");
    echo<model::Task>("task");
    echo<Placement>("placement");
  }

  // T is both the argument and the reply type, so a single call exercises reading and writing of
  // the same record: whatever the reader dropped, defaulted or replaced shows in the text that
  // comes back.
  template <class T>
  void echo(const char* name) {
    ruvel::Handle<T, T>(*w_, name, [](const Context&, T v) -> Result<T> { return v; });
  }

  // The reply's JSON, or "error: " and the refusal.
  std::string call(std::string_view name, std::string_view payload) {
    ruvel::Outcome o = w_->Route(Context(), name, payload);
    if (o.Err) return "error: " + o.Err.text();
    // The placeholder keeps a reply without a payload distinct from one whose payload is an empty
    // text.
    return o.Result.value_or("(none)");
  }

  std::shared_ptr<ruvel::Worker> w_;
};

// Replies are compared as whole texts, so key order, omissions and zero values are all pinned. A
// repeated list key replaces the list, since each read fills a fresh vector: ["a"] then ["b","c"]
// gives ["b","c"], not three elements. For an optional field only presence counts as non-empty: a
// null "startDate" stays absent and is left out, while "dueDate" given as "" is present and is
// written back.
TEST_F(WireTest, ReadsLeniently) {
  struct Case {
    const char* what;
    const char* name;
    const char* payload;
    const char* reply;
  } cases[] = {
      {"no payload: the zero record", "setFlag", "", R"({"ids":[],"value":false})"},
      {"null: the zero record", "setFlag", "null", R"({"ids":[],"value":false})"},
      {"keys in another letter case", "setFlag", R"({"IDS":["a"],"VALUE":true})", R"({"ids":["a"],"value":true})"},
      {"every spelling reaches the field; the later value stands", "setFlag", R"({"Value":false,"value":true,"VALUE":false})",
       R"({"ids":[],"value":false})"},
      {"a repeated key: the later value", "setFlag", R"({"ids":["a"],"ids":["b","c"]})",
       R"({"ids":["b","c"],"value":false})"},
      {"unknown keys are skipped", "setFlag", R"({"other":{"deep":[1,{"x":null}]},"value":true})",
       R"({"ids":[],"value":true})"},
      {"null leaves the zero value", "setFlag", R"({"ids":null,"value":null})", R"({"ids":[],"value":false})"},
      {"nested records", "move", R"({"ids":["t"],"placement":{"Context":"Work","flagged":true},"keepContext":true})",
       R"({"ids":["t"],"placement":{"context":"Work","category":"","project":"","flagged":true},"keepContext":true})"},
      {"empty optional fields are left out", "add", R"({"name":"n","fields":{"startDate":null,"notes":""}})",
       R"({"name":"n","placement":{"context":"","category":"","project":""},"fields":{}})"},
      {"a present optional date, even empty", "add", R"({"fields":{"dueDate":"","latitude":1.5}})",
       R"({"name":"","placement":{"context":"","category":"","project":""},"fields":{"dueDate":"","latitude":1.5}})"},
      {"an optional list: absent", "retry", "{}", "{}"},
      {"an optional list: given, empty", "retry", R"({"items":[]})", R"({"items":[]})"},
      {"a list of another module's records", "retry",
       R"({"items":[{"table":"tasks","id":"a","ATTEMPTS":3}]})",
       R"({"items":[{"table":"tasks","id":"a","name":"","error":"","attempts":3,"blocked":false}]})"},
      {"an optional record of another module", "placement", R"({"list":{"kind":"project","project":"P"}})",
       R"({"list":{"kind":"project","project":"P"}})"},
      {"invalid UTF-8 escapes read as U+FFFD", "setFlag", R"({"ids":["\udc00x"]})",
       "{\"ids\":[\"\xEF\xBF\xBDx\"],\"value\":false}"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.payload), c.reply) << c.what;
}

// A list element is read under its list's key, so the number in [1] is reported against "ids",
// while a field of a nested record is reported under its own key, "flagged" rather than
// "placement". At the top level a described record fails in the object reader with an offset,
// whereas a record with its own JSON code is read as a value under the key "request"; hence the
// two wordings for an array payload.
TEST_F(WireTest, RefusesWrongTypesWithTheRequestName) {
  struct Case {
    const char* name;
    const char* payload;
    // The expected start of the refusal, without the "error: " that call puts in front.
    const char* error;
  } cases[] = {
      {"setFlag", R"({"ids":"a"})", R"(cannot read a setFlag request: "ids" must be an array, not a string)"},
      {"setFlag", R"({"ids":[1]})", R"(cannot read a setFlag request: "ids" must be a string, not a number)"},
      {"setFlag", R"({"value":"yes"})", R"(cannot read a setFlag request: "value" must be a boolean, not a string)"},
      {"move", R"({"placement":[]})", R"(cannot read a move request: "placement" must be an object, not an array)"},
      {"move", R"({"placement":{"flagged":1}})",
       R"(cannot read a move request: "flagged" must be a boolean, not a number)"},
      {"setFlag", "[1]", "cannot read a setFlag request: invalid JSON at offset 0: expected a JSON object"},
      {"task", "[]", R"(cannot read a task request: "request" must be an object, not an array)"},
      {"task", R"({"startDate":"yesterday"})", "cannot read a task request: "},
  };
  for (const Case& c : cases) {
    std::string got = call(c.name, c.payload);
    // Only the beginning is compared, so the "yesterday" case fixes the request name but leaves
    // the wording of the time error open.
    EXPECT_TRUE(got.starts_with(std::string("error: ") + c.error)) << c.payload << " gave " << got;
  }
}

TEST(WireRecordsTest, WritesListsAndOmissions) {
  // Lists are [] when empty, never null; an absent optional list is null.
  EXPECT_EQ(wire::Encode(std::vector<model::Task>{}), "[]");
  EXPECT_EQ(wire::Encode(std::optional<std::vector<store::SyncProblem>>{}), "null");
  // The empty task list is still written here, while the empty problems of ActionReply below are
  // left out: that depends on each field's presence setting, not on its type alone.
  EXPECT_EQ(wire::Encode(CopyReply{}), R"({"tasks":[],"action":{"id":0,"name":""}})");
  EXPECT_EQ(wire::Encode(ActionReply{}), R"({"action":{"id":0,"name":""}})");
  // The first braces leave the action at its zero value; the second supply the single problem,
  // which is enough to make the key appear.
  EXPECT_EQ(wire::Encode(ActionReply{{}, {"Couldn't add a: b"}}),
            R"({"action":{"id":0,"name":""},"problems":["Couldn't add a: b"]})");
  EXPECT_EQ(wire::Encode(std::map<std::string, store::FileSummary>{}), "{}");
  EXPECT_EQ(wire::Encode(PathReply{}), R"({"path":""})");
  // Texts are always valid UTF-8.
  EXPECT_EQ(wire::Encode(Text{"a\xff"}), "{\"text\":\"a\xEF\xBF\xBD\"}");
}

TEST(WireRecordsTest, StateKeysInOrderWithTwoOmissions) {
  State s = InitialState();
  std::string json = wire::Encode(s);
  const char* order[] = {"\"ready\":",  "\"revision\":", "\"auth\":", "\"sync\":",   "\"pending\":",
                         "\"problems\":", "\"settings\":", "\"demo\":", "\"wiping\":", "\"noticeID\":"};
  // Each search starts where the previous key was found, so a key written too early is not found
  // again and the assertion fails.
  size_t at = 0;
  for (const char* key : order) {
    size_t found = json.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << json;
    at = found;
  }
  EXPECT_EQ(json.find("dataAccount"), std::string::npos);
  // The closing quote in the pattern keeps "noticeID", which is always written, from matching.
  EXPECT_EQ(json.find("\"notice\":"), std::string::npos);
  s.DataAccount = "a@b.c";
  s.Notice = "n";
  json = wire::Encode(s);
  // One unbroken fragment proves the places of both optional keys: dataAccount between demo and
  // wiping, notice between wiping and noticeID.
  EXPECT_NE(json.find(R"("demo":false,"dataAccount":"a@b.c","wiping":false,"notice":"n","noticeID":0)"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace nimbrel::app
