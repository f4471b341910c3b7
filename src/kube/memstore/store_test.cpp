/*
 * Exercises the in-memory store through its public calls, and through the client in the discovery
 * test, checking stored objects, error statuses, list texts and watch events. Each test builds its
 * own seeded store, so tests share nothing mutable and can run in any order. Within a test the
 * order matters: later steps use the objects, resourceVersions and finalizers that earlier ones
 * left behind. The small helpers build objects and list options, or turn a thrown error into a
 * value whose status can be examined. Two tests also run writers in parallel, to check that
 * snapshots stay whole and that no update is lost.
 */
#include "kube/memstore/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/typed.h"

namespace kube::memstore {
namespace {

const GroupVersionResource kPkgi{"packaging.ostrim.dev", "v1alpha1", "packageinstalls"};
const GroupVersionResource kPkg{"data.packaging.ostrim.dev", "v1alpha1", "packages"};
// The core group is the empty string, which is why error messages name these resources bare
// ("configmaps") while the others get their group appended
// ("packageinstalls.packaging.ostrim.dev").
const GroupVersionResource kCm{"", "v1", "configmaps"};
const GroupVersionResource kNs{"", "v1", "namespaces"};
const GroupVersionResource kSa{"", "v1", "serviceaccounts"};

// The namespace is written into the metadata as well, so a caller must pass the same one to the
// store: a mismatch is refused as BadRequest. The argument defaults to "default", which the seeded
// store has.
Json pkgi(const std::string& name, const std::string& ns = "default") {
  return Json{{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
              {"kind", "PackageInstall"},
              {"metadata", {{"name", name}, {"namespace", ns}}},
              {"spec", {{"packageRef", {{"refName", "web.example.com"}}}}}};
}

// List options without designated initialisers (the options record has many members).
ListOptions lo(std::string label, std::string field, std::string rv = "",
               std::optional<std::int64_t> timeout = std::nullopt, std::int64_t limit = 0,
               std::string continue_token = "") {
  // Options not set here keep the record's own defaults. An empty selector, version or continue
  // token stands for not given, and a limit of 0 returns the whole list.
  ListOptions o;
  o.label_selector = std::move(label);
  o.field_selector = std::move(field);
  o.resource_version = std::move(rv);
  o.timeout_seconds = timeout;
  o.limit = limit;
  o.continue_token = std::move(continue_token);
  return o;
}

// Runs `f` and returns the error it throws (fails the test when it does not throw).
template <typename F>
base::Error error_of(F&& f) {
  // Only base::Error is caught; an exception of another type passes through and fails the test by
  // itself. The error is returned by value, so it outlives the handler.
  try {
    f();
  } catch (const base::Error& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, so a value still has to be
  // returned; this placeholder is there for that.
  ADD_FAILURE() << "no error thrown";
  return base::Error("none");
}

TEST(Store, CreateGetAndTheServerErrors) {
  auto store = new_seeded_store();
  Json created = store->create(kPkgi, "default", pkgi("web"));
  // This refers into `created`, which therefore has to stay unchanged for as long as `meta` is
  // read.
  const Json& meta = created["metadata"];
  // A UUID in its hyphenated form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(meta["uid"].get<std::string>().size(), 36u);
  EXPECT_TRUE(meta["creationTimestamp"].is_string());
  EXPECT_EQ(meta["generation"], 1);
  EXPECT_FALSE(meta["resourceVersion"].get<std::string>().empty());
  // What create answers is the stored object with its filled-in metadata, so a read straight
  // afterwards must be equal in every field.
  EXPECT_EQ(store->get(kPkgi, "default", "web"), created);

  struct Case {
    // The operation is kept as a function and run only in the loop below. Each one is expected to
    // fail and leave the store as it was, so the cases do not affect one another.
    std::function<void()> op;
    const char* reason;
    int code;
    const char* message;
  };
  // The order of the server's checks shows here. Namespace "other" does not exist either, yet the
  // object's differing namespace is reported first, as 400 rather than 404. The name "Web" is
  // refused for its capital letter, and the null message means that only its reason and code are
  // compared.
  std::vector<Case> cases = {
      {[&] { store->create(kPkgi, "default", pkgi("web")); }, "AlreadyExists", 409,
       R"(packageinstalls.packaging.ostrim.dev "web" already exists)"},
      {[&] { store->get(kPkgi, "default", "nope"); }, "NotFound", 404,
       R"(packageinstalls.packaging.ostrim.dev "nope" not found)"},
      {[&] { store->get(kCm, "default", "nope"); }, "NotFound", 404,
       R"(configmaps "nope" not found)"},
      {[&] { store->create(kPkgi, "missing", pkgi("web", "missing")); }, "NotFound", 404,
       R"(namespaces "missing" not found)"},
      {[&] { store->create(kPkgi, "other", pkgi("web", "default")); }, "BadRequest", 400,
       "the namespace of the provided object does not match the namespace sent on the request"},
      {[&] { store->create(kPkgi, "default", pkgi("Web")); }, "Invalid", 422, nullptr},
      {[&] { store->remove(kPkgi, "default", "nope"); }, "NotFound", 404,
       R"(packageinstalls.packaging.ostrim.dev "nope" not found)"},
      {[&] {
         store->list({"x.io", "v1", "things"}, "");
       },
       "NotFound", 404, "the server could not find the requested resource"},
      {[&] { store->list(kPkgi, "", lo("", "spec.bogus=1")); }, "BadRequest", 400,
       "field label not supported: spec.bogus"},
  };
  for (const auto& c : cases) {
    base::Error e = error_of(c.op);
    const base::ApiStatus* st = base::find_status(e);
    // This has to be an ASSERT, since the lines after it dereference the pointer; an error without
    // a Status ends the test here.
    ASSERT_NE(st, nullptr) << e.what();
    EXPECT_EQ(st->reason, c.reason) << e.what();
    EXPECT_EQ(st->code, c.code) << e.what();
    if (c.message) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Follows one object through a chain of writes in which each copy carries the resourceVersion of
// the step before. Generation goes 1 at create, 2 after the spec change, and stays 2 through the
// label and status writes.
TEST(Store, OptimisticConcurrencyGenerationAndStatus) {
  auto store = new_seeded_store();
  Json v1 = store->create(kPkgi, "default", pkgi("web"));

  // A spec change bumps generation; a label change does not.
  Json v2 = v1;
  // The copy still holds the version that create returned, which is the current one, so the update
  // is accepted.
  v2["spec"]["paused"] = true;
  v2 = store->update(kPkgi, "default", v2);
  EXPECT_EQ(v2["metadata"]["generation"], 2);
  Json v3 = v2;
  // The nested braces make an object, {"a":"b"}: nlohmann reads a list of pairs that start with a
  // string as keys and values.
  v3["metadata"]["labels"] = {{"a", "b"}};
  v3 = store->update(kPkgi, "default", v3);
  EXPECT_EQ(v3["metadata"]["generation"], 2);
  // Generation stood still but the write was real, so the resourceVersion must have moved. That is
  // what makes `v2` stale for the next step.
  EXPECT_NE(v3["metadata"]["resourceVersion"], v2["metadata"]["resourceVersion"]);

  // The stale copy is refused.
  base::Error e = error_of([&] { store->update(kPkgi, "default", v2); });
  EXPECT_TRUE(is_conflict(e));
  EXPECT_EQ(
      std::string(e.what()),
      R"(Operation cannot be fulfilled on packageinstalls.packaging.ostrim.dev "web": the )"
      R"(object has been modified; please apply your changes to the latest version and try again)");

  // Normal updates ignore status; status updates change only status.
  Json with_status = v3;
  // Only the status differs from the stored object. Once the status is dropped nothing is left to
  // change, so the update must not use up a new resourceVersion.
  with_status["status"] = {{"friendlyDescription", "Reconciling"}};
  Json after = store->update(kPkgi, "default", with_status);
  EXPECT_FALSE(after.contains("status"));
  EXPECT_EQ(after["metadata"]["resourceVersion"], v3["metadata"]["resourceVersion"]);  // no-op

  Json st = after;
  st["status"] = {{"friendlyDescription", "Reconciling"}};
  // A spec change is slipped into the status write on purpose: the stored value is true and must
  // stay true, with the generation still at 2.
  st["spec"]["paused"] = false;
  Json s1 = store->update_status(kPkgi, "default", st);
  EXPECT_EQ(s1["status"]["friendlyDescription"], "Reconciling");
  EXPECT_EQ(s1["spec"]["paused"], true);
  EXPECT_EQ(s1["metadata"]["generation"], 2);

  // Status through a merge patch on the sub-resource; create drops status.
  Json s2 = store->patch(kPkgi, "default", "web", PatchType::kMerge,
                         Json{{"status", {{"version", "1.0.0"}}}}, {}, "status");
  EXPECT_EQ(s2["status"]["version"], "1.0.0");
  // A second object is needed because status can only be dropped at create when the name is still
  // free; "web" would be refused as existing.
  Json p = pkgi("other");
  p["status"] = {{"version", "9"}};
  EXPECT_FALSE(store->create(kPkgi, "default", p).contains("status"));
  EXPECT_THROW(store->update_status(kCm, "default", Json{{"metadata", {{"name", "x"}}}}),
               base::Error);
}

TEST(Store, PatchesFinalizersAndDeletion) {
  auto store = new_seeded_store();
  Json obj = pkgi("web");
  // A braced list of plain strings becomes a JSON array, here with one element. Without this
  // finalizer the delete further down would remove the object at once.
  obj["metadata"]["finalizers"] = {"finalizers.packageinstall.packaging.ostrim.dev/delete"};
  store->create(kPkgi, "default", obj);

  // Both operations belong to one patch and are stored as one write, so the generation rises once,
  // from 1 to 2, although two paths change.
  Json patched = store->patch(kPkgi, "default", "web", PatchType::kJson,
                              Json::parse(R"([{"op":"add","path":"/spec/paused","value":true},
                                              {"op":"add","path":"/metadata/labels","value":{"x":"y"}}])"));
  EXPECT_EQ(patched["spec"]["paused"], true);
  EXPECT_EQ(patched["metadata"]["labels"]["x"], "y");
  EXPECT_EQ(patched["metadata"]["generation"], 2);
  base::Error bad = error_of([&] {
    store->patch(kPkgi, "default", "web", PatchType::kJson,
                 Json::parse(R"([{"op":"test","path":"/spec/paused","value":false}])"));
  });
  // The "test" operation compares with the stored value, which the patch above set to true, so
  // false does not match and the patch is refused as 422.
  EXPECT_EQ(base::find_status(bad)->code, 422);

  // Delete with a finalizer only marks the object.
  Json marked = store->remove(kPkgi, "default", "web");
  EXPECT_TRUE(marked["metadata"]["deletionTimestamp"].is_string());
  // Marking an object for deletion counts as a change of generation too: 2 after the patch, 3 now.
  EXPECT_EQ(marked["metadata"]["generation"], 3);
  EXPECT_EQ(store->get(kPkgi, "default", "web")["metadata"]["deletionTimestamp"],
            marked["metadata"]["deletionTimestamp"]);
  // No new finalizers while deleting; removing the last one removes the object.
  Json more = marked;
  // The copy comes from the delete's answer and so has the current resourceVersion. The refusal is
  // therefore Invalid, for the added finalizer, and not a Conflict.
  more["metadata"]["finalizers"].push_back("other");
  EXPECT_TRUE(is_invalid(error_of([&] { store->update(kPkgi, "default", more); })));
  // In a merge patch a null removes the key. With no finalizers left on an object already marked
  // for deletion, this same write removes it.
  store->patch(kPkgi, "default", "web", PatchType::kMerge,
               Json{{"metadata", {{"finalizers", nullptr}}}});
  EXPECT_TRUE(is_not_found(error_of([&] { store->get(kPkgi, "default", "web"); })));

  // Deleting a namespace takes its objects along.
  store->create(kNs, "", Json{{"metadata", {{"name", "apps"}}}});
  store->create(kCm, "apps", Json{{"metadata", {{"name", "c"}}}, {"data", {{"k", "v"}}}});
  store->remove(kNs, "", "apps");
  // The empty namespace lists across all namespaces. The seeded store has no configmaps of its
  // own, so zero shows that the one in "apps" went with it.
  EXPECT_EQ(store->list(kCm, "")["items"].size(), 0u);
}

// Leaves out apiVersion, kind and namespace, which the store supplies from the request. The
// finalizers key is written only when there are some, so by default it is absent rather than an
// empty array.
Json named(const std::string& name, std::vector<std::string> finalizers = {}) {
  Json obj = {{"metadata", {{"name", name}}}};
  if (!finalizers.empty()) obj["metadata"]["finalizers"] = finalizers;
  return obj;
}

// Expects a namespace that already has status.conditions, as one being deleted does. When no
// condition has the type it returns JSON null; indexing that gives null again, so the caller's
// comparison fails instead of throwing.
Json condition(const Json& ns, const std::string& type) {
  for (const auto& c : ns["status"]["conditions"]) {
    if (c["type"] == type) return c;
  }
  return nullptr;
}

// A deleted namespace is Terminating while its contents go: objects without finalizers at once,
// the others marked deleting until their finalizers are removed; the conditions say what remains;
// new content is refused; the namespace goes with its last object.
TEST(Store, NamespaceTerminatesUntilItsContentIsGone) {
  auto store = new_seeded_store();
  // The object is sent without spec or status; both are the store's work. Comparing the whole spec
  // and status also rules out extra fields.
  Json created = store->create(kNs, "", named("apps"));
  EXPECT_EQ(created["spec"], Json::parse(R"({"finalizers":["kubernetes"]})"));
  EXPECT_EQ(created["status"], Json::parse(R"({"phase":"Active"})"));
  store->create(kCm, "apps", named("plain"));
  // Two objects in two resources share the finalizer example.com/a, and only one has
  // example.com/b, so the condition messages below must count 2 and 1.
  store->create(kCm, "apps", named("held-cm", {"example.com/a"}));
  Json held = pkgi("held", "apps");
  held["metadata"]["finalizers"] = {"example.com/a", "example.com/b"};
  store->create(kPkgi, "apps", held);
  // Same resource but another namespace: it must survive, which shows that the cleanup is limited
  // to the deleted namespace.
  store->create(kCm, "default", named("elsewhere"));
  // Starting at the namespace's current version means no synthetic ADDED comes first; the watch
  // sees only what is written from here on. Its events are read at the end of the test.
  auto w = store->watch(
      kNs, "",
      lo("", "metadata.name=apps", store->get(kNs, "", "apps")["metadata"]["resourceVersion"]));

  Json answer = store->remove(kNs, "", "apps");
  EXPECT_EQ(answer["kind"], "Namespace");
  EXPECT_EQ(answer["status"]["phase"], "Terminating");
  EXPECT_TRUE(answer["metadata"]["deletionTimestamp"].is_string());
  EXPECT_EQ(answer["spec"]["finalizers"], Json::array({"kubernetes"}));

  // Read again because the delete's answer shows the namespace as it was marked, while the
  // conditions checked next describe what remained after the cleanup.
  Json ns = store->get(kNs, "", "apps");
  EXPECT_EQ(ns["status"]["phase"], "Terminating");
  // Each entry is resource, dot, group. The core group is empty, so "configmaps." keeps its dot
  // with nothing after it.
  EXPECT_EQ(condition(ns, "NamespaceContentRemaining")["message"],
            "Some resources are remaining: configmaps. has 1 resource instances, "
            "packageinstalls.packaging.ostrim.dev has 1 resource instances");
  EXPECT_EQ(condition(ns, "NamespaceContentRemaining")["status"], "True");
  EXPECT_EQ(condition(ns, "NamespaceFinalizersRemaining")["message"],
            "Some content in the namespace has finalizers remaining: example.com/a in 2 resource "
            "instances, example.com/b in 1 resource instances");
  EXPECT_EQ(condition(ns, "NamespaceDeletionContentFailure")["status"], "False");
  EXPECT_TRUE(is_not_found(error_of([&] { store->get(kCm, "apps", "plain"); })));
  EXPECT_TRUE(store->get(kCm, "apps", "held-cm")["metadata"]["deletionTimestamp"].is_string());
  EXPECT_TRUE(store->get(kPkgi, "apps", "held")["metadata"]["deletionTimestamp"].is_string());
  EXPECT_NO_THROW(store->get(kCm, "default", "elsewhere"));

  // Deleting again changes nothing; updates of what remains are allowed, and the namespace's own
  // spec.finalizers and status are not the client's to change.
  EXPECT_EQ(store->remove(kNs, "", "apps"), ns);
  // A merge patch leaves the keys it does not name alone, so the finalizer stays and the object is
  // still held after this write.
  store->patch(kCm, "apps", "held-cm", PatchType::kMerge,
               Json{{"metadata", {{"labels", {{"x", "y"}}}}}});
  // Fetched afresh so that the resourceVersion is current. Three fields are then edited in a
  // single update, of which only the label may be kept; the other two are put back without an
  // error.
  Json edited = store->get(kNs, "", "apps");
  edited["spec"]["finalizers"] = Json::array();
  edited["status"]["phase"] = "Active";
  edited["metadata"]["labels"]["team"] = "x";
  Json updated = store->update(kNs, "", edited);
  EXPECT_EQ(updated["metadata"]["labels"]["team"], "x");
  EXPECT_EQ(updated["spec"]["finalizers"], Json::array({"kubernetes"}));
  EXPECT_EQ(updated["status"]["phase"], "Terminating");

  // The last finalizer of one object lets it go; the conditions follow.
  store->patch(kCm, "apps", "held-cm", PatchType::kMerge,
               Json{{"metadata", {{"finalizers", nullptr}}}});
  // One of the two objects with example.com/a is gone, so its count falls from 2 to 1 while
  // example.com/b stays at 1. The namespace's status is rewritten as part of the patch that
  // removed the object.
  EXPECT_TRUE(is_not_found(error_of([&] { store->get(kCm, "apps", "held-cm"); })));
  EXPECT_EQ(condition(store->get(kNs, "", "apps"), "NamespaceFinalizersRemaining")["message"],
            "Some content in the namespace has finalizers remaining: example.com/a in 1 resource "
            "instances, example.com/b in 1 resource instances");
  // Clears both finalizers of the last object. That single write removes the object and then the
  // empty namespace, so both reads below find nothing.
  store->patch(kPkgi, "apps", "held", PatchType::kMerge,
               Json{{"metadata", {{"finalizers", nullptr}}}});
  EXPECT_TRUE(is_not_found(error_of([&] { store->get(kPkgi, "apps", "held"); })));
  EXPECT_TRUE(is_not_found(error_of([&] { store->get(kNs, "", "apps"); })));
  std::vector<std::string> types;
  while (auto e = w->next_for(std::chrono::milliseconds(50))) types.push_back(e->type);
  // The loop above stops once 50 ms pass without an event. front() and back() need at least one
  // element, hence the ASSERT. The number of MODIFIED events in between is left open.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "MODIFIED");
  EXPECT_EQ(types.back(), "DELETED");
  // A namespace of the same name can be made afresh.
  EXPECT_EQ(store->create(kNs, "", named("apps"))["status"]["phase"], "Active");
}

// Creating in a terminating namespace is refused as the server's namespace lifecycle check
// refuses it: 403 Forbidden with the cause in the Status details.
TEST(Store, CreateInATerminatingNamespaceIsForbidden) {
  auto store = new_seeded_store();
  store->create(kNs, "", named("apps"));
  // The finalizer keeps this object, and with it the namespace, in place. Without it the delete
  // would remove the namespace and the creates below would fail as NotFound instead of Forbidden.
  store->create(kCm, "apps", named("held", {"example.com/a"}));
  store->remove(kNs, "", "apps");

  // An object with generateName has no name yet at the time of the check, so the expected Status
  // has no details.name and its message no quoted name. It is also sent as a dry run, which must
  // be refused just the same.
  Json generated = pkgi("", "apps");
  generated["metadata"]["generateName"] = "web-";
  CreateOptions dry;
  dry.dry_run = true;
  struct Case {
    GroupVersionResource gvr;
    Json object;
    CreateOptions options;
    std::string status;  // the Status object as sent
  } cases[] = {
      {kCm,
       named("new"),
       {},
       R"({"apiVersion":"v1","code":403,"details":{"causes":[{"field":"metadata.namespace",)"
       R"("message":"namespace apps is being terminated","reason":"NamespaceTerminating"}],)"
       R"("kind":"configmaps","name":"new"},"kind":"Status","message":"configmaps \"new\" is )"
       R"(forbidden: unable to create new content in namespace apps because it is being )"
       R"(terminated","metadata":{},"reason":"Forbidden","status":"Failure"})"},
      {kPkgi, generated, dry,
       R"({"apiVersion":"v1","code":403,"details":{"causes":[{"field":"metadata.namespace",)"
       R"("message":"namespace apps is being terminated","reason":"NamespaceTerminating"}],)"
       R"("group":"packaging.ostrim.dev","kind":"packageinstalls"},"kind":"Status","message":)"
       R"("packageinstalls.packaging.ostrim.dev is forbidden: unable to create new content in )"
       R"(namespace apps because it is being terminated","metadata":{},"reason":"Forbidden",)"
       R"("status":"Failure"})"},
      // An object that is still there is refused the same way, before the name is looked at.
      {kCm,
       named("held"),
       {},
       R"({"apiVersion":"v1","code":403,"details":{"causes":[{"field":"metadata.namespace",)"
       R"("message":"namespace apps is being terminated","reason":"NamespaceTerminating"}],)"
       R"("kind":"configmaps","name":"held"},"kind":"Status","message":"configmaps \"held\" is )"
       R"(forbidden: unable to create new content in namespace apps because it is being )"
       R"(terminated","metadata":{},"reason":"Forbidden","status":"Failure"})"},
  };
  for (const Case& c : cases) {
    base::Error e = error_of([&] { store->create(c.gvr, "apps", c.object, c.options); });
    ASSERT_NE(base::find_status(e), nullptr) << e.what();
    EXPECT_TRUE(is_forbidden(e));
    // The comparison is between parsed JSON values, so key order and spacing in the expected text
    // do not matter, but a missing or extra field does: the core group, for instance, must be left
    // out of details.
    const Json sent = status_to_json(*base::find_status(e));
    EXPECT_EQ(sent, Json::parse(c.status));
    // A client reading the Status back gets the same status, causes included.
    EXPECT_EQ(status_to_json(*base::find_status(error_from_status(sent))), sent);
  }
  // Other namespaces take new content as before.
  EXPECT_NO_THROW(store->create(kCm, "default", named("new")));
}

// An empty namespace goes with its delete; one with finalizers of its own stays Terminating
// (without the "kubernetes" finalizer) until they are removed.
TEST(Store, NamespaceFinalizersOfItsOwn) {
  auto store = new_seeded_store();
  store->create(kNs, "", named("empty"));
  Json answer = store->remove(kNs, "", "empty");
  // The answer is the state just after marking, so it still says Terminating although the
  // namespace has already gone when the next line looks for it.
  EXPECT_EQ(answer["status"]["phase"], "Terminating");
  EXPECT_TRUE(is_not_found(error_of([&] { store->get(kNs, "", "empty"); })));

  // These finalizers sit in metadata and are the client's, unlike the "kubernetes" one that the
  // store keeps in spec.finalizers. The store drops its own once the contents are gone, and the
  // namespace then waits for the client's.
  store->create(kNs, "", named("kept", {"example.com/keep"}));
  store->remove(kNs, "", "kept");
  Json kept = store->get(kNs, "", "kept");
  EXPECT_EQ(kept["status"]["phase"], "Terminating");
  EXPECT_FALSE(kept["spec"].contains("finalizers"));
  EXPECT_EQ(condition(kept, "NamespaceContentRemaining")["reason"], "ContentRemoved");
  // There are no contents left to wait for, so removing the metadata finalizer is enough for the
  // namespace to go in the same write.
  store->patch(kNs, "", "kept", PatchType::kMerge, Json{{"metadata", {{"finalizers", nullptr}}}});
  EXPECT_TRUE(is_not_found(error_of([&] { store->get(kNs, "", "kept"); })));
}

TEST(Store, ListSelectorsAndPaging) {
  auto store = new_seeded_store();
  // The namespaces have to exist first: creating an object in an unknown one is refused as
  // NotFound.
  for (const char* ns : {"a", "b"}) store->create(kNs, "", Json{{"metadata", {{"name", ns}}}});
  for (const auto& [ns, name, ref, ver] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"a", "web.1.0.0", "web", "1.0.0"},
           {"a", "web.2.0.0", "web", "2.0.0"},
           {"b", "db.1.0.0", "db", "1.0.0"}}) {
    store->create(kPkg, ns,
                  Json{{"metadata", {{"name", name}, {"labels", {{"ref", ref}}}}},
                       {"spec", {{"refName", ref}, {"version", ver}}}});
  }
  // Reduces a list to its names in the order given, so that the comparisons check the sort order
  // along with the selection.
  auto names = [&](std::string_view ns, ListOptions o) {
    std::vector<std::string> out;
    Json list = store->list(kPkg, ns, o);
    for (const auto& i : list["items"]) out.push_back(i["metadata"]["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  // Sorted by namespace first, then by name: "db.1.0.0" comes last because it is in "b", though
  // its name alone would put it first.
  EXPECT_EQ(names("", {}), (V{"web.1.0.0", "web.2.0.0", "db.1.0.0"}));
  EXPECT_EQ(names("b", {}), (V{"db.1.0.0"}));
  EXPECT_EQ(names("", lo("", "spec.refName=web")), (V{"web.1.0.0", "web.2.0.0"}));
  EXPECT_EQ(names("", lo("", "metadata.namespace=b")), (V{"db.1.0.0"}));
  EXPECT_EQ(names("a", lo("", "metadata.name!=web.1.0.0")), (V{"web.2.0.0"}));
  EXPECT_EQ(names("", lo("ref in (db)", "")), (V{"db.1.0.0"}));

  // Three packages and a limit of 2 leave one, so the page carries a continue token and a
  // remaining count of 1. The second page, started from that token, holds the last item and has no
  // token.
  Json page1 = store->list(kPkg, "", lo("", "", "", std::nullopt, 2));
  EXPECT_EQ(page1["items"].size(), 2u);
  EXPECT_EQ(page1["metadata"]["remainingItemCount"], 1);
  Json page2 =
      store->list(kPkg, "", lo("", "", "", std::nullopt, 2, page1["metadata"]["continue"]));
  ASSERT_EQ(page2["items"].size(), 1u);
  EXPECT_EQ(page2["items"][0]["metadata"]["name"], "db.1.0.0");
  EXPECT_FALSE(page2["metadata"].contains("continue"));
  EXPECT_EQ(page1["kind"], "PackageList");
}

// Pages at their edges: a limit equal to what is left, one less, one more; a namespace with more
// items after it; selectors (no remainingItemCount, as the real server: it would need the whole
// walk); continue tokens from those pages. list_text is checked against list's document for each.
TEST(Store, ListPagesAtTheirBoundaries) {
  auto store = new_seeded_store();
  for (const char* ns : {"a", "b"}) store->create(kNs, "", Json{{"metadata", {{"name", ns}}}});
  for (const auto& [ns, name, tier] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"a", "a1", "web"},
                                                                      {"a", "a2", "db"},
                                                                      {"a", "a3", "web"},
                                                                      {"b", "b1", "db"},
                                                                      {"b", "b2", "web"}}) {
    // The labels alternate across the two namespaces, so that a page with a selector has to step
    // over items that do not match, both inside a namespace and across its end.
    Json obj = pkgi(name, ns);
    obj["metadata"]["labels"] = {{"tier", tier}};
    store->create(kPkgi, ns, obj);
  }
  struct Case {
    std::string ns, label, field, after;
    std::int64_t limit;
    std::vector<std::string> names;
    std::string next;        // the continue token, "" for none
    std::int64_t remaining;  // -1: no remainingItemCount
  };
  using V = std::vector<std::string>;
  // A token is "namespace/name" of the last item given, and the next page starts right after it.
  // With limit 4 of 5, the page ends at b1, the token is "b/b1" and 1 remains. For tier=db after
  // "a/a2" with limit 1, the page is b1; b2 is left but does not match, so there is no token.
  const std::vector<Case> cases = {
      {"", "", "", "", 5, V{"a1", "a2", "a3", "b1", "b2"}, "", -1},
      {"", "", "", "", 6, V{"a1", "a2", "a3", "b1", "b2"}, "", -1},
      {"", "", "", "", 4, V{"a1", "a2", "a3", "b1"}, "b/b1", 1},
      {"", "", "", "", 1, V{"a1"}, "a/a1", 4},
      {"", "", "", "a/a3", 1, V{"b1"}, "b/b1", 1},
      {"", "", "", "b/b1", 1, V{"b2"}, "", -1},
      {"", "", "", "b/b2", 1, V{}, "", -1},
      // A namespace: its end ends the page, the items after it do not count.
      {"a", "", "", "", 3, V{"a1", "a2", "a3"}, "", -1},
      {"a", "", "", "", 2, V{"a1", "a2"}, "a/a2", 1},
      {"a", "", "", "", 1, V{"a1"}, "a/a1", 2},
      {"b", "", "", "", 1, V{"b1"}, "b/b1", 1},
      {"a", "", "", "a/a2", 1, V{"a3"}, "", -1},
      // Selectors: a page is cut only by a further match, and the count is left out.
      {"", "tier=web", "", "", 2, V{"a1", "a3"}, "a/a3", -1},
      {"", "tier=web", "", "", 3, V{"a1", "a3", "b2"}, "", -1},
      {"", "tier=web", "", "a/a3", 1, V{"b2"}, "", -1},
      {"", "tier=db", "", "", 1, V{"a2"}, "a/a2", -1},
      {"", "tier=db", "", "a/a2", 1, V{"b1"}, "", -1},
      {"", "", "metadata.namespace=b", "", 1, V{"b1"}, "b/b1", -1},
      {"", "", "metadata.name!=a1", "", 4, V{"a2", "a3", "b1", "b2"}, "", -1},
      {"a", "tier=web", "", "", 1, V{"a1"}, "a/a1", -1},
      {"", "", "", "", 0, V{"a1", "a2", "a3", "b1", "b2"}, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("ns={} label={} field={} continue={} limit={}", c.ns, c.label, c.field,
                             c.after, c.limit));
    ListOptions o = lo(c.label, c.field, "", std::nullopt, c.limit, c.after);
    Json list = store->list(kPkgi, c.ns, o);
    V names;
    for (const auto& i : list["items"]) names.push_back(i["metadata"]["name"]);
    EXPECT_EQ(names, c.names);
    const Json& meta = list["metadata"];
    // A missing key reads as the empty string here, which is how the table writes "no token".
    EXPECT_EQ(meta.value("continue", ""), c.next);
    if (c.remaining < 0) {
      EXPECT_FALSE(meta.contains("remainingItemCount")) << meta.dump();
    } else {
      EXPECT_EQ(meta.value("remainingItemCount", std::int64_t{-1}), c.remaining);
    }
    // The text must equal the document byte for byte. The arguments ask for compact output and for
    // invalid UTF-8 to be replaced; by default dump would throw on it.
    EXPECT_EQ(store->list_text(kPkgi, c.ns, o),
              list.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// The pieces of a list's text: whole items, as many as fit the size asked for, joined they are
// list_text; the snapshot holds no lock (the writes below would wait forever for it) and keeps the
// objects as they were when it was taken.
TEST(Store, ListTextPiecesAreASnapshot) {
  auto store = new_seeded_store();
  for (int i = 0; i < 5; ++i) store->create(kPkgi, "default", pkgi(fmt::format("p{}", i)));
  const std::string before = store->list_text(kPkgi, "default");
  ListText text = store->list_stream(kPkgi, "default");
  Json changed = store->get(kPkgi, "default", "p1");
  changed["spec"]["paused"] = true;
  store->update(kPkgi, "default", changed);
  store->remove(kPkgi, "default", "p3");
  // "p0a" sorts between "p0" and "p1", so it would show up in the middle of the pieces if they
  // were read from the live store. Together with the update and the delete, each kind of write is
  // tried against the snapshot.
  store->create(kPkgi, "default", pkgi("p0a"));
  std::vector<std::string> pieces;
  // Asking for 1 byte gives the smallest possible pieces, as each call still adds a whole item.
  // next() appends to its argument, so the string is cleared between calls to keep the pieces
  // apart.
  for (std::string piece; text.next(piece, 1); piece.clear()) pieces.push_back(piece);
  ASSERT_EQ(pieces.size(), 5u);  // one item each, the head with the first, the tail with the last
  EXPECT_TRUE(pieces[0].starts_with(R"({"apiVersion":"packaging.ostrim.dev/v1alpha1","items":[{)"));
  // The separating comma opens a later piece rather than closing the one before, so joining the
  // pieces needs nothing in between.
  EXPECT_TRUE(pieces[1].starts_with(",{"));
  EXPECT_NE(pieces[4].find(R"(],"kind":"PackageInstallList","metadata":{)"), std::string::npos);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, before);
  EXPECT_NE(store->list_text(kPkgi, "default"), before);

  // An empty list is its head and tail in one piece.
  ListText empty = store->list_stream(kPkgi, "kube-system");
  std::string all;
  // Even with no items the first call returns true, since the head and tail are text to send; only
  // the second call reports the end.
  EXPECT_TRUE(empty.next(all));
  EXPECT_FALSE(empty.next(all));
  EXPECT_EQ(all, store->list(kPkgi, "kube-system").dump());
}

// Lists written out while another thread writes the same objects: each text is a whole, valid
// list of every object (for the thread sanitizer: the shared states are handed over safely).
TEST(Store, ListsWrittenWhileObjectsChange) {
  auto store = new_seeded_store();
  for (int i = 0; i < 20; ++i) store->create(kPkgi, "default", pkgi(fmt::format("p{:02}", i)));
  // Declared before the writer thread, which reads it by reference, so that it outlives the
  // thread.
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    for (int round = 0; !done; ++round) {
      Json obj = store->get(kPkgi, "default", fmt::format("p{:02}", round % 20));
      // `round` grows with each pass, so an object never gets the value it already has and every
      // update is a real write. As this is the only writer, its read and update cannot meet a
      // conflict.
      obj["spec"]["round"] = round;
      store->update(kPkgi, "default", obj);
    }
  });
  for (int i = 0; i < 50; ++i) {
    ListText text = store->list_stream(kPkgi, "default");
    std::string out;
    // The pieces are appended to one string, so the loop needs no body. At 256 bytes a list takes
    // many calls, which gives the writer time to change objects between them.
    while (text.next(out, 256)) {
    }
    Json list = Json::parse(out);
    ASSERT_EQ(list["items"].size(), 20u);
  }
  // The thread's destructor joins at the end of the scope, and the lambda takes no stop token, so
  // this flag is what lets the writer finish.
  done = true;
}

TEST(Store, WatchFromVersionsSelectorsAndExpiry) {
  // Four events are kept, just enough for the replay below and few enough for a short loop to push
  // them out.
  auto store = new_seeded_store({.history_size = 4});
  Json a = store->create(kPkgi, "default", pkgi("a"));
  std::string rv_a = a["metadata"]["resourceVersion"];

  // From the current state: synthetic ADDED, then live events, filtered by name.
  auto w = store->watch(kPkgi, "default", lo("", "metadata.name=a", "", 5));
  // No version was given, so the object that already exists is delivered first, as if it had just
  // been added.
  auto e1 = w->next_for(std::chrono::seconds(1));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->type, "ADDED");
  store->create(kPkgi, "default", pkgi("b"));
  store->patch(kPkgi, "default", "a", PatchType::kMerge, Json{{"spec", {{"paused", true}}}});
  // The creation of "b" came first but does not match the name selector, so the next event
  // delivered is the patch of "a".
  auto e2 = w->next_for(std::chrono::seconds(1));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->type, "MODIFIED");
  EXPECT_EQ(e2->object["metadata"]["name"], "a");
  // Running out of the wait given to next_for is not the end of the watch: it returns nothing, yet
  // the stream stays open until its own 5 seconds are over.
  EXPECT_FALSE(w->next_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(w->ended());

  // A label selector sees an object leave it as DELETED.
  auto lw = store->watch(kPkgi, "", lo("team=x", "", rv_a));
  // Both writes modify "b", but a selecting watch reports changes of membership. Gaining team=x
  // brings the object in, so it arrives as ADDED; changing to team=y takes it out, so it arrives
  // as DELETED. The earlier events match neither before nor after and are skipped.
  store->patch(kPkgi, "default", "b", PatchType::kMerge,
               Json{{"metadata", {{"labels", {{"team", "x"}}}}}});
  store->patch(kPkgi, "default", "b", PatchType::kMerge,
               Json{{"metadata", {{"labels", {{"team", "y"}}}}}});
  std::vector<std::string> types;
  while (auto e = lw->next_for(std::chrono::milliseconds(50))) types.push_back(e->type);
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "DELETED"}));

  // Resuming from a version in the history replays what came after it.
  auto replay = store->watch(kPkgi, "default", lo("", "", rv_a));
  int n = 0;
  while (replay->next_for(std::chrono::milliseconds(20))) ++n;
  // The events since `rv_a` are the create of "b", the patch of "a" and the two patches of "b":
  // four, exactly what the history holds.
  EXPECT_EQ(n, 4);

  // Past the bounded history, the watch gets one 410 Expired event and ends.
  for (int i = 0; i < 6; ++i)
    store->create(kCm, "default", Json{{"metadata", {{"generateName", "c-"}}}});
  // The history is shared by all resources, so the six configmap events above have pushed out the
  // four of this resource, and `rv_a` is now too old to resume from.
  auto old = store->watch(kPkgi, "default", lo("", "", rv_a));
  auto err = old->next();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->type, "ERROR");
  EXPECT_EQ(err->object["code"], 410);
  EXPECT_EQ(err->object["reason"], "Expired");
  EXPECT_FALSE(old->next());
  EXPECT_TRUE(old->ended());

  // Stop from another thread wakes a blocked reader; timeouts end the stream.
  auto blocked =
      store->watch(kCm, "kube-system", lo("", "", std::to_string(store->resource_version())));
  // The watch starts at the current version in a namespace where nothing is written, so next() has
  // no event to return and waits until this thread stops it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    blocked->stop();
  });
  EXPECT_FALSE(blocked->next());
  auto timed =
      store->watch(kCm, "kube-system", lo("", "", std::to_string(store->resource_version()), 1));
  auto start = std::chrono::steady_clock::now();
  while (timed->next()) {
  }
  // The watch lasts 1 second, but the clock is started just after it was opened, so the bound is
  // set a little lower, at 900 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(Store, ClientsDiscoveryTokensAndState) {
  auto store = new_seeded_store();
  auto client = new_client(store);
  auto pis = client->resource(kPkgi, "default");
  pis->create(pkgi("web"));
  // The object was created through a client bound to "default"; an empty namespace lists across
  // all of them and must find it.
  EXPECT_EQ(client->resource(kPkgi, "")->list()["items"].size(), 1u);
  EXPECT_TRUE(is_not_found(error_of([&] { pis->get("nope"); })));

  Json groups = client->server_groups();
  EXPECT_EQ(groups["groups"][0]["name"], "");
  std::vector<std::string> gvs = api_group_versions(*client);
  EXPECT_EQ(gvs.front(), "v1");
  EXPECT_NE(std::find(gvs.begin(), gvs.end(), "packaging.ostrim.dev/v1alpha1"), gvs.end());
  Json res = client->server_resources("packaging.ostrim.dev/v1alpha1");
  bool status_listed = false;
  // Discovery lists a sub-resource as an entry of its own, named "resource/subresource", so the
  // status one is searched for by its full name.
  for (const auto& r : res["resources"]) status_listed |= r["name"] == "packageinstalls/status";
  EXPECT_TRUE(status_listed);

  client->resource(kSa, "default")->create(Json{{"metadata", {{"name", "sa"}}}});
  Json tr =
      client->resource(kSa, "default")->create_subresource("sa", "token", token_request({}, 3600));
  std::string token = tr["status"]["token"];
  // The token was requested through the client but is looked up in the store, which works because
  // both use the same store object.
  EXPECT_TRUE(store->issued_token(token));
  EXPECT_FALSE(store->issued_token("guess"));

  // Secrets: stringData lands in data as base64.
  Json secret = client->resource({"", "v1", "secrets"}, "default")
                    ->create(Json{{"metadata", {{"name", "s"}}}, {"stringData", {{"k", "hello"}}}});
  // "hello" is 5 bytes, which base64 turns into 8 characters with one "=" of padding.
  EXPECT_EQ(secret["data"]["k"], "aGVsbG8=");
  EXPECT_FALSE(secret.contains("stringData"));
  EXPECT_EQ(secret["type"], "Opaque");

  // A dump loads into a fresh store with versions preserved; older watches then expire.
  Json state = store->dump();
  // This store starts without the seeded namespaces. They come in with the dump, which is why the
  // create in "default" below succeeds.
  auto restored = std::make_shared<Store>();
  restored->load(state);
  EXPECT_EQ(restored->get(kPkgi, "default", "web"), store->get(kPkgi, "default", "web"));
  EXPECT_EQ(restored->resource_version(), store->resource_version());
  Json next = restored->create(kCm, "default", Json{{"metadata", {{"name", "n"}}}});
  // resourceVersions are strings in JSON and have to be compared as numbers; as text, "10" would
  // sort before "9".
  EXPECT_GT(std::stoull(next["metadata"]["resourceVersion"].get<std::string>()),
            store->resource_version());
  EXPECT_THROW(restored->load(Json{{"resources", 1}}), base::Error);
}

TEST(Store, ConcurrentWritersGetDistinctVersions) {
  auto store = new_seeded_store();
  store->create(kCm, "default", Json{{"metadata", {{"name", "counter"}}}, {"data", {{"n", "0"}}}});
  std::atomic<int> conflicts = 0;
  {
    // The inner block makes the threads join when the vector is destroyed, so all writes are
    // finished before the final value is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // `i` advances only after an accepted update, so each thread makes exactly 50 increments
        // however often it has to retry.
        for (int i = 0; i < 50;) {
          Json c = store->get(kCm, "default", "counter");
          // The value and the resourceVersion come from the same read. If two threads both read
          // "7" and write "8", the second is refused as stale, reads "8" and writes "9", so no
          // increment is lost.
          c["data"]["n"] = std::to_string(std::stoi(c["data"]["n"].get<std::string>()) + 1);
          try {
            store->update(kCm, "default", c);
            ++i;
          } catch (const base::Error& e) {
            ASSERT_TRUE(is_conflict(e));
            ++conflicts;
          }
        }
      });
    }
  }
  // 4 threads with 50 increments each, starting from 0, give 200; a stale update that got through
  // would leave the count lower.
  EXPECT_EQ(store->get(kCm, "default", "counter")["data"]["n"], "200");
}

}  // namespace
}  // namespace kube::memstore
