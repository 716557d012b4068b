#pragma once
// Conversions between the JSON values pages send and read and the YAML
// values the patch file holds (the env and headers mappings).
#include "mcp_config/yaml_value.h"
#include "support/json.h"
#include "support/result.h"

namespace mcp_config {

// null, boolean, number, string, array as a sequence, object as a mapping
// with text keys in member order.
YamlValue yaml_from_json(const support::Json& value);

// Back to JSON, tags looked through. Mapping keys: texts as they are,
// booleans and finite numbers as their text; any other key fails with the
// JSON writer's description.
[[nodiscard]] support::Result<support::Json> json_from_yaml(const YamlValue& value);

}  // namespace mcp_config
