#include "trisk/cmd/package/installed/list_row.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "apis/meta.h"
#include "base/error.h"
#include "kube/list_stream.h"
#include "trisk/cmd/package/installed/common.h"

namespace trisk::cmd::package::installed {
namespace {

// Only the header's inline element accessors are used, each after checking the element's type, so
// that no code path of the parser's library that throws or reads its error table is reached.
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

bool is_null(element e) { return e.type() == element_type::NULL_VALUE; }

// ---- values: whether the record decoding accepts `e` as a member of that type ----
// null reads as the zero value for every member type, in lists and mappings too.

bool string_ok(element e) {
  return e.type() == element_type::STRING || e.type() == element_type::NULL_VALUE;
}

bool bool_ok(element e) {
  return e.type() == element_type::BOOL || e.type() == element_type::NULL_VALUE;
}

// A 64-bit signed integer; a float counts when it holds a whole number within the range.
bool int64_ok(element e) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
    case element_type::INT64:
      return true;
    case element_type::UINT64:
      return e.get_uint64().value_unsafe() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
             d < 9223372036854775808.0;
    }
    default:
      return false;
  }
}

// The texts of a timestamp and of a duration are read by the record's own parsers; a text they
// refuse refuses the item (whose record decoding then reports it).
template <typename Parse>
bool text_parses(element e, Parse parse) {
  if (is_null(e)) return true;
  if (e.type() != element_type::STRING) return false;
  try {
    parse(e.get_string().value_unsafe());
  } catch (const base::Error&) {
    return false;
  }
  return true;
}

bool time_ok(element e) {
  return text_parses(e, [](std::string_view text) { apis::Time::parse(text); });
}

bool duration_ok(element e) {
  return text_parses(e, [](std::string_view text) { apis::Duration::parse(text); });
}

// Reads a string member into `out` ("" for null); false, leaving `out`, for another type.
bool take_string(element e, std::string_view& out) {
  if (is_null(e)) {
    out = {};
    return true;
  }
  if (e.type() != element_type::STRING) return false;
  out = e.get_string().value_unsafe();
  return true;
}

bool take_bool(element e, bool& out) {
  if (is_null(e)) {
    out = false;
    return true;
  }
  if (e.type() != element_type::BOOL) return false;
  out = e.get_bool().value_unsafe();
  return true;
}

template <typename Check>
bool list_ok(element e, Check check) {
  if (is_null(e)) return true;
  if (e.type() != element_type::ARRAY) return false;
  const simdjson::dom::array items = e.get_array().value_unsafe();
  for (element item : items) {
    if (!is_null(item) && !check(item)) return false;
  }
  return true;
}

// Whether a member named `key` follows `it` in its object.
bool given_later(object::iterator it, object::iterator end, std::string_view key) {
  for (++it; it != end; ++it) {
    if (it.key() == key) return true;
  }
  return false;
}

// Whether the record decoding accepts `e` as an object whose members `member(key, value)` checks
// (true for names it does not read). The document the record is decoded from keeps the last value
// of a name given twice, so a refused member is no fault when its name comes again; `member`
// therefore reads a member afresh each time, the last one winning.
template <typename Member>
bool record_ok(element e, Member member) {
  if (is_null(e)) return true;
  if (e.type() != element_type::OBJECT) return false;
  const object fields = e.get_object().value_unsafe();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!member(it.key(), it.value()) && !given_later(it, fields.end(), it.key())) return false;
  }
  return true;
}

bool string_map_ok(element e) {
  return record_ok(e, [](std::string_view, element value) { return string_ok(value); });
}

// ---- records ----

bool owner_reference_ok(element e) {
  return record_ok(e, [](std::string_view key, element value) {
    if (key == "apiVersion" || key == "kind" || key == "name" || key == "uid") {
      return string_ok(value);
    }
    if (key == "controller" || key == "blockOwnerDeletion") return bool_ok(value);
    return true;
  });
}

struct Metadata {
  std::string_view namespace_;
  std::string_view name;
};

bool metadata_ok(element e, Metadata& out) {
  out = {};
  return record_ok(e, [&](std::string_view key, element value) {
    if (key == "name") return take_string(value, out.name);
    if (key == "namespace") return take_string(value, out.namespace_);
    if (key == "generateName" || key == "uid" || key == "resourceVersion") return string_ok(value);
    if (key == "generation" || key == "deletionGracePeriodSeconds") return int64_ok(value);
    if (key == "creationTimestamp" || key == "deletionTimestamp") return time_ok(value);
    if (key == "labels" || key == "annotations") return string_map_ok(value);
    if (key == "ownerReferences") return list_ok(value, owner_reference_ok);
    if (key == "finalizers") return list_ok(value, string_ok);
    return true;  // managedFields is kept whatever it holds
  });
}

bool secret_ref_ok(element e) {
  return record_ok(e, [](std::string_view key, element value) {
    return (key != "name" && key != "key") || string_ok(value);
  });
}

bool cluster_ok(element e) {
  return record_ok(e, [](std::string_view key, element value) {
    if (key == "namespace") return string_ok(value);
    if (key == "kubeconfigSecretRef") return secret_ref_ok(value);
    return true;
  });
}

bool version_selection_ok(element e) {
  return record_ok(e, [](std::string_view key, element value) {
    if (key == "constraints") return string_ok(value);
    if (key == "prereleases") {
      return record_ok(value, [](std::string_view inner, element identifiers) {
        return inner != "identifiers" || list_ok(identifiers, string_ok);
      });
    }
    return true;
  });
}

bool package_ref_ok(element e, std::string_view& ref_name) {
  ref_name = {};
  return record_ok(e, [&](std::string_view key, element value) {
    if (key == "refName") return take_string(value, ref_name);
    if (key == "versionSelection") return version_selection_ok(value);
    return true;
  });
}

bool values_ok(element e) {
  return record_ok(e, [](std::string_view key, element value) {
    return key != "secretRef" || secret_ref_ok(value);
  });
}

struct Spec {
  std::string_view package_name;
  bool paused = false;
  bool canceled = false;
};

bool spec_ok(element e, Spec& out) {
  out = {};
  return record_ok(e, [&](std::string_view key, element value) {
    if (key == "packageRef") return package_ref_ok(value, out.package_name);
    if (key == "paused") return take_bool(value, out.paused);
    if (key == "canceled") return take_bool(value, out.canceled);
    if (key == "serviceAccountName") return string_ok(value);
    if (key == "cluster") return cluster_ok(value);
    if (key == "values") return list_ok(value, values_ok);
    if (key == "syncPeriod") return duration_ok(value);
    if (key == "noopDelete") return bool_ok(value);
    return true;
  });
}

struct Condition {
  std::string_view type;
  std::string_view message;
};

bool condition_ok(element e, Condition& out) {
  out = {};
  return record_ok(e, [&](std::string_view key, element value) {
    if (key == "type") return take_string(value, out.type);
    if (key == "message") return take_string(value, out.message);
    if (key == "status" || key == "reason") return string_ok(value);
    return true;
  });
}

// What the conditions give the row: the summary of the first condition of a known type (its status
// not looked at, as package_install_status does) and the last condition's message.
struct Conditions {
  std::string_view summary;
  bool summary_error = false;
  bool known = false;
  std::string_view last_message;
};

void note_condition(const Condition& c, Conditions& out) {
  out.last_message = c.message;
  if (out.known) return;
  if (auto summary = condition_summary(c.type)) {
    out.known = true;
    out.summary = summary->text;
    out.summary_error = summary->error;
  }
}

bool conditions_ok(element e, Conditions& out) {
  out = {};
  if (is_null(e)) return true;
  if (e.type() != element_type::ARRAY) return false;
  const simdjson::dom::array items = e.get_array().value_unsafe();
  for (element item : items) {
    Condition c;
    if (!condition_ok(item, c)) return false;
    note_condition(c, out);
  }
  return true;
}

struct Status {
  Conditions conditions;
  std::string_view friendly_description;
  std::string_view version;
};

bool status_ok(element e, Status& out) {
  out = {};
  return record_ok(e, [&](std::string_view key, element value) {
    if (key == "conditions") return conditions_ok(value, out.conditions);
    if (key == "friendlyDescription") return take_string(value, out.friendly_description);
    if (key == "version") return take_string(value, out.version);
    if (key == "observedGeneration") return int64_ok(value);
    if (key == "usefulErrorMessage" || key == "lastAttemptedVersion") return string_ok(value);
    return true;
  });
}

}  // namespace

std::optional<ListRow> read_list_row(element item) {
  Metadata metadata;
  Spec spec;
  Status status;
  const bool ok = record_ok(item, [&](std::string_view key, element value) {
    if (key == "metadata") return metadata_ok(value, metadata);
    if (key == "spec") return spec_ok(value, spec);
    if (key == "status") return status_ok(value, status);
    if (key == "apiVersion" || key == "kind") return string_ok(value);
    return true;
  });
  if (!ok) return std::nullopt;
  ListRow row{.namespace_ = metadata.namespace_,
              .name = metadata.name,
              .package_name = spec.package_name,
              .version = status.version,
              .message = status.conditions.last_message};
  if (spec.canceled) {
    row.status = "Canceled";
    row.status_error = true;
  } else if (spec.paused) {
    row.status = "Paused";
    row.status_error = true;
  } else if (status.conditions.known) {
    row.status = status.conditions.summary;
    row.status_error = status.conditions.summary_error;
  } else {
    row.status = status.friendly_description;
  }
  return row;
}

OwnedListRow decode_list_row(const kube::Json& item) {
  apis::PackageInstall p = decode_install(item);
  InstallSummaryStatus status = package_install_status(p);
  auto& conditions = p.status.generic.conditions;
  return {.namespace_ = std::move(p.metadata.namespace_),
          .name = std::move(p.metadata.name),
          .package_name = p.spec.package_ref ? std::move(p.spec.package_ref->ref_name) : "",
          .version = std::move(p.status.version),
          .status = std::move(status.text),
          .status_error = status.error,
          .message = conditions.empty() ? std::string() : std::move(conditions.back().message)};
}

ListRow list_row(element item, OwnedListRow& fallback) {
  if (auto row = read_list_row(item)) return *row;
  fallback = decode_list_row(kube::element_to_json(item));
  return fallback.view();
}

}  // namespace trisk::cmd::package::installed
