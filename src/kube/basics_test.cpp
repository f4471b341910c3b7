// Selectors, JSON patches, API error mapping and the token bucket.
#include <gtest/gtest.h>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/json_patch.h"
#include "kube/rate_limiter.h"
#include "kube/rest_config.h"
#include "kube/selectors.h"

namespace kube {
namespace {

using nlohmann::json;

// Checks each selector against one fixed label set, then prints it, parses the printed form and
// matches again, so parser and printer have to agree.
TEST(LabelSelector, ParsesAndMatches) {
  std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "front"}, {"rank", "7"}};
  struct Case {
    std::string selector;
    bool matches;
  };
  // Terms separated by commas must all hold. A bare key asks for presence and "!" for absence. An
  // inequality also holds when the label is missing, as with "missing!=x", while ">" and "<"
  // compare the label's value as a number, here 7 against 5. Blanks around keys, operators and
  // values are ignored.
  std::vector<Case> cases = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app!=web", false},
      {"app=db", false},
      {"app=web,tier=front", true},
      {"app=web,tier=back", false},
      {"tier in (back, front)", true},
      {"tier notin (back,front)", false},
      {"tier notin (back)", true},
      {"app", true},
      {"!app", false},
      {"!legacy", true},
      {"legacy", false},
      {"missing!=x", true},
      {"rank>5", true},
      {"rank<5", false},
      {" app = web , tier in(front) ", true},
      {"example.com/role!=db", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    LabelSelector selector = LabelSelector::parse(c.selector);
    EXPECT_EQ(selector.matches(labels), c.matches);
    // The printed form reads back to the same selection.
    EXPECT_EQ(LabelSelector::parse(selector.to_string()).matches(labels), c.matches);
  }
  json object = {{"metadata", {{"labels", {{"app", "web"}}}}}};
  EXPECT_TRUE(LabelSelector::parse("app=web").matches_object(object));
  // An object without metadata is treated as having no labels: the result is false, not an
  // exception.
  EXPECT_FALSE(LabelSelector::parse("app=web").matches_object(json::object()));

  // In order: an empty term after the comma, an operator without a key, an empty set, an unclosed
  // set, a bound that is not a number, and two words without an operator.
  for (std::string bad : {"app=web,", "in (a)", "tier in ()", "tier in (a", "rank>x", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(LabelSelector::parse(bad), base::Error);
  }
}

TEST(FieldSelector, ParsesAndMatchesObjects) {
  // Fields are addressed by dotted paths into the object. The name contains dots as well, but only
  // the part before the operator is taken as a path.
  json pkg = {{"metadata", {{"name", "web.example.com.1.0.0"}, {"namespace", "apps"}}},
              {"spec", {{"refName", "web.example.com"}}}};
  struct Case {
    std::string selector;
    bool matches;
  };
  // A missing field reads as an empty string, so "spec.missing=" matches and "spec.missing!=" does
  // not.
  std::vector<Case> cases = {
      {"", true},
      {"metadata.name=web.example.com.1.0.0", true},
      {"metadata.name==web.example.com.1.0.0", true},
      {"metadata.name!=web.example.com.1.0.0", false},
      {"spec.refName=web.example.com,metadata.namespace=apps", true},
      {"spec.refName=web.example.com,metadata.namespace=other", false},
      {"spec.missing=", true},
      {"spec.missing!=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(FieldSelector::parse(c.selector).matches_object(pkg), c.matches);
  }
  // Escaped separators stay part of the value.
  FieldSelector escaped = FieldSelector::parse(R"(metadata.name=a\,b\=c)");
  ASSERT_EQ(escaped.requirements().size(), 1u);
  EXPECT_EQ(escaped.requirements()[0].value, "a,b=c");
  EXPECT_EQ(FieldSelector::parse(escaped.to_string()).requirements()[0].value, "a,b=c");
  EXPECT_EQ(FieldSelector::one_term("metadata.name", "web").to_string(), "metadata.name=web");
  // Written as try and catch because the message is compared too. ADD_FAILURE reports the case
  // where nothing is thrown.
  try {
    FieldSelector::parse("metadata.name");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "invalid selector: 'metadata.name'; can't understand 'metadata.name'");
  }
}

TEST(JsonPatch, AppliesOperations) {
  // All patches start from this one document, so applying one must return a new value and leave
  // the input alone. The key "a/b" is there because a slash inside a name has to be written as
  // "~1" in a path.
  json doc = {{"spec", {{"paused", false}, {"list", {1, 2, 3}}, {"a/b", 1}}}};
  struct Case {
    const char* name;
    json patch;
    json expected;
  };
  // Operations run in order on the result so far. Appending 4 at "-" gives 1, 2, 3, 4, and
  // inserting 0 at index 0 then shifts the rest. In the last case the copy reads "/moved", which
  // exists only because the move before it created it.
  std::vector<Case> cases = {
      {"add replaces a member",
       json::parse(R"([{"op":"add","path":"/spec/paused","value":true}])"),
       {{"spec", {{"paused", true}, {"list", {1, 2, 3}}, {"a/b", 1}}}}},
      {"remove",
       json::parse(R"([{"op":"remove","path":"/spec/paused"}])"),
       {{"spec", {{"list", {1, 2, 3}}, {"a/b", 1}}}}},
      {"add to array end and middle",
       json::parse(
           R"([{"op":"add","path":"/spec/list/-","value":4},{"op":"add","path":"/spec/list/0","value":0}])"),
       {{"spec", {{"paused", false}, {"list", {0, 1, 2, 3, 4}}, {"a/b", 1}}}}},
      {"escaped key, test, move, copy",
       json::parse(
           R"([{"op":"test","path":"/spec/a~1b","value":1},{"op":"move","from":"/spec/a~1b","path":"/moved"},{"op":"copy","from":"/moved","path":"/copied"}])"),
       {{"spec", {{"paused", false}, {"list", {1, 2, 3}}}}, {"moved", 1}, {"copied", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_json_patch(doc, c.patch), c.expected);
  }
  // In order: removing a missing member, a path with a missing parent, a test with a different
  // value, an index beyond the end of three elements, an unknown operation, and a patch that is an
  // object instead of an array.
  for (const char* bad : {R"([{"op":"remove","path":"/spec/missing"}])",
                          R"([{"op":"replace","path":"/nope/x","value":1}])",
                          R"([{"op":"test","path":"/spec/paused","value":true}])",
                          R"([{"op":"add","path":"/spec/list/9","value":1}])",
                          R"([{"op":"frob","path":"/spec"}])", R"({"op":"add"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(apply_json_patch(doc, json::parse(bad)), base::Error);
  }
  // A failed patch leaves the input untouched.
  EXPECT_EQ(doc["spec"]["paused"], false);

  // In a merge patch null deletes the member and other values set it.
  json merged = apply_merge_patch(doc, json::parse(R"({"spec":{"paused":null,"x":1}})"));
  EXPECT_FALSE(merged["spec"].contains("paused"));
  EXPECT_EQ(merged["spec"]["x"], 1);
}

TEST(ApiErrors, StatusMappingAndLookThroughWraps) {
  base::Error not_found = error_from_status(json::parse(
      R"({"kind":"Status","status":"Failure","message":"packageinstalls.packaging.ostrim.dev \"web\" not found","reason":"NotFound","code":404})"));
  EXPECT_EQ(not_found.message(), "packageinstalls.packaging.ostrim.dev \"web\" not found");
  // The wrap puts context around the message, yet the status of the inner error must stay
  // reachable for the predicates.
  base::Error wrapped = base::wrap(not_found, "Getting package install: {}");
  EXPECT_TRUE(is_not_found(wrapped));
  EXPECT_FALSE(is_conflict(wrapped));
  // The lookup must also work through a plain std::exception reference, which is what a general
  // catch handler has.
  EXPECT_TRUE(is_not_found(static_cast<const std::exception&>(wrapped)));

  // Without a reason the code decides; without a message the usual text for the code is used.
  base::Error bare = error_from_status(json{{"code", 409}});
  EXPECT_TRUE(is_conflict(bare));
  EXPECT_EQ(bare.message(), "the server reported a conflict");
  // The reason "Expired" with code 410 counts as gone, although the reason has another name.
  EXPECT_TRUE(is_gone(error_from_status(json{{"code", 410}, {"reason", "Expired"}})));
  EXPECT_TRUE(is_gone(new_gone("too old resource version: 1 (5)")));
  EXPECT_TRUE(is_forbidden(error_from_status(json{{"code", 403}})));

  EXPECT_EQ(new_not_found("configmaps", "x").message(), "configmaps \"x\" not found");
  EXPECT_EQ(new_already_exists("secrets", "s").message(), "secrets \"s\" already exists");
  EXPECT_EQ(new_conflict("apps.plonctrl.r7mq.io", "web",
                         "the object has been modified; please apply your changes to the latest "
                         "version and try again")
                .message(),
            "Operation cannot be fulfilled on apps.plonctrl.r7mq.io \"web\": the object has been "
            "modified; please apply your changes to the latest version and try again");
  EXPECT_TRUE(is_already_exists(new_already_exists("secrets", "s")));

  // Converting the status to JSON and back must keep the message.
  json status = status_to_json(*not_found.status());
  EXPECT_EQ(status["kind"], "Status");
  EXPECT_EQ(status["code"], 404);
  EXPECT_EQ(error_from_status(status).message(), not_found.message());
}

TEST(TokenBucket, StartsFullThenRefillsAtQps) {
  // Ten tokens per second with a burst of 3. The time is passed to each call, so the refill is
  // checked without sleeping.
  TokenBucket bucket(10.0f, 3);
  auto t0 = TokenBucket::Clock::now();
  using std::chrono::milliseconds;
  // The burst is free, then each token costs 1/qps.
  EXPECT_EQ(bucket.reserve(t0), TokenBucket::Clock::duration::zero());
  EXPECT_EQ(bucket.reserve(t0), TokenBucket::Clock::duration::zero());
  EXPECT_EQ(bucket.reserve(t0), TokenBucket::Clock::duration::zero());
  // The fourth token at the same instant is not there yet and costs 100 ms. The fifth queues
  // behind it and costs 200 ms, so reservations add up. The margin of 2 allows for rounding and
  // for the cut to whole milliseconds.
  auto wait = std::chrono::duration_cast<milliseconds>(bucket.reserve(t0));
  EXPECT_NEAR(wait.count(), 100, 2);
  wait = std::chrono::duration_cast<milliseconds>(bucket.reserve(t0));
  EXPECT_NEAR(wait.count(), 200, 2);
  // After a long pause the bucket is full again, never more than the burst.
  auto later = t0 + std::chrono::seconds(10);
  // Ten seconds at this rate would bring about 100 tokens, but the bucket holds 3, so the fourth
  // call has to wait again.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bucket.reserve(later), TokenBucket::Clock::duration::zero());
  EXPECT_GT(bucket.reserve(later), TokenBucket::Clock::duration::zero());

  // The library defaults apply when no QPS is configured.
  RestConfig config;
  EXPECT_EQ(effective_rate_limits(config), (std::pair<float, int>{5.0f, 10}));
  config.qps = 1000;
  config.burst = 1000;
  EXPECT_EQ(effective_rate_limits(config), (std::pair<float, int>{1000.0f, 1000}));
}

TEST(TokenBucket, AcceptWaitsAndStops) {
  TokenBucket bucket(20.0f, 1);
  auto start = std::chrono::steady_clock::now();
  // The first token is free and the other four arrive 50 ms apart. The bound below is slightly
  // under 200 ms to allow for timer rounding.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.accept());
  // Four tokens beyond the burst at 20 per second take at least 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(195));
  // The last token was taken a moment ago and the next is due after 50 ms, so an attempt without
  // waiting fails.
  EXPECT_FALSE(bucket.try_accept());

  // At 0.01 per second the second token would take 100 seconds. Stop is requested before the call,
  // so accept has to return false instead of waiting that long.
  TokenBucket slow(0.01f, 1);
  ASSERT_TRUE(slow.accept());
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(slow.accept(source.get_token()));
}

}  // namespace
}  // namespace kube
