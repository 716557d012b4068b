/*
 * Converts the knowledge catalog and the legacy index between records and JSON text, returning
 * failures instead of throwing.
 */
#include "knowledge/catalog_format.h"

#include <exception>

#include "knowledge/record_fields.h"
#include "knowledge/record_json.h"
#include "knowledge/strict_json.h"

namespace knowledge {

support::Result<std::string> catalog_file_text(const Catalog& catalog) {
  // An exception from the conversion or the dump becomes a failure carrying its message.
  try {
    return support::dump_json(record_to_json(catalog), 2);
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
}

support::Result<Catalog> parse_catalog(std::string_view text) {
  // A parse error passes through TRY unchanged, before any record is read.
  auto doc = TRY(parse_strict_json(text));
  return record_from_json<Catalog>(doc);
}

support::Result<std::vector<LegacyDocument>> parse_legacy_index(std::string_view text) {
  auto doc = TRY(parse_strict_json(text));
  return records_from_json<LegacyDocument>(doc);
}

}  // namespace knowledge
