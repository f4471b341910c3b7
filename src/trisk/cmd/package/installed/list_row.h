#pragma once
// The row of `package installed list` read straight from a listed PackageInstall as the list
// parser hands it over, without building the item's document or its record: namespace, name,
// package name, version, the summary status as package_install_status gives it, and the last
// condition's message. An item the record's decoding accepts gives the texts that decoding gives
// (a name given twice counts with its last value, null counts as absent, unknown names are
// ignored); an item it refuses is refused too, and then the record's own decoding runs to give its
// error text.

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "kube/client.h"

namespace trisk::cmd::package::installed {

struct ListRow {
  std::string_view namespace_;
  std::string_view name;
  std::string_view package_name;
  std::string_view version;
  std::string_view status;
  bool status_error = false;
  std::string_view message;
  friend bool operator==(const ListRow&, const ListRow&) = default;
};

// The row of `item`, its texts pointing into the parsed item (or at static texts); nullopt when
// decode_install would refuse the item.
std::optional<ListRow> read_list_row(simdjson::dom::element item);

// A row whose texts it holds.
struct OwnedListRow {
  std::string namespace_;
  std::string name;
  std::string package_name;
  std::string version;
  std::string status;
  bool status_error = false;
  std::string message;

  ListRow view() const {
    return {namespace_, name, package_name, version, status, status_error, message};
  }
};

// The row through the record: decode_install, then package_install_status. Throws the decoding's
// error.
OwnedListRow decode_list_row(const kube::Json& item);

// read_list_row's row; for an item it refuses, decode_list_row of its document (as
// kube::element_to_json makes it for list_paged) throws the error
// (should that decoding accept the item after all, its row is kept in `fallback`).
ListRow list_row(simdjson::dom::element item, OwnedListRow& fallback);

}  // namespace trisk::cmd::package::installed
