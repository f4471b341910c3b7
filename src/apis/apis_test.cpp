/*
 * Checks the JSON form of the resource records from both directions: records are encoded and
 * compared with literal documents, and documents are decoded, inspected and encoded again. A round
 * trip is a strict test here, because decoding ignores unknown keys, so a key missing from a codec
 * shows up only when the encoded result lacks it. The literals therefore have to be in the exact
 * form the encoder writes, with always-written keys present and empty optional keys left out.
 * Later tests pin the wording of decode errors, and the last one holds the Time and Duration
 * wrappers to the behaviour of the parsers and formatters in base.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "apis/app.h"
#include "apis/datapackaging.h"
#include "apis/meta.h"
#include "apis/packaging.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace apis {
namespace {

// Keeps the raw-string literals short at the call sites. The lambda in the last test has a
// parameter of the same name, which hides this helper inside its body.
json parse(const char* text) { return json::parse(text); }

// Runs tables of accepted and refused texts through Time and Duration, comparing the printed form
// instead of the stored value, so parsing and formatting are tested together.
TEST(MetaJson, TimesAndDurations) {
  struct Case {
    const char* text;
    const char* formatted;
  };
  // All four rows name the same instant. The fraction is dropped, and offsets are folded into UTC:
  // 09:08:09 at +02:00 is 07:08:09Z, while 23:08:09 on 4 March at -08:00 gains eight hours and
  // lands on 5 March.
  for (const Case& c : std::vector<Case>{{"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
                                         {"2024-03-05T07:08:09.123456Z", "2024-03-05T07:08:09Z"},
                                         {"2024-03-05T09:08:09+02:00", "2024-03-05T07:08:09Z"},
                                         {"2024-03-04T23:08:09-08:00", "2024-03-05T07:08:09Z"}}) {
    EXPECT_EQ(Time::parse(c.text).rfc3339(), c.formatted) << c.text;
  }
  // Each text breaks one rule: nothing at all, a date without a time, month 13, no zone, and extra
  // characters after a complete time.
  for (const char* bad : {"", "2024-03-05", "2024-13-05T07:08:09Z", "2024-03-05T07:08:09",
                          "2024-03-05T07:08:09Zjunk"}) {
    EXPECT_THROW(Time::parse(bad), base::Error) << bad;
  }
  // An unset Time is written as null and null reads back as an unset Time, so timestamp keys that
  // are always written survive a round trip without a value.
  EXPECT_EQ(encode(Time{}), json(nullptr));
  EXPECT_EQ(decode<Time>(json(nullptr), "time"), Time{});

  struct DCase {
    const char* text;
    const char* canonical;
  };
  // The printed form carries into larger units, so 90s becomes 1m30s, and from a minute up it also
  // writes the smaller units, so 10m becomes 10m0s. Below one second it picks a smaller unit, so
  // 1500us becomes 1.5ms. A plain 0 needs no unit.
  for (const DCase& c : std::vector<DCase>{{"10m", "10m0s"},
                                           {"1h", "1h0m0s"},
                                           {"90s", "1m30s"},
                                           {"1.5s", "1.5s"},
                                           {"300ms", "300ms"},
                                           {"2h45m3s", "2h45m3s"},
                                           {"0", "0s"},
                                           {"-5s", "-5s"},
                                           {"1500us", "1.5ms"},
                                           {"7ns", "7ns"}}) {
    EXPECT_EQ(Duration::parse(c.text).to_string(), c.canonical) << c.text;
  }
  // A number without a unit is refused unless it is zero, as are an unknown unit, a unit without
  // digits and a dangling sign after a valid part.
  for (const char* bad : {"", "10", "5x", "m", "1h-"}) {
    EXPECT_THROW(Duration::parse(bad), base::Error) << bad;
  }
}

TEST(MetaJson, ObjectMetaWritesNullCreationTimestampAndOmitsEmptyKeys) {
  // With only two fields set, the encoder still writes creationTimestamp as null, while labels,
  // finalizers and the other empty fields leave no key behind.
  ObjectMeta m;
  m.name = "web";
  m.namespace_ = "apps";
  EXPECT_EQ(encode(m), parse(R"({"creationTimestamp":null,"name":"web","namespace":"apps"})"));

  // Sets a wide range of metadata keys. The grace period of 0 matters most: it has to come back as
  // 0 and not vanish, so for this field zero and absent are different states.
  json full = parse(R"({
    "annotations": {"a": "1"}, "creationTimestamp": "2024-01-02T03:04:05Z",
    "deletionGracePeriodSeconds": 0, "deletionTimestamp": "2024-01-02T03:05:00Z",
    "finalizers": ["f1"], "generation": 3, "labels": {"l": "v"}, "name": "web",
    "namespace": "apps", "resourceVersion": "42", "uid": "u-1",
    "ownerReferences": [{"apiVersion": "v1", "kind": "Secret", "name": "s", "uid": "u2",
                         "controller": true}]})");
  EXPECT_EQ(encode(decode<ObjectMeta>(full, "metadata")), full);
}

TEST(MetaJson, FinalizersAndConditions) {
  ObjectMeta m;
  // The return value tells whether the list changed. The second add reports false and must not
  // append a duplicate, which the last check proves: one removal leaves the list empty.
  EXPECT_TRUE(m.add_finalizer(kAppFinalizer));
  EXPECT_FALSE(m.add_finalizer(kAppFinalizer));
  EXPECT_TRUE(m.has_finalizer(kAppFinalizer));
  EXPECT_TRUE(m.remove_finalizer(kAppFinalizer));
  EXPECT_FALSE(m.remove_finalizer(kAppFinalizer));
  EXPECT_TRUE(m.finalizers.empty());

  GenericStatus s;
  // A condition counts only when its status is the text True. Both entries exist here, but False
  // and Unknown each make the matching query answer false.
  s.conditions = {{"ReconcileSucceeded", "False", "", ""}, {"Reconciling", "Unknown", "", ""}};
  EXPECT_FALSE(s.is_reconcile_succeeded());
  EXPECT_FALSE(s.is_reconciling());
  // Replaces the whole list instead of appending, so the two earlier entries disappear and exactly
  // one condition is left.
  s.set_only_condition(kConditionReconcileFailed, "boom");
  ASSERT_EQ(s.conditions.size(), 1u);
  EXPECT_TRUE(s.is_reconcile_failed());
  EXPECT_FALSE(s.is_reconcile_succeeded());
  // The lookup result is dereferenced directly, which relies on a matching condition with status
  // True having been set just above.
  EXPECT_EQ(s.true_condition(kConditionReconcileFailed)->message, "boom");
}

TEST(AppJson, StatusPresenceAndAlwaysWrittenStepKeys) {
  // The top-level records differ in how they treat emptiness: an untouched spec is still written
  // as an empty object, while an untouched status leaves no key at all.
  App app;
  app.metadata.name = "web";
  app.metadata.namespace_ = "apps";
  EXPECT_EQ(encode(app), parse(R"({"apiVersion":"plonctrl.r7mq.io/v1alpha1","kind":"App",
    "metadata":{"creationTimestamp":null,"name":"web","namespace":"apps"},"spec":{}})"));
  // Encoded on its own, the default status shows which keys are unconditional. An empty condition
  // list becomes null and not an empty list, and both consecutive counters are left out at zero.
  EXPECT_EQ(encode(AppStatus{}),
            parse(R"({"conditions":null,"friendlyDescription":"","observedGeneration":0})"));

  // Presence of a step record decides whether its key is written, not its content. The default
  // fetch record still yields exitCode 0 and two null timestamps, but its empty stdout, stderr and
  // error are dropped.
  AppStatus st;
  st.fetch = AppStatusFetch{};
  st.deploy = AppStatusDeploy{};
  st.deploy->stdout_ = "applying";
  st.generic.observed_generation = 2;
  // Called without a message, so the expected condition below has only status and type; the empty
  // message and reason are not written.
  st.generic.set_only_condition(kConditionReconciling);
  st.generic.friendly_description = "Reconciling";
  app.status = st;
  EXPECT_EQ(encode(app)["status"], parse(R"({
    "conditions":[{"status":"True","type":"Reconciling"}],
    "deploy":{"exitCode":0,"finished":false,"startedAt":null,"stdout":"applying","updatedAt":null},
    "fetch":{"exitCode":0,"startedAt":null,"updatedAt":null},
    "friendlyDescription":"Reconciling","observedGeneration":2})"));
}

TEST(AppJson, FullSpecRoundTrips) {
  // Exercises every fetch and template variant. Empty objects such as kustomize, jsonnet,
  // kubernetesVersion and delete are deliberate: they must come back as present but empty, not
  // disappear. Values are already canonical, for instance 10m0s and not 10m, since the encoder
  // would otherwise return a different text.
  json doc = parse(R"({
    "apiVersion": "plonctrl.r7mq.io/v1alpha1", "kind": "App",
    "metadata": {"creationTimestamp": null, "name": "web", "namespace": "apps",
                 "finalizers": ["finalizers.plon-ctrl.r7mq.io/delete"]},
    "spec": {
      "serviceAccountName": "web-sa", "syncPeriod": "10m0s", "noopDelete": true, "paused": true,
      "cluster": {"namespace": "x", "kubeconfigSecretRef": {"key": "value", "name": "kc"}},
      "fetch": [
        {"inline": {"paths": {"a.yml": "x: 1"},
                    "pathsFrom": [{"secretRef": {"name": "s", "directoryPath": "d"}},
                                  {"configMapRef": {"name": "c"}}]}, "path": "in"},
        {"image": {"url": "reg/img", "tagSelection": {"semver": {"constraints": ">=1.0",
                   "prereleases": {"identifiers": ["rc"]}}}, "secretRef": {"name": "pull"},
                   "subPath": "sub"}},
        {"http": {"url": "https://x/a.tgz", "sha256": "abc"}},
        {"git": {"url": "https://g", "ref": "main", "lfsSkipSmudge": true,
                 "refSelection": {"semver": {"constraints": "1.x"}}}},
        {"helmChart": {"name": "c", "version": "1", "repository": {"url": "https://h"}}},
        {"hurlexBundle": {"image": "reg/b:1", "secretRef": {"name": "p"}}}],
      "template": [
        {"zub": {"ignoreUnknownComments": true, "strict": true, "paths": ["-", "cfg"],
                 "fileMarks": ["x:exclude=true"], "inline": {"paths": {"o.yml": "y"}},
                 "valuesFrom": [{"secretRef": {"name": "v"}}, {"path": "values.yml"},
                   {"downwardAPI": {"items": [{"name": "a.b", "fieldPath": "metadata.name"},
                     {"name": "kv", "kubernetesVersion": {}},
                     {"name": "pv", "plonControllerVersion": {"version": "0.1"}},
                     {"name": "apis", "kubernetesAPIs": {"groupVersions": ["v1"]}}]}}]}},
        {"brek": {"paths": ["-"]}},
        {"helmTemplate": {"name": "n", "namespace": "ns", "path": "chart",
                          "kubernetesVersion": {}, "kubernetesAPIs": {}}},
        {"kustomize": {}}, {"jsonnet": {}},
        {"sops": {"pgp": {"privateKeysSecretRef": {"name": "k"}}, "paths": ["s.yml"]}},
        {"sops": {"age": {"privateKeysSecretRef": {"name": "k"}}}},
        {"cue": {"paths": ["c"], "inputExpression": "in:", "outputExpression": "out",
                 "valuesFrom": [{"configMapRef": {"name": "cm"}}]}}],
      "deploy": [{"plon": {"intoNs": "t", "mapNs": ["a:b"], "rawOptions": ["--x"],
                           "inspect": {"rawOptions": ["--tree"]}, "delete": {}}}]
    },
    "status": {"conditions": [{"type": "ReconcileFailed", "status": "True", "message": "m",
                               "reason": "r"}],
               "consecutiveReconcileFailures": 3, "friendlyDescription": "Reconcile failed: m",
               "managedAppName": "web-ctrl", "observedGeneration": 4, "usefulErrorMessage": "e",
               "template": {"exitCode": 1, "stderr": "bad", "error": "x",
                            "updatedAt": "2024-01-02T03:04:05Z"},
               "inspect": {"exitCode": 0, "stdout": "ok", "updatedAt": null},
               "deploy": {"exitCode": 0, "finished": true, "startedAt": null, "updatedAt": null,
                          "plon": {"associatedResources": {"label": "a=b", "namespaces": ["t"],
                                   "groupKinds": [{"group": "apps", "kind": "Deployment"}]}}}}
  })");
  // The second argument is only a label for error messages; the DecodeErrors test shows it in the
  // text after the word decoding.
  App app = decode<App>(doc, "App");
  // Spot checks by position show that list order is kept: index 5 is the sixth fetch entry and
  // index 1 the second template entry.
  EXPECT_EQ(app.spec.sync_period->to_string(), "10m0s");
  EXPECT_EQ(app.spec.fetch[5].hurlex_bundle->image, "reg/b:1");
  EXPECT_TRUE(app.spec.template_[1].brek.has_value());
  EXPECT_TRUE(app.status.generic.is_reconcile_failed());
  // Fails if any field of the document is missing from its codec. If lfsSkipSmudge were not
  // listed, for example, decoding would skip it silently and the encoded git entry would lack the
  // key.
  EXPECT_EQ(encode(app), doc);
  // The change goes into a map nested inside an optional inside a list, so the original keeps its
  // old content only if the copy shares nothing at those levels.
  App copy = deep_copy(app);
  copy.spec.fetch[0].inline_->paths["a.yml"] = "changed";
  EXPECT_EQ(app.spec.fetch[0].inline_->paths["a.yml"], "x: 1");
}

TEST(PackagingJson, LiteralDocuments) {
  // A repository without a fetch section still writes the fetch key, with null as its value,
  // unlike the optional sub-records of an App, which are left out.
  PackageRepository repo;
  repo.metadata.name = "r";
  repo.metadata.namespace_ = "ns";
  EXPECT_EQ(encode(repo), parse(R"({"apiVersion":"packaging.ostrim.dev/v1alpha1",
    "kind":"PackageRepository","metadata":{"creationTimestamp":null,"name":"r","namespace":"ns"},
    "spec":{"fetch":null}})"));

  // A populated repository whose status has null conditions next to a success counter and a fetch
  // step, so both shared and repository-specific status keys are round-tripped.
  json pkgr = parse(R"({"apiVersion":"packaging.ostrim.dev/v1alpha1","kind":"PackageRepository",
    "metadata":{"annotations":{"trisk.ostrim.dev/repository-version":"1.0.0"},
                "creationTimestamp":"2024-01-02T03:04:05Z","name":"r","namespace":"ns"},
    "spec":{"fetch":{"hurlexBundle":{"image":"reg/repo:1.0.0"}},"syncPeriod":"5m0s"},
    "status":{"conditions":null,"consecutiveReconcileSuccesses":2,
              "fetch":{"exitCode":0,"startedAt":"2024-01-02T03:04:06Z","stdout":"ok",
                       "updatedAt":"2024-01-02T03:04:07Z"},
              "friendlyDescription":"Reconcile succeeded","observedGeneration":1}})");
  EXPECT_EQ(encode(decode<PackageRepository>(pkgr, "r")), pkgr);

  // The empty prereleases object has to survive, because present without identifiers is a
  // different value from absent.
  json pkgi = parse(R"({"apiVersion":"packaging.ostrim.dev/v1alpha1","kind":"PackageInstall",
    "metadata":{"creationTimestamp":null,"name":"web","namespace":"apps"},
    "spec":{"packageRef":{"refName":"web.example.com",
              "versionSelection":{"constraints":"1.2.0","prereleases":{}}},
            "serviceAccountName":"web-apps-sa","syncPeriod":"10m0s",
            "values":[{"secretRef":{"name":"web-apps-values"}}]},
    "status":{"conditions":[{"status":"True","type":"ReconcileSucceeded"}],
              "friendlyDescription":"Reconcile succeeded","lastAttemptedVersion":"1.2.0",
              "observedGeneration":1,"version":"1.2.0"}})");
  PackageInstall pi = decode<PackageInstall>(pkgi, "PackageInstall");
  EXPECT_EQ(pi.spec.package_ref->version_selection->constraints, "1.2.0");
  EXPECT_TRUE(pi.status.generic.is_reconcile_succeeded());
  EXPECT_EQ(encode(pi), pkgi);

  // A list carries its own kind and an empty metadata object. Reading it back and comparing the
  // item by value shows that items pass through the list codec unchanged.
  PackageInstallList list;
  list.items.push_back(pi);
  json lj = encode(list);
  EXPECT_EQ(lj["kind"], "PackageInstallList");
  EXPECT_EQ(lj["metadata"], json::object());
  EXPECT_EQ(decode<PackageInstallList>(lj, "list").items.at(0), pi);
  // An empty list writes items as an empty array, in contrast to conditions, which become null
  // when empty.
  EXPECT_EQ(encode(PackageInstallList{})["items"], json::array());

  // The number is placed inside the annotation name, so each fetch position gets its own key.
  EXPECT_EQ(fetch_secret_name_annotation(2), "ext.packaging.ostrim.dev/fetch-2-secret-name");
}

TEST(DataPackagingJson, LiteralDocuments) {
  // The object name is the reference name and the version joined by a dot, giving
  // web.example.com.1.0.0. With nothing else filled in, releasedAt, the template's spec and
  // openAPIv3 are all written as null.
  Package p;
  p.metadata.name = package_name("web.example.com", "1.0.0");
  p.metadata.namespace_ = "default";
  p.spec.ref_name = "web.example.com";
  p.spec.version = "1.0.0";
  EXPECT_EQ(encode(p), parse(R"({"apiVersion":"data.packaging.ostrim.dev/v1alpha1","kind":"Package",
    "metadata":{"creationTimestamp":null,"name":"web.example.com.1.0.0","namespace":"default"},
    "spec":{"refName":"web.example.com","releasedAt":null,"template":{"spec":null},
            "valuesSchema":{"openAPIv3":null},"version":"1.0.0"}})"));
  // A schema written as null counts as empty.
  EXPECT_TRUE(p.spec.values_schema.empty());

  // Covers the optional spec keys and omits the namespace, which must then stay absent after the
  // round trip.
  json full = parse(R"({"apiVersion":"data.packaging.ostrim.dev/v1alpha1","kind":"Package",
    "metadata":{"creationTimestamp":null,"name":"w.1.0.0"},
    "spec":{"capacityRequirementsDescription":"small","includedSoftware":[{"displayName":"W",
              "version":"1"}],"kubernetesVersionSelection":{"constraints":">=1.20"},
            "licenses":["MIT"],"plonControllerVersionSelection":{"constraints":">=0.40"},
            "refName":"w","releaseNotes":"n","releasedAt":"2024-05-06T07:08:09Z",
            "template":{"spec":{"deploy":[{"plon":{}}],"fetch":[{"hurlexBundle":{"image":"i"}}]}},
            "valuesSchema":{"openAPIv3":{"properties":{"a":{"type":"string","default":"x"}},
                                         "type":"object"}},"version":"1.0.0"}})");
  Package fp = decode<Package>(full, "Package");
  EXPECT_FALSE(fp.spec.values_schema.empty());
  // The schema is kept as a JSON tree and not mapped onto a record, so nested keys can be reached
  // by indexing.
  EXPECT_EQ(fp.spec.values_schema.open_apiv3["properties"]["a"]["default"], "x");
  EXPECT_EQ(encode(fp), full);

  json meta = parse(R"({"apiVersion":"data.packaging.ostrim.dev/v1alpha1","kind":"PackageMetadata",
    "metadata":{"creationTimestamp":null,"name":"w"},
    "spec":{"categories":["db"],"displayName":"W","iconSVGBase64":"PHN2Zz4=",
            "longDescription":"long","maintainers":[{"name":"m"}],"providerName":"p",
            "shortDescription":"short","supportDescription":"s"}})");
  EXPECT_EQ(encode(decode<PackageMetadata>(meta, "PackageMetadata")), meta);
  // Every key of this spec is optional, so a default record shrinks to an empty object, although
  // the object itself is still written.
  EXPECT_EQ(encode(PackageMetadata{})["spec"], json::object());
}

// Checks the full error text, which has the form decoding, label, key path, reason. Users find the
// faulty entry by that path, so the wording is compared exactly.
TEST(DecodeErrors, NameTheKeyPath) {
  struct Case {
    const char* doc;
    // Holds the message without its leading label, which the loop adds before comparing.
    const char* want;
  };
  // Paths join mapping keys with dots and put zero-based list positions in brackets, so a bad
  // second condition is reported as status.conditions[1]. A fault in the top-level value has no
  // path. Integers fail in two ways: a wrong type names the type found, while a number such as 1.5
  // or 1e30 gets the allowed range and the value.
  for (const Case& c : std::vector<Case>{
           {R"({"spec":{"paused":"yes"}})", "spec.paused: expected a boolean, got a string"},
           {R"({"spec":{"syncPeriod":"soon"}})",
            "spec.syncPeriod: time: invalid duration \"soon\""},
           {R"({"metadata":{"creationTimestamp":"yesterday"}})",
            "metadata.creationTimestamp: parsing time \"yesterday\" as "
            "\"2006-01-02T15:04:05Z07:00\": cannot parse year"},
           {R"({"spec":{"values":{"a":1}}})", "spec.values: expected a list, got a mapping"},
           {R"({"spec":{"values":[{"secretRef":{"name":5}}]}})",
            "spec.values[0].secretRef.name: expected a string, got a number"},
           {R"({"metadata":[1]})", "metadata: expected a mapping, got a list"},
           {R"({"metadata":{"labels":{"a":["b"]}}})",
            "metadata.labels.a: expected a string, got a list"},
           {R"({"status":{"observedGeneration":1.5}})",
            "status.observedGeneration: expected an integer from -9223372036854775808 to "
            "9223372036854775807, got 1.5"},
           {R"({"status":{"observedGeneration":true}})",
            "status.observedGeneration: expected an integer, got a boolean"},
           {R"({"status":{"observedGeneration":1e30}})",
            "status.observedGeneration: expected an integer from -9223372036854775808 to "
            "9223372036854775807, got 1e+30"},
           {R"({"status":{"conditions":[{"type":"Reconciling"},{"status":false}]}})",
            "status.conditions[1].status: expected a string, got a boolean"},
           {R"({"metadata":{"generation":"3"}})",
            "metadata.generation: expected an integer, got a string"},
           {R"([1])", "expected a mapping, got a list"}}) {
    // Caught by hand because the message has to be compared, not just the exception type. The
    // failure after the call is reached only if nothing was thrown, and the loop then goes on with
    // the next case.
    try {
      decode<PackageInstall>(parse(c.doc), "PackageInstall");
      ADD_FAILURE() << "no error for " << c.doc;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), std::string("decoding PackageInstall: ") + c.want) << c.doc;
    }
  }
  try {
    // The first entry is valid, so the index in the message must point at the second one, through
    // a list of records with optional variants.
    decode<App>(parse(R"({"spec":{"fetch":[{"inline":{}},{"git":{"url":7}}]}})"), "App");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "decoding App: spec.fetch[1].git.url: expected a string, got a number");
  }
  // Whole numbers written as floats are accepted; an exit code beyond int is refused.
  EXPECT_EQ(decode<PackageInstall>(parse(R"({"status":{"observedGeneration":3.0}})"), "x")
                .status.generic.observed_generation,
            3);
  // Negative exit codes are valid; only the range of int limits them.
  EXPECT_EQ(
      decode<App>(parse(R"({"status":{"fetch":{"exitCode":-1}}})"), "App").status.fetch->exit_code,
      -1);
  // 99999999999 would fit a 64-bit integer but not a 32-bit int, so it must raise an error and not
  // be cut down to another number.
  EXPECT_THROW(decode<App>(parse(R"({"status":{"fetch":{"exitCode":99999999999}}})"), "App"),
               base::Error);
  // Null entries of string lists and maps are empty strings; other types are still refused.
  App inl =
      decode<App>(parse(R"({"spec":{"fetch":[{"inline":{"paths":{"empty.yml":null,"a.yml":"x"}}}],
                        "template":[{"zub":{"paths":[null,"cfg"]}}]}})"),
                  "App");
  EXPECT_EQ(inl.spec.fetch[0].inline_->paths,
            (std::map<std::string, std::string>{{"a.yml", "x"}, {"empty.yml", ""}}));
  EXPECT_EQ(inl.spec.template_[0].zub->paths, (std::vector<std::string>{"", "cfg"}));
  // Null is the only non-string accepted as a map value; a number is not turned into text.
  EXPECT_THROW(decode<App>(parse(R"({"spec":{"fetch":[{"inline":{"paths":{"a":1}}}]}})"), "App"),
               base::Error);
  // A lone string is not promoted to a one-element list.
  EXPECT_THROW(decode<App>(parse(R"({"spec":{"template":[{"zub":{"paths":"cfg"}}]}})"), "App"),
               base::Error);
  // Unknown keys are ignored.
  EXPECT_NO_THROW(decode<PackageInstall>(parse(R"({"spec":{"future":1},"extra":true})"), "x"));
}

// The records' durations and times are base's: the same texts are accepted with the same values,
// and the same texts are refused with the same messages.
TEST(MetaJson, DurationsAndTimesAgreeWithBase) {
  // The error text, or "" and the value.
  auto outcome = [](auto parse) -> std::pair<std::string, std::int64_t> {
    // Turns either result into a comparable pair, so one equality check covers both the accepted
    // value and the exact refusal message.
    try {
      return {"", parse()};
    } catch (const base::Error& e) {
      return {e.message(), 0};
    }
  };
  // No row says whether it should be accepted; base's answer is the expectation. The rows crowd
  // the edges: the largest and smallest 64-bit nanosecond counts and one beyond, 2562047h, which
  // still fits, and 2562048h, which does not, then missing digits around the point, two different
  // mu characters, signs, exponents and leading zeros.
  for (const char* text : {"9223372036854775807ns",
                           "-9223372036854775808ns",
                           "9223372036854775808ns",
                           "2562047h",
                           "2562048h",
                           "1.5h",
                           ".5s",
                           "5.s",
                           "1h2m3.5s",
                           "1µs",
                           "1μs",
                           "1us",
                           "+3m",
                           "-0",
                           "0",
                           "",
                           ".",
                           "1",
                           "1x",
                           "1e3s",
                           "00000000000000000001s"}) {
    auto from_base = outcome([&] { return base::parse_duration(text).count(); });
    EXPECT_EQ(outcome([&] { return Duration::parse(text).value.count(); }), from_base) << text;
    // Only an accepted text has a value to print. Printing is then compared with base as well,
    // since a matching count does not prove a matching text.
    if (from_base.first.empty()) {
      std::chrono::nanoseconds d{from_base.second};
      EXPECT_EQ(Duration{d}.to_string(), base::go_duration(d)) << text;
    }
  }
  // Pins one result to a fixed number, because the loop above would also pass if both sides
  // refused the text or were wrong in the same way.
  EXPECT_EQ(Duration::parse("9223372036854775807ns").value.count(),
            std::numeric_limits<std::int64_t>::max());

  // Edge cases for times: lower-case separators, a fraction with an offset, an instant before
  // 1970, 29 February in a leap and a common year, second 60, hour 24, a 24-hour offset, a point
  // without digits and a space instead of T.
  for (const char* text :
       {"2024-03-05T07:08:09Z", "2024-03-05t07:08:09z", "2024-03-05T07:08:09.999999999+01:00",
        "1969-12-31T23:59:59.5Z", "2024-02-29T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-03-05T07:08:60Z", "2024-03-05T24:00:00Z", "2024-03-05T07:08:09+24:00",
        "2024-03-05T07:08:09.Z", "2024-03-05 07:08:09Z"}) {
    auto from_base = outcome([&] {
      // Rounds down, not towards zero. This matters before 1970: 23:59:59.5 on 31 December 1969 is
      // -0.5 seconds, which floors to -1 and prints as 23:59:59, while truncation would give 0 and
      // move it into 1970.
      auto t = std::chrono::floor<std::chrono::seconds>(base::parse_rfc3339(text));
      return t.time_since_epoch().count();
    });
    // A parsed Time must hold a value to be dereferenced here; the unset state is kept for null.
    EXPECT_EQ(outcome([&] { return Time::parse(text).value->time_since_epoch().count(); }),
              from_base)
        << text;
    if (from_base.first.empty()) {
      std::chrono::sys_seconds t{std::chrono::seconds{from_base.second}};
      EXPECT_EQ(Time{t}.rfc3339(), base::format_rfc3339(t)) << text;
    }
  }
}

}  // namespace
}  // namespace apis
