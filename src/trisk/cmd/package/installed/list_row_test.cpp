// The installed list's row read straight from a parsed item against the same row through the
// record (the document list_paged makes of the item, decode_install, package_install_status):
// every item gives the same texts both ways, and an item the record refuses is refused with the
// record's error.

#include "trisk/cmd/package/installed/list_row.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "kube/list_stream.h"

namespace trisk::cmd::package::installed {

// gtest finds this printer through argument-dependent lookup, so it has to stand in the namespace
// of ListRow and outside the unnamed one below. Without it a failed comparison would show the row
// as raw bytes. The first row of the Rows test prints as {apps|web|p.com|1.0.0|Reconcile failed
// (error)|last}; an absent text leaves nothing between its bars.
void PrintTo(const ListRow& r, std::ostream* os) {
  *os << "{" << r.namespace_ << "|" << r.name << "|" << r.package_name << "|" << r.version << "|"
      << r.status << (r.status_error ? " (error)" : "") << "|" << r.message << "}";
}

namespace {

// The row through the record, from the document list_paged makes of the element, or its error.
struct Reference {
  // Set exactly when the record's decoding accepted the item. The row owns its texts because the
  // document it was decoded from is gone by the time the test compares it.
  std::optional<OwnedListRow> row;
  // The what() text of the refusal; empty when row is set.
  std::string error;
};
// Turns the throwing path into a value, so that one item can be asked for both its row and its
// error. Only base::Error counts as a refusal: an exception of another type leaves this function
// and fails the test instead of passing for a refused item.
Reference reference(simdjson::dom::element item) {
  try {
    // The document from element_to_json is a temporary that dies with this statement, which is why
    // decode_list_row must hand back copies and not views.
    return {decode_list_row(kube::element_to_json(item)), ""};
  } catch (const base::Error& e) {
    // An empty row marks the refusal; the text is kept word for word, since list_row has to throw
    // the same one.
    return {std::nullopt, e.what()};
  }
}

// The element returned points into the parser's own document. It is good only while the parser
// lives and until its next parse, so a caller must finish with one item before parsing another
// with the same parser.
simdjson::dom::element parsed(simdjson::dom::parser& parser, const char* text) {
  simdjson::dom::element item;
  // simdjson reads past the end of its input and needs padding there. This overload copies the
  // text into a padded buffer by default, so plain literals will do. The text is streamed along so
  // that a malformed literal can be recognised in the failure.
  EXPECT_EQ(parser.parse(text, std::strlen(text)).get(item), simdjson::SUCCESS) << text;
  return item;
}

// One item with the verdict expected of it. The flag is checked against the record's decoding
// first and then against the direct reading, so an entry marked wrongly fails as well, even where
// the two readings agree. For example, a generation of 2.0 is entered as accepted and 1.5 as
// refused: a float passes when it is whole and within int64.
struct Case {
  const char* name;
  const char* text;
  bool refused;  // the record's decoding refuses it
};

// clang-format off
const Case kCases[] = {
    // The sandbox's items, and the smallest ones.
    {"normal", R"({"apiVersion":"packaging.ostrim.dev/v1alpha1","kind":"PackageInstall",
       "metadata":{"name":"pkgi-00001","namespace":"bench-000","uid":"7d1c","resourceVersion":"12",
         "generation":1,"creationTimestamp":"2026-12-21T10:00:00Z","labels":{"bench":"list"},
         "annotations":{"packaging.ostrim.dev/package":"pkgi-00001-bench-000"},
         "finalizers":["finalizers.packageinstall.packaging.ostrim.dev/delete"],
         "managedFields":[{"manager":"jex","operation":"Update"}]},
       "spec":{"serviceAccountName":"pkgi-00001-bench-000-sa",
         "packageRef":{"refName":"web.example.com","versionSelection":{"constraints":"1.2.0",
           "prereleases":{"identifiers":["rc"]}}},
         "values":[{"secretRef":{"name":"pkgi-00001-bench-000-values","key":"v.yml"}}],
         "cluster":{"namespace":"far","kubeconfigSecretRef":{"name":"kc","key":"value"}},
         "syncPeriod":"10m","noopDelete":false},
       "status":{"conditions":[{"type":"ReconcileSucceeded","status":"True","reason":"","message":"done"}],
         "friendlyDescription":"Reconcile succeeded","observedGeneration":1,"version":"1.2.0",
         "lastAttemptedVersion":"1.2.0","usefulErrorMessage":""}})", false},
    {"empty object", "{}", false},
    {"null item", "null", false},
    {"only a name", R"({"metadata":{"name":"a"}})", false},
    {"nulls everywhere", R"({"apiVersion":null,"kind":null,"metadata":{"name":null,"namespace":null,
       "labels":{"a":null},"finalizers":[null],"ownerReferences":[null],"creationTimestamp":null,
       "generation":null},"spec":{"packageRef":null,"paused":null,"canceled":null,"values":[null],
       "syncPeriod":null},"status":{"conditions":[null],"version":null,"friendlyDescription":null}})",
     false},
    {"empty records", R"({"metadata":{},"spec":{"packageRef":{}},"status":{"conditions":[]}})", false},
    {"unknown names", R"({"extra":[1,{"x":2}],"metadata":{"name":"a","zzz":{}},
       "spec":{"what":1,"packageRef":{"refName":"p","other":[]}},"status":{"more":true}})", false},
    {"managedFields of any kind", R"({"metadata":{"name":"a","managedFields":5}})", false},
    // Texts: escapes, non-ASCII, escaped names.
    {"escapes and non-ASCII", R"({"metadata":{"name":"caf\u00e9-\u65e5\u672c","namespace":"n\/s"},
       "spec":{"packageRef":{"refName":"p\"q\\r"}},"status":{"version":"1.0.0-\u03b1",
       "conditions":[{"type":"ReconcileFailed","message":"line\nnext\t\"quoted\" \ud83d\ude00 ü"}]}})",
     false},
    {"escaped member names", R"({"meta\u0064ata":{"n\u0061me":"a"},"status":{"versio\u006e":"2"}})",
     false},
    // Names given twice: the last value counts, whatever the earlier ones held.
    {"repeated name, last wins", R"({"metadata":{"namespace":"a","namespace":"b","name":"x"}})", false},
    {"repeated name, bad value first", R"({"metadata":{"name":1,"name":"ok"}})", false},
    {"repeated name, bad value last", R"({"metadata":{"name":"ok","name":1}})", true},
    {"repeated name, null last", R"({"metadata":{"name":"ok","name":null}})", false},
    {"repeated record", R"({"metadata":{"name":"a","namespace":"x"},"metadata":{"name":"b"}})", false},
    {"repeated record, bad one first", R"({"metadata":{"name":"a","labels":{"l":1}},
       "metadata":{"name":"b"}})", false},
    {"repeated record, null last", R"({"metadata":{"name":"a"},"metadata":null})", false},
    {"repeated label, bad value first", R"({"metadata":{"labels":{"l":1,"l":"x"}}})", false},
    {"repeated label, bad value last", R"({"metadata":{"labels":{"l":"x","l":1}}})", true},
    {"repeated package ref", R"({"spec":{"packageRef":{"refName":"a"},"packageRef":{}}})", false},
    {"repeated conditions", R"({"status":{"conditions":[{"type":"Deleting","message":"m"}],
       "conditions":[{"type":"Reconciling"}]}})", false},
    {"repeated paused", R"({"spec":{"paused":true,"paused":false}})", false},
    // Wrong types, one member each.
    {"item a list", "[]", true},
    {"item a string", R"("x")", true},
    {"item a number", "5", true},
    {"apiVersion a number", R"({"apiVersion":1})", true},
    {"metadata a list", R"({"metadata":[]})", true},
    {"name a number", R"({"metadata":{"name":5}})", true},
    {"namespace a boolean", R"({"metadata":{"namespace":true}})", true},
    {"uid a mapping", R"({"metadata":{"uid":{}}})", true},
    {"generation a float", R"({"metadata":{"generation":1.5}})", true},
    {"generation a whole float", R"({"metadata":{"generation":2.0}})", false},
    {"generation an exponent", R"({"metadata":{"generation":1e3}})", false},
    {"generation beyond int64", R"({"metadata":{"generation":9223372036854775808}})", true},
    {"generation at int64 max", R"({"metadata":{"generation":9223372036854775807}})", false},
    {"generation float beyond int64", R"({"metadata":{"generation":1e19}})", true},
    // A number beyond 64 bits comes as the float the JSON library reads it as.
    {"generation beyond 64 bits", R"({"metadata":{"generation":1e20}})", true},
    {"generation negative", R"({"metadata":{"generation":-3}})", false},
    {"generation a string", R"({"metadata":{"generation":"1"}})", true},
    {"grace period a float", R"({"metadata":{"deletionGracePeriodSeconds":0.5}})", true},
    {"timestamp with zone and fraction", R"({"metadata":{"creationTimestamp":"2026-12-21T10:00:00.5+01:00"}})",
     false},
    {"timestamp not a time", R"({"metadata":{"creationTimestamp":"yesterday"}})", true},
    {"timestamp a number", R"({"metadata":{"creationTimestamp":1}})", true},
    {"deletion timestamp bad", R"({"metadata":{"deletionTimestamp":"2026-13-01T00:00:00Z"}})", true},
    {"labels a list", R"({"metadata":{"labels":["a"]}})", true},
    {"annotation a number", R"({"metadata":{"annotations":{"a":1}}})", true},
    {"owner reference a string", R"({"metadata":{"ownerReferences":["x"]}})", true},
    {"owner reference controller a string", R"({"metadata":{"ownerReferences":[{"controller":"yes"}]}})",
     true},
    {"owner references a mapping", R"({"metadata":{"ownerReferences":{}}})", true},
    {"finalizer a number", R"({"metadata":{"finalizers":[1]}})", true},
    {"spec a string", R"({"spec":"x"})", true},
    {"refName a number", R"({"spec":{"packageRef":{"refName":5}}})", true},
    {"package ref a list", R"({"spec":{"packageRef":[]}})", true},
    {"constraints a number", R"({"spec":{"packageRef":{"versionSelection":{"constraints":1}}}})", true},
    {"prerelease identifier a number",
     R"({"spec":{"packageRef":{"versionSelection":{"prereleases":{"identifiers":[1]}}}}})", true},
    {"cluster secret name a number", R"({"spec":{"cluster":{"kubeconfigSecretRef":{"name":1}}}})", true},
    {"cluster namespace a list", R"({"spec":{"cluster":{"namespace":[]}}})", true},
    {"values a string", R"({"spec":{"values":"x"}})", true},
    {"values secret key a number", R"({"spec":{"values":[{"secretRef":{"key":2}}]}})", true},
    {"sync period", R"({"spec":{"syncPeriod":"1h2m3.5s"}})", false},
    {"sync period not a duration", R"({"spec":{"syncPeriod":"ten"}})", true},
    {"sync period a number", R"({"spec":{"syncPeriod":5}})", true},
    {"paused a string", R"({"spec":{"paused":"true"}})", true},
    {"canceled a number", R"({"spec":{"canceled":1}})", true},
    {"noopDelete a number", R"({"spec":{"noopDelete":0}})", true},
    {"serviceAccountName a list", R"({"spec":{"serviceAccountName":[]}})", true},
    {"status a list", R"({"status":[]})", true},
    {"conditions a string", R"({"status":{"conditions":"x"}})", true},
    {"condition a string", R"({"status":{"conditions":["x"]}})", true},
    {"condition type a number", R"({"status":{"conditions":[{"type":5}]}})", true},
    {"condition status a boolean", R"({"status":{"conditions":[{"status":true}]}})", true},
    {"condition reason a number", R"({"status":{"conditions":[{"reason":1}]}})", true},
    {"condition message a list", R"({"status":{"conditions":[{"message":[]}]}})", true},
    {"bad condition after a known one", R"({"status":{"conditions":[{"type":"Deleting"},{"type":1}]}})",
     true},
    {"friendlyDescription a number", R"({"status":{"friendlyDescription":5}})", true},
    {"observedGeneration a string", R"({"status":{"observedGeneration":"1"}})", true},
    {"version a number", R"({"status":{"version":1}})", true},
    {"lastAttemptedVersion a mapping", R"({"status":{"lastAttemptedVersion":{}}})", true},
    {"usefulErrorMessage a boolean", R"({"status":{"usefulErrorMessage":false}})", true},
    {"two faults, the record's order names the first",
     R"({"status":{"version":1},"spec":{"paused":"x"},"metadata":{"name":1}})", true},
    // Every branch of the summary status.
    {"canceled", R"({"spec":{"canceled":true,"paused":true},"status":{"conditions":[{"type":"Reconciling"}]}})",
     false},
    {"paused", R"({"spec":{"paused":true},"status":{"conditions":[{"type":"ReconcileSucceeded"}]}})",
     false},
    {"deleting", R"({"status":{"conditions":[{"type":"Deleting","status":"True","message":"m"}]}})", false},
    {"reconciling", R"({"status":{"conditions":[{"type":"Reconciling","status":"Unknown"}]}})", false},
    {"deletion failed", R"({"status":{"conditions":[{"type":"DeleteFailed","message":"d"}]}})", false},
    {"reconcile failed", R"({"status":{"conditions":[{"type":"ReconcileFailed","status":"True",
       "message":"boom"}],"friendlyDescription":"Reconcile failed: boom"}})", false},
    {"reconcile succeeded, status false", R"({"status":{"conditions":[{"type":"ReconcileSucceeded",
       "status":"False"}]}})", false},
    {"unknown types before a known one", R"({"status":{"conditions":[{"type":"Ready"},{"type":""},
       {"type":"DeleteFailed","message":"x"},{"type":"Reconciling","message":"last"}]}})", false},
    {"no known type: friendly description", R"({"status":{"conditions":[{"type":"Ready","message":"r"}],
       "friendlyDescription":"Waiting"}})", false},
    {"no conditions: friendly description", R"({"status":{"friendlyDescription":"Canceled/paused"}})",
     false},
    {"type of another case", R"({"status":{"conditions":[{"type":"reconciling"}],
       "friendlyDescription":"f"}})", false},
    {"last condition null", R"({"status":{"conditions":[{"type":"Deleting","message":"m"},null]}})", false},
};
// clang-format on

TEST(ListRowTest, ReadsWhatTheRecordReads) {
  // One parser serves the whole table. Its document is replaced at each turn of the loop, so the
  // item and the row's views into it must not be carried over to the next case.
  simdjson::dom::parser parser;
  for (const Case& c : kCases) {
    // Puts the case's name on failures raised in this turn, those inside parsed() included; the
    // assertions alone would not tell which entry of the table they concern.
    SCOPED_TRACE(c.name);
    const simdjson::dom::element item = parsed(parser, c.text);
    // Both readings start from this same element, so a difference between them comes from the
    // reading and not from the parsing.
    const Reference want = reference(item);
    // Checks the table's own flag before the direct reading is judged by it. For "generation
    // beyond int64" the number is 9223372036854775808, one more than int64 holds: want.row is
    // empty, the left side is true and so is refused. ASSERT returns from the test body, so a
    // mismatch here ends the run and the cases after it are not tried.
    ASSERT_EQ(!want.row.has_value(), c.refused) << want.error;
    const std::optional<ListRow> row = read_list_row(item);
    // Declared before list_row is called and alive to the end of the turn, because the row
    // returned may point into it. A new one for each case keeps texts of an earlier item out of
    // the comparison.
    OwnedListRow fallback;
    if (want.row) {
      // Has to be an ASSERT: the next check dereferences the optional, which is undefined when it
      // is empty.
      ASSERT_TRUE(row.has_value());
      // string_view compares by content, so a row pointing into the parsed item equals one
      // pointing into the reference's strings when the texts match. The error flag of the status
      // is compared too.
      EXPECT_EQ(*row, want.row->view());
      // The function the list command calls must give the same row as read_list_row, not merely
      // accept the item.
      EXPECT_EQ(list_row(item, fallback), want.row->view());
    } else {
      // A direct reading that is too lenient is caught here: it would otherwise list an item for
      // which the record reports an error.
      EXPECT_FALSE(row.has_value());
      try {
        // The row is not looked at, since the call is expected to throw. Reaching the next line
        // means that it returned, and that line records the failure.
        list_row(item, fallback);
        ADD_FAILURE() << "no error, expected: " << want.error;
      } catch (const base::Error& e) {
        // The whole text must match. In the case with three bad members (status.version,
        // spec.paused and metadata.name), this requires the list to name the same one as the
        // record's decoding, wherever it stands in the JSON.
        EXPECT_EQ(std::string(e.what()), want.error);
      }
    }
  }
}

// A few rows in full, so that the table's agreement is not two readings that agree on nothing.
TEST(ListRowTest, Rows) {
  // The expected row is written as an owned one so that it can be spelled out in braces; view()
  // makes it comparable with the reading.
  struct Row {
    const char* text;
    OwnedListRow want;
  };
  // In the first item the status comes from the first condition of a known type, ReconcileFailed,
  // and carries the error flag, while the message comes from the last condition, "last", though
  // its type Ready is unknown. In the second, absent members give empty texts and paused counts as
  // an error. In the third, the Reconciling condition wins over the friendly description
  // "Waiting".
  const Row rows[] = {
      {R"({"metadata":{"name":"web","namespace":"apps"},"spec":{"packageRef":{"refName":"p.com"}},
          "status":{"version":"1.0.0","conditions":[{"type":"ReconcileFailed","message":"a"},
          {"type":"Ready","message":"last"}]}})",
       {"apps", "web", "p.com", "1.0.0", "Reconcile failed", true, "last"}},
      {R"({"metadata":{"name":"web"},"spec":{"paused":true}})",
       {"", "web", "", "", "Paused", true, ""}},
      {R"({"status":{"friendlyDescription":"Waiting","conditions":[{"type":"Reconciling"}]}})",
       {"", "", "", "", "Reconciling", false, ""}},
  };
  simdjson::dom::parser parser;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Compared as optionals, so an item refused by mistake shows up as an ordinary mismatch and no
    // empty optional is dereferenced.
    EXPECT_EQ(read_list_row(parsed(parser, r.text)), std::optional<ListRow>(r.want.view()));
  }
  // The table only requires the two paths to give equal errors, which a change to both would still
  // satisfy. This pins the wording itself: the kind decoded, the path of the member, the type
  // expected and the type found.
  EXPECT_EQ(reference(parsed(parser, R"({"metadata":{"name":5}})")).error,
            "decoding PackageInstall: metadata.name: expected a string, got a number");
}

}  // namespace
}  // namespace trisk::cmd::package::installed
