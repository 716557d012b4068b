#pragma once
// Whether this machine's Tesseract reads both languages (the engine status).
#include <cstddef>

namespace knowledge_parsing {

// Asked of a text worker once, and answered again while TESSDATA_PREFIX and
// the two data files (path, size, modification time) stay the same;
// concurrent callers wait for the one probe. A worker that fails answers
// false for this call only.
bool tesseract_languages_present();

// Probes this process has asked a worker for so far.
size_t language_probes_made();

}  // namespace knowledge_parsing
