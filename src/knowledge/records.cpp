/*
 * Makes fresh random record ids from version-4 UUID hex strings.
 */
#include "knowledge/records.h"

#include "support/random.h"

namespace knowledge {

std::string format_record_id() { return support::uuid_v4_hex(); }

}  // namespace knowledge
