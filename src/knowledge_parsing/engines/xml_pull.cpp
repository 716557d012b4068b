#include "knowledge_parsing/engines/xml_pull.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include "support/files.h"

namespace knowledge_parsing {

struct XmlPullReader::State {
  xmlTextReaderPtr reader = nullptr;
  // The first fatal error wins; a recoverable one only names a failure that
  // has no fatal error of its own.
  std::string first_error;
  int first_code = 0;
  bool fatal = false;
};

namespace {

const char* text_of(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

void on_error(void* arg, xmlErrorPtr error) {
  auto* state = static_cast<XmlPullReader::State*>(arg);
  if (!error || error->level < XML_ERR_ERROR || state->fatal) return;
  bool fatal = error->level == XML_ERR_FATAL;
  if (!fatal && !state->first_error.empty()) return;
  std::string text = error->message ? error->message : "XML error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  state->first_error = text + " at line " + std::to_string(error->line);
  state->first_code = error->code;
  state->fatal = fatal;
}

bool is_reference_error(int code) {
  switch (code) {
    case XML_ERR_INVALID_HEX_CHARREF:
    case XML_ERR_INVALID_DEC_CHARREF:
    case XML_ERR_INVALID_CHARREF:
    case XML_ERR_ENTITYREF_NO_NAME:
    case XML_ERR_ENTITYREF_SEMICOL_MISSING:
    case XML_ERR_CHARREF_AT_EOF:
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_UNPARSED_ENTITY:
    case XML_ERR_ENTITY_LOOP:
    case XML_ERR_ENTITY_PE_INTERNAL:
    case XML_ERR_ENTITY_BOUNDARY:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view local_name(std::string_view qualified) {
  size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

XmlPullReader::XmlPullReader(std::string_view xml) : state_(std::make_unique<State>()) {
  // No entity substitution, no DTD loading or validation, no network.
  int options = XML_PARSE_NONET | XML_PARSE_NOXINCNODE;
  // libxml2's own 10 MB limit on one text node would refuse a long run in an
  // entry our caps allow; those caps bound the input instead. The same switch
  // also lifts libxml2's guard against entities that expand exponentially, so
  // a document with a DTD (never part of an Office file) keeps every limit.
  if (xml.find("<!DOCTYPE") == std::string_view::npos) options |= XML_PARSE_HUGE;
  state_->reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options);
  if (state_->reader) xmlTextReaderSetStructuredErrorHandler(state_->reader, on_error, state_.get());
}

XmlPullReader::~XmlPullReader() {
  if (state_->reader) xmlFreeTextReader(state_->reader);
}

std::expected<std::optional<XmlEvent>, XmlError> XmlPullReader::next() {
  xmlTextReaderPtr r = state_->reader;
  if (!r) return std::unexpected(XmlError{"cannot create the XML reader", false});
  while (true) {
    int rc = xmlTextReaderRead(r);
    if (rc == 0) return std::nullopt;
    if (rc < 0) {
      std::string text = state_->first_error.empty() ? "malformed XML" : state_->first_error;
      return std::unexpected(XmlError{text, is_reference_error(state_->first_code)});
    }
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT: {
        XmlEvent event{xmlTextReaderIsEmptyElement(r) ? XmlEventKind::Empty : XmlEventKind::Start,
                       std::string(local_name(text_of(xmlTextReaderConstName(r)))), {}, {}};
        while (xmlTextReaderMoveToNextAttribute(r) == 1)
          event.attributes.emplace_back(std::string(local_name(text_of(xmlTextReaderConstName(r)))),
                                        text_of(xmlTextReaderConstValue(r)));
        xmlTextReaderMoveToElement(r);
        return event;
      }
      case XML_READER_TYPE_END_ELEMENT:
        return XmlEvent{XmlEventKind::End, std::string(local_name(text_of(xmlTextReaderConstName(r)))), {}, {}};
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return XmlEvent{XmlEventKind::Text, {}, text_of(xmlTextReaderConstValue(r)), {}};
      case XML_READER_TYPE_ENTITY_REFERENCE:
        return XmlEvent{XmlEventKind::EntityRef, text_of(xmlTextReaderConstName(r)), {}, {}};
      default:
        break;  // CDATA, comments, declarations, processing instructions, document types
    }
  }
}

}  // namespace knowledge_parsing
