/*
 * Serves fixed documents by path, at present the manifest schema alone. The schema is kept as JSON
 * text and parsed on each request, so every caller gets a value of its own to change.
 */
#include "sandbox/em.hpp"


namespace zelvorn::sandbox {

namespace {


// Each key under "resources" names a resource type, and its "additionalProperties" points to the
// model of one entry, as "$core.dns.records" does to Record_create. A new type therefore needs
// both an entry here and a model under "components", or its reference leads nowhere. Some
// properties, such as a node's image, carry no example, so readers of the schema meet both cases.
const char* const MANIFEST_SCHEMA = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string"},
    "version": {"type": "string"},
    "resources": {
      "type": "object",
      "properties": {
        "$core.compute.nodes": {"type": "object", "additionalProperties": {"$ref": "#/components/schemas/Node_create"}},
        "$core.dns.records": {"type": "object", "additionalProperties": {"$ref": "#/components/schemas/Record_create"}},
        "$core.em.services": {"type": "object", "additionalProperties": {"$ref": "#/components/schemas/Service_create"}}
      }
    }
  },
  "components": {
    "schemas": {
      "Node_create": {
        "type": "object",
        "properties": {
          "uuid": {"type": "string", "format": "uuid", "readOnly": true},
          "name": {"type": "string", "example": "node"},
          "description": {"type": "string", "example": "A node"},
          "cores": {"type": "integer", "example": 2},
          "ram": {"type": "integer", "example": 2048},
          "image": {"type": "string"},
          "status": {"type": "string", "readOnly": true}
        }
      },
      "Record_create": {
        "type": "object",
        "properties": {
          "name": {"type": "string", "example": "www"},
          "type": {"type": "string", "example": "A"},
          "ttl": {"type": "integer", "example": 300}
        }
      },
      "Service_create": {
        "type": "object",
        "properties": {
          "name": {"type": "string"},
          "description": {"type": "string"},
          "path": {"type": "string", "example": "/usr/bin/app"},
          "created_at": {"type": "string", "readOnly": true}
        }
      }
    }
  }
})";

}  // namespace

// The comparison is exact, including the final slash; any other path yields nothing, which leaves
// the request to the caller.
std::optional<json> em_document(const std::string& path) {
  if (path == "/v1/em/manifests/schema/") return json::parse(MANIFEST_SCHEMA);
  return std::nullopt;
}

}  // namespace zelvorn::sandbox
