#pragma once
// Decoding of the Kubernetes protobuf envelope ("k8s\0" + runtime.Unknown) into the JSON form of
// the object, for the built-in kinds that clients send as protobuf (kubectl's typed clients do so
// for namespaces, configmaps, secrets, service accounts, token requests and RBAC objects).

#include <nlohmann/json.hpp>
#include <string_view>

namespace sandbox {

// Throws base::Error with a 415 UnsupportedMediaType status for a kind it does not know and a 400
// BadRequest status for malformed bytes.
nlohmann::json decode_protobuf_object(std::string_view body);

}  // namespace sandbox
