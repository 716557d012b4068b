#pragma once
// What a source records when its extraction gave no text: the same for an
// import and a reprocess, so a source read again says what this build says.
#include <string>
#include <string_view>

#include "knowledge/records.h"

namespace knowledge {

// A failed extraction is said as itself, not as a file without text. A file
// that no retry can read (too large, not UTF-8, locked by a password) waits
// for a parser, saying why; the others failed and may be tried again.
void set_extraction_error(KnowledgeSource& source, const std::string& error);

// Extraction found nothing: the source waits for OCR when an OCR engine could
// read its type, else for a parser.
void set_nothing_found(KnowledgeSource& source);

// The content text could not be written: it waits for the local parser.
void set_content_unwritten(KnowledgeSource& source);

// The source holds extracted text (searchable, or waiting for its index).
bool source_has_text(const KnowledgeSource& source);

}  // namespace knowledge
