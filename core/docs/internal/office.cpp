// Office Open XML (DOCX, XLSX/XLSM, PPTX), OpenDocument (ODT, ODS, ODP) and plain XML files.
#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "platform/text.hpp"

namespace kelvra::core::docs::internal {
namespace {

// Whether white space at the ends of `node`'s text is kept: the nearest xml:space attribute on
// it or an ancestor says "preserve". Writers mark a run that starts or ends with a space so.
bool preserves_space(pugi::xml_node node) {
  for (; node; node = node.parent()) {
    if (pugi::xml_attribute attr = node.attribute("xml:space")) {
      return std::string_view(attr.value()) == "preserve";
    }
  }
  return false;
}

// The texts of the runs below `node` joined as written: the elements named `t`, each with its
// white space where xml:space preserves it and trimmed elsewhere, and the tabs and breaks of a
// run (`tab`, `br`, `cr` directly inside an `r`) as a tab and a line feed. Runs are pieces of
// one line of text, so nothing goes between them.
std::string joined_t_texts(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& element : descendant_elements(node)) {
    const std::string_view name = local_name(element);
    if (name == "t") {
      std::string text;
      for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
          text += child.value();
        }
      }
      out +=
          preserves_space(element) ? std::string_view(text) : platform::trim_ascii(text, " \t\n\r");
    } else if (name == "tab" || name == "br" || name == "cr") {
      if (local_name(element.parent()) == "r") out += name == "tab" ? '\t' : '\n';
    }
  }
  return out;
}

Result<void> parse_part(pugi::xml_document& document, std::string_view text, const char* context) {
  auto parsed = parse_xml(document, text);
  if (!parsed.ok()) return std::move(parsed).error().context(context);
  return {};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void number_blocks(std::vector<DocumentBlock>& blocks, const std::string& entry,
                   bool template_labels) {
  uint64_t n = 0;
  for (DocumentBlock& block : blocks) {
    ++n;
    block.label = (!template_labels || n == 1) ? entry : fmt::format("{}: block {}", entry, n);
    block.location = DocumentBlockLocation{std::nullopt, n, entry};
  }
}

bool is_docx_part(std::string_view name) {
  if (!starts_with(name, "word/") || !ends_with(name, ".xml")) return false;
  return name == "word/document.xml" || starts_with(name, "word/header") ||
         starts_with(name, "word/footer") || starts_with(name, "word/footnotes") ||
         starts_with(name, "word/endnotes");
}

bool styled_as_heading(const pugi::xml_node& paragraph) {
  for (const pugi::xml_node& element : descendant_elements(paragraph)) {
    if (local_name(element) != "pStyle") continue;
    for (const pugi::xml_attribute& attr : element.attributes()) {
      std::string_view name = attr.name();
      size_t colon = name.rfind(':');
      if (colon != std::string_view::npos) name = name.substr(colon + 1);
      if (name == "val")
        return platform::ascii_lowercase(attr.value()).find("heading") != std::string::npos;
    }
    return false;
  }
  return false;
}

}  // namespace

Result<ParsedDocument> parse_docx(const fs::path& path, uint64_t max_file_size) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size));
  ParsedDocument document;
  document.title = file_title(path);
  std::vector<std::string> parts;
  for (std::string& name : archive.sorted_names()) {
    if (is_docx_part(name)) parts.push_back(std::move(name));
  }
  // Name order puts the body first, then endnotes, footers, footnotes and headers.
  for (const std::string& entry : parts) {
    KELVRA_ASSIGN_OR_RETURN(std::string xml, read_zip_entry(archive, entry));
    pugi::xml_document part;
    KELVRA_RETURN_IF_ERROR(parse_part(part, xml, "failed to parse docx xml"));
    std::vector<DocumentBlock> blocks;
    for (const pugi::xml_node& element : descendant_elements(part)) {
      if (local_name(element) != "p") continue;
      std::string text = normalize_text(joined_t_texts(element));
      if (text.empty()) continue;
      DocumentBlock block;
      block.kind = (styled_as_heading(element) || looks_like_heading(text))
                       ? DocumentBlockKind::kHeading
                       : DocumentBlockKind::kParagraph;
      block.text = std::move(text);
      blocks.push_back(std::move(block));
    }
    if (blocks.empty()) {
      KELVRA_ASSIGN_OR_RETURN(std::string text, extract_xml_text(xml));
      blocks = text_blocks(text, DocumentBlockKind::kParagraph);
    }
    number_blocks(blocks, entry, false);
    for (DocumentBlock& block : blocks) document.blocks.push_back(std::move(block));
  }
  return ensure_document(std::move(document), path);
}

namespace {

std::optional<uint64_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> shared_strings(ZipArchive& archive) {
  std::vector<std::string> table;
  auto xml = read_zip_entry(archive, "xl/sharedStrings.xml");
  if (!xml.ok()) return table;
  pugi::xml_document document;
  if (!parse_xml(document, *xml).ok()) return table;
  for (const pugi::xml_node& element : descendant_elements(document)) {
    if (local_name(element) == "si") table.push_back(joined_t_texts(element));
  }
  return table;
}

std::string cell_text(const pugi::xml_node& cell, const std::vector<std::string>& strings) {
  std::string type;
  for (const pugi::xml_attribute& attr : cell.attributes()) {
    if (std::string_view(attr.name()) == "t") type = attr.value();
  }
  if (type == "inlineStr") return joined_t_texts(cell);
  for (const pugi::xml_node& element : descendant_elements(cell)) {
    if (local_name(element) != "v") continue;
    std::string v(platform::trim_unicode(element.text().get()));
    if (type == "s") {
      if (auto index = parse_index(v); index && *index < strings.size()) return strings[*index];
    }
    return v;
  }
  return {};
}

}  // namespace

Result<ParsedDocument> parse_spreadsheet(const fs::path& path, uint64_t max_file_size) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size));
  ParsedDocument document;
  document.title = file_title(path);
  const std::vector<std::string> strings = shared_strings(archive);
  for (const std::string& entry : archive.sorted_names()) {
    if (!starts_with(entry, "xl/worksheets/") || !ends_with(entry, ".xml")) continue;
    KELVRA_ASSIGN_OR_RETURN(std::string xml, read_zip_entry(archive, entry));
    pugi::xml_document sheet;
    KELVRA_RETURN_IF_ERROR(parse_part(sheet, xml, "failed to parse worksheet xml"));
    std::string text;
    for (const pugi::xml_node& row : descendant_elements(sheet)) {
      if (local_name(row) != "row") continue;
      std::string line;
      bool any = false;
      for (const pugi::xml_node& cell : descendant_elements(row)) {
        if (local_name(cell) != "c") continue;
        std::string value = cell_text(cell, strings);
        if (value.empty()) continue;
        if (any) line += '\t';
        line += value;
        any = true;
      }
      if (!any) continue;
      if (!text.empty()) text += '\n';
      text += line;
    }
    if (is_blank(text)) continue;
    DocumentBlock block;
    block.kind = DocumentBlockKind::kTable;
    block.label = entry;
    block.text = std::move(text);
    block.location = DocumentBlockLocation{std::nullopt, 1, entry};
    document.blocks.push_back(std::move(block));
  }
  return ensure_document(std::move(document), path);
}

Result<ParsedDocument> parse_presentation(const fs::path& path, uint64_t max_file_size) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size));
  ParsedDocument document;
  document.title = file_title(path);
  for (const std::string& entry : archive.sorted_names()) {
    if (!starts_with(entry, "ppt/slides/slide") || !ends_with(entry, ".xml")) continue;
    KELVRA_ASSIGN_OR_RETURN(std::string xml, read_zip_entry(archive, entry));
    KELVRA_ASSIGN_OR_RETURN(std::string text, extract_xml_text(xml));
    std::vector<DocumentBlock> blocks = text_blocks(text, DocumentBlockKind::kParagraph);
    std::optional<uint64_t> page;
    size_t digits = entry.find_first_of("0123456789");
    if (digits != std::string::npos) {
      size_t end = entry.find_first_not_of("0123456789", digits);
      page = parse_index(std::string_view(entry).substr(digits, end - digits));
    }
    uint64_t n = 0;
    for (DocumentBlock& block : blocks) {
      ++n;
      if (n == 1) {
        block.label = entry;
        block.kind = looks_like_heading(block.text) ? DocumentBlockKind::kHeading
                                                    : DocumentBlockKind::kSlide;
      } else {
        block.label = fmt::format("{}: block {}", entry, n);
        block.kind = DocumentBlockKind::kSlide;
      }
      block.location = DocumentBlockLocation{page.value_or(n), n, entry};
      document.blocks.push_back(std::move(block));
    }
  }
  return ensure_document(std::move(document), path);
}

Result<ParsedDocument> parse_opendocument(const fs::path& path, uint64_t max_file_size) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size));
  ParsedDocument document;
  document.title = file_title(path);
  for (const std::string entry : {"meta.xml", "styles.xml", "content.xml"}) {
    auto xml = read_zip_entry(archive, entry);
    if (!xml.ok()) continue;
    std::vector<DocumentBlock> blocks;
    if (entry != "content.xml") {
      KELVRA_ASSIGN_OR_RETURN(std::string text, extract_xml_text(*xml));
      blocks = text_blocks(text, DocumentBlockKind::kMetadata);
    } else {
      pugi::xml_document content;
      KELVRA_RETURN_IF_ERROR(parse_part(content, *xml, "failed to parse odf content xml"));
      for (const pugi::xml_node& element : descendant_elements(content)) {
        std::string_view name = local_name(element);
        if (name != "h" && name != "p" && name != "list-item") continue;
        std::string text = collect_node_text(element);
        if (text.empty()) continue;
        DocumentBlock block;
        block.kind = name == "h" ? DocumentBlockKind::kHeading : DocumentBlockKind::kParagraph;
        block.text = std::move(text);
        blocks.push_back(std::move(block));
      }
      if (blocks.empty()) {
        KELVRA_ASSIGN_OR_RETURN(std::string text, extract_xml_text(*xml));
        blocks = text_blocks(text, DocumentBlockKind::kParagraph);
      }
    }
    number_blocks(blocks, entry, true);
    for (DocumentBlock& block : blocks) document.blocks.push_back(std::move(block));
  }
  return ensure_document(std::move(document), path);
}

Result<ParsedDocument> parse_xml_document(const fs::path& path, uint64_t max_file_size) {
  auto text = read_utf8_file(path, max_file_size);
  if (!text.ok()) {
    return std::move(text).error().context(
        fmt::format("failed to read XML file {}", path.string()));
  }
  return parse_markup_document(path, *text, false);
}

}  // namespace kelvra::core::docs::internal
