// Office Open XML (DOCX, XLSX/XLSM, PPTX), OpenDocument (ODT, ODS, ODP) and plain XML files.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "core/tools/output_cap.hpp"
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

// Calls `visit` for every element below `root` (root excluded) in document order, without
// recursion; the subtree of an element for which `visit` returns false is not entered.
template <typename Visit>
void visit_elements(const pugi::xml_node& root, Visit&& visit) {
  pugi::xml_node node = root.first_child();
  while (node && node != root) {
    const bool enter = node.type() == pugi::node_element && visit(node);
    if (enter && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    if (node && node != root) node = node.next_sibling();
  }
}

// Word writes a text box twice, as DrawingML in `mc:Choice` and as VML in the `mc:Fallback` beside
// it: the fallback is read only where no choice stands before it.
bool is_shadowed_fallback(const pugi::xml_node& element) {
  if (local_name(element) != "Fallback") return false;
  for (pugi::xml_node sibling = element.previous_sibling(); sibling;
       sibling = sibling.previous_sibling()) {
    if (sibling.type() == pugi::node_element && local_name(sibling) == "Choice") return true;
  }
  return false;
}

// The texts of the runs below `node` joined as written: the elements named `t`, each with its
// white space where xml:space preserves it and trimmed elsewhere, and the marks of a run
// (directly inside an `r`): `tab` and the positional `ptab` as a tab, `br` and `cr` as a line
// feed, a non-breaking hyphen as "-". Runs are pieces of one line of text, so nothing goes between
// them. A text box's content (`txbxContent`) is no part of the paragraph that anchors it, and the
// fallback copy of a choice is not read. Text a tracked change moved away (`moveFrom`) is read
// where it went (`moveTo`) only, as a deletion's text is not read.
std::string joined_t_texts(const pugi::xml_node& node) {
  std::string out;
  visit_elements(node, [&](const pugi::xml_node& element) {
    const std::string_view name = local_name(element);
    if (name == "txbxContent" || name == "moveFrom" || is_shadowed_fallback(element)) return false;
    if (name == "t") {
      std::string text;
      for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
          text += child.value();
        }
      }
      out +=
          preserves_space(element) ? std::string_view(text) : platform::trim_ascii(text, " \t\n\r");
    } else if (local_name(element.parent()) == "r") {
      if (name == "tab" || name == "ptab") out += '\t';
      if (name == "br" || name == "cr") out += '\n';
      if (name == "noBreakHyphen") out += '-';
    }
    return true;
  });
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

// Pushes the element children of `node` on `stack` so that the first is taken first.
void push_children(std::vector<pugi::xml_node>& stack, const pugi::xml_node& node) {
  for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling()) {
    if (child.type() == pugi::node_element) stack.push_back(child);
  }
}

// The paragraphs of a part, each once, in reading order: a paragraph's own text, then the
// paragraphs of the text boxes it anchors (from the choice where a fallback copies them), then
// the paragraphs after it. An explicit stack walks the tree, so that text boxes nested without
// end cannot exhaust the call stack.
std::vector<DocumentBlock> docx_paragraphs(const pugi::xml_node& part) {
  std::vector<DocumentBlock> blocks;
  std::vector<pugi::xml_node> stack;
  std::vector<pugi::xml_node> boxes;
  push_children(stack, part);
  while (!stack.empty()) {
    const pugi::xml_node element = stack.back();
    stack.pop_back();
    if (is_shadowed_fallback(element) || local_name(element) == "moveFrom") continue;
    if (local_name(element) != "p") {
      push_children(stack, element);
      continue;
    }
    std::string text = normalize_text(joined_t_texts(element));
    if (!text.empty()) {
      DocumentBlock block;
      block.kind = (styled_as_heading(element) || looks_like_heading(text))
                       ? DocumentBlockKind::kHeading
                       : DocumentBlockKind::kParagraph;
      block.text = std::move(text);
      blocks.push_back(std::move(block));
    }
    // Its boxes come next; a box inside a box is read with the paragraph that anchors it there.
    boxes.clear();
    visit_elements(element, [&](const pugi::xml_node& inner) {
      if (is_shadowed_fallback(inner)) return false;
      if (local_name(inner) != "txbxContent") return true;
      boxes.push_back(inner);
      return false;
    });
    for (auto box = boxes.rbegin(); box != boxes.rend(); ++box) push_children(stack, *box);
  }
  return blocks;
}

}  // namespace

Result<ParsedDocument> parse_docx(const fs::path& path, uint64_t max_file_size, int fd) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size, fd));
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
    std::vector<DocumentBlock> blocks = docx_paragraphs(part);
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

// What a number format shows of a date-time serial: nothing (it is no date or time format), the
// date, the time of day, both, or a duration in hours ("[h]:mm").
enum class DateShown { kNone, kDate, kTime, kDateTime, kElapsed };

// The kind of a number format code, read from its first section with quoted text, escaped
// characters, colours and AM/PM markers left out: a "y" or "d" shows a date, an "h" or "s" a time,
// and an "m" alone (as in "mmm") a month.
DateShown format_code_kind(std::string_view code) {
  std::string letters;
  bool elapsed = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      const size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the character after is shown or padded as written
      continue;
    }
    if (c == '[') {
      const size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string inner = platform::ascii_lowercase(code.substr(i + 1, close - i - 1));
      if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos) {
        elapsed = true;
        letters += inner;
      }
      i = close;
      continue;
    }
    letters += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (std::string_view marker : {"am/pm", "a/p"}) {
    for (size_t at = letters.find(marker); at != std::string::npos; at = letters.find(marker)) {
      letters.erase(at, marker.size());
    }
  }
  const bool date = letters.find_first_of("yd") != std::string::npos;
  const bool time = letters.find_first_of("hs") != std::string::npos;
  if (elapsed && !date) return DateShown::kElapsed;
  if (date && time) return DateShown::kDateTime;
  if (date) return DateShown::kDate;
  if (time) return DateShown::kTime;
  return letters.find('m') != std::string::npos ? DateShown::kDate : DateShown::kNone;
}

// The kind of a built-in number format, by its id.
DateShown builtin_format_kind(uint64_t id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) ||
      (id >= 50 && id <= 58)) {
    return DateShown::kDate;
  }
  if ((id >= 18 && id <= 21) || id == 32 || id == 33 || id == 45 || id == 47) {
    return DateShown::kTime;
  }
  if (id == 22) return DateShown::kDateTime;
  if (id == 46) return DateShown::kElapsed;
  return DateShown::kNone;
}

// What a workbook says about all its sheets: their names and parts in the workbook's order, the
// date system, and what each cell style's number format shows of a date.
struct Workbook {
  struct Sheet {
    std::string name;
    std::string entry;
    bool hidden = false;  // the workbook keeps it out of sight ("hidden" or "veryHidden")
  };
  std::vector<Sheet> sheets;
  bool date1904 = false;
  std::vector<DateShown> style_kinds;  // by the cell's "s" index
  std::vector<std::string> strings;
};

std::optional<std::string> attribute_named(const pugi::xml_node& node, std::string_view local) {
  for (const pugi::xml_attribute& attr : node.attributes()) {
    std::string_view name = attr.name();
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name == local) return std::string(attr.value());
  }
  return std::nullopt;
}

// The parts the relationships of a part name, by relationship id: "Target" read from the
// part's folder `folder` ("worksheets/sheet1.xml" from "xl" is "xl/worksheets/sheet1.xml"), or
// from the root when it starts with "/". Empty when the relationships cannot be read.
std::map<std::string, std::string> relationship_targets(ZipArchive& archive,
                                                        const std::string& rels_entry,
                                                        std::string_view folder) {
  std::map<std::string, std::string> targets;
  auto rels = read_zip_entry(archive, rels_entry);
  if (!rels.ok()) return targets;
  pugi::xml_document document;
  if (!parse_xml(document, *rels).ok()) return targets;
  for (const pugi::xml_node& element : descendant_elements(document)) {
    if (local_name(element) != "Relationship") continue;
    auto id = attribute_named(element, "Id");
    auto target = attribute_named(element, "Target");
    if (!id || !target) continue;
    targets[*id] =
        target->starts_with('/')
            ? target->substr(1)
            : (fs::path(std::string(folder)) / *target).lexically_normal().generic_string();
  }
  return targets;
}

void read_workbook(ZipArchive& archive, Workbook& book) {
  const std::map<std::string, std::string> targets =
      relationship_targets(archive, "xl/_rels/workbook.xml.rels", "xl");
  if (auto xml = read_zip_entry(archive, "xl/workbook.xml"); xml.ok()) {
    pugi::xml_document document;
    if (parse_xml(document, *xml).ok()) {
      for (const pugi::xml_node& element : descendant_elements(document)) {
        const std::string_view name = local_name(element);
        if (name == "workbookPr") {
          auto value = attribute_named(element, "date1904");
          book.date1904 = value && (*value == "1" || *value == "true");
        } else if (name == "sheet") {
          auto sheet_name = attribute_named(element, "name");
          auto id = attribute_named(element, "id");
          auto target = id ? targets.find(*id) : targets.end();
          if (sheet_name && target != targets.end()) {
            const std::string state = attribute_named(element, "state").value_or("visible");
            book.sheets.push_back(Workbook::Sheet{*sheet_name, target->second,
                                                  state == "hidden" || state == "veryHidden"});
          }
        }
      }
    }
  }
  if (auto xml = read_zip_entry(archive, "xl/styles.xml"); xml.ok()) {
    pugi::xml_document document;
    if (parse_xml(document, *xml).ok()) {
      std::map<uint64_t, DateShown> custom;
      for (const pugi::xml_node& element : descendant_elements(document)) {
        if (local_name(element) != "numFmt") continue;
        auto id = attribute_named(element, "numFmtId");
        auto code = attribute_named(element, "formatCode");
        if (auto n = id ? parse_index(*id) : std::nullopt; n && code) {
          custom[*n] = format_code_kind(*code);
        }
      }
      for (const pugi::xml_node& element : descendant_elements(document)) {
        if (local_name(element) != "cellXfs") continue;
        for (pugi::xml_node xf = element.first_child(); xf; xf = xf.next_sibling()) {
          if (xf.type() != pugi::node_element || local_name(xf) != "xf") continue;
          const auto id = parse_index(attribute_named(xf, "numFmtId").value_or("0")).value_or(0);
          const auto found = custom.find(id);
          book.style_kinds.push_back(found != custom.end() ? found->second
                                                           : builtin_format_kind(id));
        }
        break;
      }
    }
  }
  book.strings = shared_strings(archive);
}

// A date-time serial as the sheet shows it, in ISO form: days since 1899-12-30 (1904-01-01 in
// the 1904 system) and the fraction of a day. The 1900 system counts a 29 February 1900 that
// never was, as the program that made the format did; serials before it are a day off from the
// plain count. Nothing when the value is no number a date can have.
std::optional<std::string> serial_text(std::string_view value, DateShown shown, bool date1904) {
  double serial = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), serial);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (!(serial >= 0 && serial < 2958466)) return std::nullopt;  // up to the year 9999
  auto days = static_cast<int64_t>(serial);
  auto seconds = static_cast<int64_t>(std::llround((serial - static_cast<double>(days)) * 86400));
  if (seconds >= 86400) {
    ++days;
    seconds -= 86400;
  }
  std::string time =
      fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (shown == DateShown::kElapsed) {
    return fmt::format("{:02}:{:02}:{:02}", days * 24 + seconds / 3600, seconds / 60 % 60,
                       seconds % 60);
  }
  if (shown == DateShown::kTime) return time;
  std::string date;
  if (!date1904 && days == 60) {
    date = "1900-02-29";
  } else {
    if (date1904) days += 1462;
    if (!date1904 && days < 60) ++days;
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days - 25569}}};
    date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  }
  if (shown == DateShown::kDate) return date;
  return date + " " + time;
}

// The cell's text as the sheet shows it: strings as written, TRUE or FALSE for a boolean, a
// number in a date or time format as that date or time, any other value as stored. A formula
// whose result the writer did not store (as scripts that write workbooks do) shows as written,
// "=SUM(A1:A2)", since its value is known only to a program that computes it.
std::string cell_text(const pugi::xml_node& cell, const Workbook& book) {
  const std::string type = attribute_named(cell, "t").value_or("");
  if (type == "inlineStr") return joined_t_texts(cell);
  std::string formula;
  for (const pugi::xml_node& element : descendant_elements(cell)) {
    if (local_name(element) == "f" && formula.empty()) {
      formula = platform::trim_unicode(element.text().get());
    }
    if (local_name(element) != "v") continue;
    std::string v(platform::trim_unicode(element.text().get()));
    if (v.empty()) continue;
    if (type == "s") {
      if (auto index = parse_index(v); index && *index < book.strings.size()) {
        return book.strings[*index];
      }
    } else if (type == "b") {
      if (v == "1") return "TRUE";
      if (v == "0") return "FALSE";
    } else if (type.empty() || type == "n") {
      const auto style = parse_index(attribute_named(cell, "s").value_or("0")).value_or(0);
      if (style < book.style_kinds.size() && book.style_kinds[style] != DateShown::kNone) {
        if (auto shown = serial_text(v, book.style_kinds[style], book.date1904)) return *shown;
      }
    }
    return v;
  }
  if (!formula.empty()) return "=" + formula;
  return {};
}

// The rows of a worksheet, a tab between the cells that have text and a line feed between rows
// that have any.
std::string sheet_text(const pugi::xml_node& sheet, const Workbook& book) {
  std::string text;
  for (const pugi::xml_node& row : descendant_elements(sheet)) {
    if (local_name(row) != "row") continue;
    std::string line;
    bool any = false;
    for (const pugi::xml_node& cell : descendant_elements(row)) {
      if (local_name(cell) != "c") continue;
      std::string value = cell_text(cell, book);
      if (value.empty()) continue;
      if (any) line += '\t';
      line += value;
      any = true;
    }
    if (!any) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

Result<ParsedDocument> parse_spreadsheet(const fs::path& path, uint64_t max_file_size, int fd) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size, fd));
  ParsedDocument document;
  document.title = file_title(path);
  Workbook book;
  read_workbook(archive, book);
  // The sheets in the workbook's order under their names, then any worksheet part it does not
  // list, in name order.
  std::vector<Workbook::Sheet> sheets = book.sheets;
  for (std::string& entry : archive.sorted_names()) {
    if (!starts_with(entry, "xl/worksheets/") || !ends_with(entry, ".xml")) continue;
    if (std::none_of(book.sheets.begin(), book.sheets.end(),
                     [&](const Workbook::Sheet& s) { return s.entry == entry; })) {
      sheets.push_back(Workbook::Sheet{std::string(), std::move(entry)});
    }
  }
  for (const Workbook::Sheet& listed : sheets) {
    auto xml = read_zip_entry(archive, listed.entry);
    if (!xml.ok() && xml.error().kind() == platform::ErrorKind::kNotFound) continue;
    if (!xml.ok()) return std::move(xml).error();
    pugi::xml_document sheet;
    KELVRA_RETURN_IF_ERROR(parse_part(sheet, *xml, "failed to parse worksheet xml"));
    std::string text = sheet_text(sheet, book);
    if (is_blank(text)) continue;
    if (!is_blank(listed.name)) {
      DocumentBlock heading;
      heading.kind = DocumentBlockKind::kHeading;
      // A reader of the workbook does not see a hidden sheet; the model is told it is one.
      heading.text = listed.hidden ? listed.name + " (hidden)" : listed.name;
      heading.location = DocumentBlockLocation{std::nullopt, std::nullopt, listed.entry};
      document.blocks.push_back(std::move(heading));
    }
    DocumentBlock block;
    block.kind = DocumentBlockKind::kTable;
    block.label = listed.entry;
    block.text = std::move(text);
    block.location = DocumentBlockLocation{std::nullopt, 1, listed.entry};
    document.blocks.push_back(std::move(block));
  }
  return ensure_document(std::move(document), path);
}

namespace {

// The slide parts in the order the deck shows them, as presentation.xml lists them through its
// relationships; none when the deck lists none that can be read.
std::vector<std::string> listed_slides(ZipArchive& archive) {
  const std::map<std::string, std::string> targets =
      relationship_targets(archive, "ppt/_rels/presentation.xml.rels", "ppt");
  std::vector<std::string> slides;
  if (auto xml = read_zip_entry(archive, "ppt/presentation.xml"); xml.ok()) {
    pugi::xml_document document;
    if (parse_xml(document, *xml).ok()) {
      for (const pugi::xml_node& element : descendant_elements(document)) {
        if (local_name(element) != "sldId") continue;
        auto id = attribute_named(element, "id");
        // The numeric "id" is the slide's own; the relationship is the namespaced "r:id".
        for (const pugi::xml_attribute& attr : element.attributes()) {
          const std::string_view name = attr.name();
          if (name.ends_with(":id")) id = std::string(attr.value());
        }
        auto target = id ? targets.find(*id) : targets.end();
        if (target != targets.end() &&
            std::find(slides.begin(), slides.end(), target->second) == slides.end()) {
          slides.push_back(target->second);
        }
      }
    }
  }
  return slides;
}

}  // namespace

Result<ParsedDocument> parse_presentation(const fs::path& path, uint64_t max_file_size, int fd) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size, fd));
  ParsedDocument document;
  document.title = file_title(path);
  // The slides in the deck's order, then any slide part it does not list, in name order.
  std::vector<std::string> slides = listed_slides(archive);
  std::vector<std::string> names = archive.sorted_names();
  std::erase_if(slides, [&](const std::string& slide) {
    return !std::binary_search(names.begin(), names.end(), slide);
  });
  const std::set<std::string> listed(slides.begin(), slides.end());
  for (std::string& entry : names) {
    if (!starts_with(entry, "ppt/slides/slide") || !ends_with(entry, ".xml")) continue;
    if (!listed.contains(entry)) slides.push_back(std::move(entry));
  }
  for (const std::string& entry : slides) {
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

namespace {

// Lists nested deeper than this are shown at this depth, so that no nesting makes a line's
// indentation grow without bound.
constexpr size_t kMaxShownListDepth = 256;
// The most spaces one `s` mark stands for: a count is a layout mark, not a way to make the text as
// long as asked.
constexpr uint64_t kMaxMarkSpaces = 1024;

// The blocks of an OpenDocument body, built in one walk of the tree. Each outermost heading,
// paragraph or list is one block. A paragraph inside another (a note's, say) starts a line of its
// own in it. A list's items are its lines, each marked "* " and indented two spaces per level of
// nesting, as the HTML reader shows a list; a further paragraph of an item is indented under its
// first. The text is read as a reader sees it: the file's own white space (spaces, tabs, line
// feeds) counts as one space per run, none at the ends of a line; the layout marks are what they
// stand for: `s` is `c` spaces (one when not given), `tab` a tab and `line-break` a line feed. A
// span is a piece of the same line, so it joins its neighbours without a space between them.
//
// A table is one block, a line per row and a tab between the cells that have text, as the
// spreadsheet readers show a sheet; a cell's paragraphs are one line of it. A cell or row the file
// writes once with a repeat count ("number-columns-repeated", "number-rows-repeated", as writers
// store equal neighbours) is shown that many times. Empty ones add nothing, so the runs of empty
// cells writers put at a row's end cost nothing. The copies all repeats of a part add are bounded
// by the tool-output cap: the copy that would pass it is cut there, and the block closed with the
// usual closing line saying how much was left out.
class OdfBlocks {
 public:
  // `space_budget` bounds the spaces all `s` marks together may add, so that a small file cannot
  // expand into a large text.
  explicit OdfBlocks(uint64_t space_budget) : space_budget_(space_budget) {}

  void enter(const pugi::xml_node& node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (open_) add_text(node.value());
      return;
    }
    if (node.type() != pugi::node_element) return;
    const std::string_view name = local_name(node);
    if (name == "table") {
      if (!open_) {
        open_ = node;
        kind_ = DocumentBlockKind::kTable;
      }
      ++table_depth_;
    } else if (!open_) {
      if (name != "h" && name != "p" && name != "list") return;
      open_ = node;
      kind_ = name == "h" ? DocumentBlockKind::kHeading : DocumentBlockKind::kParagraph;
    }
    if (name == "h" || name == "p" || name == "list") {
      if (name == "list") {
        ++list_depth_;
      } else if (table_depth_ > 0) {
        pending_space_ = true;  // a cell's paragraphs are one line of its row
      } else {
        start_line(item_pending_ ? "* " : "  ");
        item_pending_ = false;
      }
    } else if (name == "table-row" && table_depth_ == 1) {
      start_line("");
      row_dropped_at_ = dropped_chars_;
    } else if ((name == "table-cell" || name == "covered-table-cell") && table_depth_ == 1) {
      cells_.push_back(Cell{out_.size(), line_has_text_, dropped_chars_});
      if (line_has_text_) mark("\t");
      line_has_text_ = false;
    } else if (name == "list-item") {
      item_pending_ = true;
    } else if (name == "list-header") {
      item_pending_ = false;
    } else if (name == "tab" || name == "line-break") {
      if (table_depth_ > 0) {
        pending_space_ = true;  // a tab or a line feed would split the row
      } else if (name == "tab") {
        mark("\t");
      } else {
        mark("\n");
        append(indent());
        if (list_depth_ > 0) append("  ");
      }
    } else if (name == "s") {
      uint64_t count = 1;
      for (const pugi::xml_attribute& attr : node.attributes()) {
        const std::string_view attr_name = attr.name();
        if (attr_name == "text:c" || attr_name == "c") {
          count = parse_index(attr.value()).value_or(1);
        }
      }
      count = std::min({count, kMaxMarkSpaces, space_budget_});
      space_budget_ -= count;
      mark(std::string_view());
      append(std::string(count, ' '));
    }
  }

  void leave(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element || !open_) return;
    const std::string_view name = local_name(node);
    if (name == "list" && list_depth_ > 0) --list_depth_;
    if ((name == "table-cell" || name == "covered-table-cell") && table_depth_ == 1 &&
        !cells_.empty()) {
      const Cell cell = cells_.back();
      cells_.pop_back();
      if (!line_has_text_) {
        // An empty cell leaves no tab; nor do its repeats.
        if (!cut_) out_.resize(cell.start);
        line_has_text_ = cell.row_had_text;
      } else {
        // Once cut, a cell is only counted: from where its counting began.
        std::string copy = cut_ ? std::string() : out_.substr(cell.start);
        if (!cell.row_had_text && !cut_) copy.insert(0, 1, '\t');
        const uint64_t chars =
            cut_ ? dropped_chars_ - cell.dropped_at + 1 : platform::char_count(copy);
        repeat(copy, chars, repeat_count(node, "number-columns-repeated"));
        line_has_text_ = true;
      }
    } else if (name == "table-row" && table_depth_ == 1) {
      if (line_has_text_) {
        const std::string copy = cut_ ? std::string() : "\n" + out_.substr(line_start_);
        const uint64_t chars =
            cut_ ? dropped_chars_ - row_dropped_at_ + 1 : platform::char_count(copy);
        repeat(copy, chars, repeat_count(node, "number-rows-repeated"));
      }
    } else if (name == "table" && table_depth_ > 0) {
      --table_depth_;
    }
    if (node != open_) return;
    if (!cut_) drop_empty_line();
    if (cut_) {
      out_ += '\n';
      out_ +=
          tools::truncation_notice(shown_chars_, shown_chars_ + dropped_chars_, tools::kRestOfTool);
    }
    if (!is_blank(out_)) {
      DocumentBlock block;
      block.kind = kind_;
      block.text = std::move(out_);
      blocks_.push_back(std::move(block));
    }
    out_.clear();
    line_start_ = 0;
    line_has_text_ = false;
    open_ = pugi::xml_node();
    list_depth_ = 0;
    table_depth_ = 0;
    cells_.clear();
    item_pending_ = false;
    cut_ = false;
    shown_chars_ = 0;
    dropped_chars_ = 0;
  }

  std::vector<DocumentBlock> take() { return std::move(blocks_); }

 private:
  std::string indent() const {
    const size_t shown = std::min(list_depth_, kMaxShownListDepth);
    return std::string(shown > 1 ? 2 * (shown - 1) : 0, ' ');
  }

  // A line that got no text is no line: an empty paragraph or item leaves nothing.
  void drop_empty_line() {
    if (!line_has_text_) out_.resize(line_start_);
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
  }

  // Starts a line of the block; in a list it begins with the item's marker or, for the item's
  // further paragraphs, the marker's width of spaces.
  void start_line(std::string_view marker) {
    if (cut_) {
      // Only counted now: a line feed, and the line's text as it comes.
      ++dropped_chars_;
      line_has_text_ = false;
      pending_space_ = false;
      return;
    }
    drop_empty_line();
    if (!out_.empty()) out_ += '\n';
    line_start_ = out_.size();
    line_has_text_ = false;
    pending_space_ = false;
    if (list_depth_ > 0) {
      out_ += indent();
      out_ += marker;
    }
  }

  void mark(std::string_view text) {
    pending_space_ = false;
    append(text);
  }

  // Text of the block; once a repeat has been cut, only counted.
  void append(std::string_view text) {
    if (cut_) {
      dropped_chars_ += platform::char_count(text);
      return;
    }
    out_ += text;
  }

  void add_text(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
      if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') {
        pending_space_ = true;
        continue;
      }
      if (cut_) {
        if ((static_cast<unsigned char>(*c) & 0xC0) != 0x80) ++dropped_chars_;
        line_has_text_ = true;
        continue;
      }
      if (pending_space_ && line_has_text_ && out_.back() != ' ' && out_.back() != '\t' &&
          out_.back() != '\n') {
        out_ += ' ';
      }
      pending_space_ = false;
      line_has_text_ = true;
      out_ += *c;
    }
  }

  // The count an element's repeat attribute gives (1 when it gives none that reads).
  static uint64_t repeat_count(const pugi::xml_node& node, std::string_view attribute) {
    const std::optional<std::string> value = attribute_named(node, attribute);
    return std::max<uint64_t>(1, value ? parse_index(*value).value_or(1) : 1);
  }

  // `count` copies of `chars` characters, as far as a count can say.
  static uint64_t times(uint64_t count, uint64_t chars) {
    constexpr uint64_t kMost = uint64_t{1} << 62;
    return chars > 0 && count > kMost / chars ? kMost : count * chars;
  }

  // Adds `copy` (of `chars` characters) `count - 1` more times, within what repeats may still
  // add; the copy that would pass it is cut there, and what is left only counted.
  void repeat(const std::string& copy, uint64_t chars, uint64_t count) {
    if (count <= 1) return;
    uint64_t copies = count - 1;
    if (cut_) {
      dropped_chars_ += times(copies, chars);
      return;
    }
    while (copies > 0 && copy.size() <= repeat_budget_) {
      out_ += copy;
      repeat_budget_ -= copy.size();
      --copies;
    }
    if (copies == 0) return;
    const std::string_view kept = platform::prefix_on_char_boundary(copy, repeat_budget_);
    out_ += kept;
    repeat_budget_ -= kept.size();
    shown_chars_ = platform::char_count(out_);
    dropped_chars_ += chars - platform::char_count(kept) + times(copies - 1, chars);
    cut_ = true;
  }

  std::vector<DocumentBlock> blocks_;
  pugi::xml_node open_;  // the outermost element of the block being built, if any
  DocumentBlockKind kind_ = DocumentBlockKind::kParagraph;
  std::string out_;
  size_t line_start_ = 0;
  bool line_has_text_ = false;
  bool pending_space_ = false;  // white space of the file seen since the last text
  size_t list_depth_ = 0;       // lists open in the block being built
  bool item_pending_ = false;   // an item was entered whose first line is still to come
  uint64_t space_budget_;
  // The cells open in the outermost table of the block: where each began, and whether its row
  // had text before it.
  struct Cell {
    size_t start = 0;
    bool row_had_text = false;
    uint64_t dropped_at = 0;  // the count of left-out characters when it began
  };
  uint64_t row_dropped_at_ = 0;
  size_t table_depth_ = 0;  // tables open in the block being built
  std::vector<Cell> cells_;
  uint64_t repeat_budget_ = tools::kOutputCap;  // what repeats may still add to the part
  bool cut_ = false;  // a repeat of this block was cut: the rest is only counted
  uint64_t shown_chars_ = 0;
  uint64_t dropped_chars_ = 0;
};

// Takes out of an OpenDocument body what is no part of its text as a reader reads it: the
// record of tracked changes (`tracked-changes`, which holds the text of deletions) is dropped,
// and each comment (`annotation`, on a paragraph or a spreadsheet cell) becomes a block of its
// own, "Comment by {author}: {text}", rather than words spliced into the text it remarks on.
std::vector<DocumentBlock> take_odf_asides(pugi::xml_document& content) {
  std::vector<pugi::xml_node> taken;
  visit_elements(content, [&](const pugi::xml_node& element) {
    const std::string_view name = local_name(element);
    if (name != "tracked-changes" && name != "annotation" && name != "annotation-end") {
      return true;
    }
    taken.push_back(element);
    return false;
  });
  std::vector<DocumentBlock> comments;
  for (pugi::xml_node& node : taken) {
    if (local_name(node) == "annotation") {
      std::string author;
      for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element && local_name(child) == "creator") {
          author = collect_node_text(child);
        }
      }
      std::string text = collect_node_text(node, [](std::string_view name) {
        return name == "creator" || name == "date" || name == "date-string";
      });
      if (!text.empty()) {
        DocumentBlock block;
        block.kind = DocumentBlockKind::kMetadata;
        block.text =
            author.empty() ? "Comment: " + text : fmt::format("Comment by {}: {}", author, text);
        comments.push_back(std::move(block));
      }
    }
    node.parent().remove_child(node);
  }
  return comments;
}

}  // namespace

Result<ParsedDocument> parse_opendocument(const fs::path& path, uint64_t max_file_size, int fd) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size, fd));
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
      std::vector<DocumentBlock> comments = take_odf_asides(content);
      // The marks together may at most double the part: more than any layout needs.
      OdfBlocks builder(xml->size());
      walk_descendants(
          content, [&](const pugi::xml_node& node) { builder.enter(node); },
          [&](const pugi::xml_node& node) { builder.leave(node); });
      blocks = builder.take();
      if (blocks.empty() && comments.empty()) {
        KELVRA_ASSIGN_OR_RETURN(std::string text, extract_xml_text(*xml));
        blocks = text_blocks(text, DocumentBlockKind::kParagraph);
      }
      for (DocumentBlock& comment : comments) blocks.push_back(std::move(comment));
    }
    number_blocks(blocks, entry, true);
    for (DocumentBlock& block : blocks) document.blocks.push_back(std::move(block));
  }
  return ensure_document(std::move(document), path);
}

Result<ParsedDocument> parse_xml_document(const fs::path& path, uint64_t max_file_size, int fd) {
  auto text = read_utf8_file(path, max_file_size, fd);
  if (!text.ok()) {
    return std::move(text).error().context(
        fmt::format("failed to read XML file {}", path.string()));
  }
  return parse_markup_document(path, *text, false);
}

}  // namespace kelvra::core::docs::internal
