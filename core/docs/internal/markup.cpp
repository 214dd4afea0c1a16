// HTML, XHTML and XML texts, and EPUB books (ZIP containers of XHTML chapters).
#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "platform/html.hpp"
#include "platform/text.hpp"

namespace kelvra::core::docs::internal {
namespace {

std::optional<DocumentBlockKind> markup_kind(std::string_view name, bool include_meta) {
  if (name == "p" || name == "li" || name == "blockquote") return DocumentBlockKind::kParagraph;
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    return DocumentBlockKind::kHeading;
  }
  if (name == "table") return DocumentBlockKind::kTable;
  if (name == "section" || name == "article") return DocumentBlockKind::kSection;
  if (name == "pre" || name == "code") return DocumentBlockKind::kCode;
  if (name == "meta" && include_meta) return DocumentBlockKind::kMetadata;
  return std::nullopt;
}

// Elements whose text runs on within a line.
bool is_inline(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "a",      "abbr", "b",   "bdi",  "bdo",  "cite", "data", "del",  "dfn",   "em",
      "font",   "i",    "ins", "kbd",  "mark", "q",    "s",    "samp", "small", "span",
      "strong", "sub",  "sup", "time", "u",    "var",  "tt",   "big",  "label", "wbr"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Elements whose text is no part of the document's readable text.
bool is_quiet(std::string_view name) {
  return name == "head" || name == "script" || name == "style" || name == "template";
}

std::optional<std::string> meta_label(const pugi::xml_node& element) {
  for (const char* name : {"name", "property", "http-equiv"}) {
    if (pugi::xml_attribute attr = element.attribute(name)) return std::string(attr.value());
  }
  return std::nullopt;
}

}  // namespace

std::string render_html_80(std::string_view html) {
  auto text = platform::html::html_to_text(html, 80);
  return text.ok() ? std::move(text).value() : std::string();
}

std::optional<std::vector<DocumentBlock>> parse_markup_string(std::string_view text,
                                                              bool include_meta) {
  pugi::xml_document document;
  if (!parse_xml(document, text).ok()) return std::nullopt;
  std::vector<DocumentBlock> blocks;
  bool matched = false;
  // Text outside every block element (a div's or a span's, say) is the document's text all the
  // same: it is gathered as written, a line break at each edge of an element that is not inline,
  // and becomes paragraphs where a block element or the end interrupts it.
  std::string loose;
  auto flush_loose = [&] {
    for (DocumentBlock& block : text_blocks(loose, DocumentBlockKind::kParagraph)) {
      blocks.push_back(std::move(block));
    }
    loose.clear();
  };
  pugi::xml_node covered;  // the block element whose subtree is being walked, if any
  pugi::xml_node quiet;    // the head, script or style element being walked, if any
  auto enter = [&](const pugi::xml_node& node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (covered || quiet) return;
      for (const char* c = node.value(); *c != '\0'; ++c) {
        loose += (*c == '\n' || *c == '\r' || *c == '\t') ? ' ' : *c;
      }
      return;
    }
    if (node.type() != pugi::node_element) return;
    const std::string_view name = local_name(node);
    std::optional<DocumentBlockKind> kind = markup_kind(name, include_meta);
    if (!kind) {
      if (!quiet && is_quiet(name)) quiet = node;
      if (!covered && !is_inline(name)) loose += '\n';
      return;
    }
    // What a head, script, style or template holds is no text of the page; only the head's meta
    // elements tell something about it.
    if (quiet && !(*kind == DocumentBlockKind::kMetadata && local_name(quiet) == "head")) return;
    matched = true;
    if (!covered) {
      flush_loose();
      covered = node;
    }
    std::string block_text = collect_node_text(node, is_quiet);
    if (is_blank(block_text)) return;
    DocumentBlock block;
    block.kind = *kind;
    if (name == "meta") block.label = meta_label(node);
    block.text = std::move(block_text);
    // Nested markup (li around p, pre around code) gives one block.
    if (!blocks.empty() && blocks.back().kind == block.kind && blocks.back().label == block.label &&
        blocks.back().text == block.text) {
      return;
    }
    blocks.push_back(std::move(block));
  };
  auto leave = [&](const pugi::xml_node& node) {
    if (node == covered) {
      covered = pugi::xml_node();
    } else if (node == quiet) {
      quiet = pugi::xml_node();
    } else if (!covered && node.type() == pugi::node_element && !is_inline(local_name(node))) {
      loose += '\n';
    }
  };
  walk_descendants(document, enter, leave);
  // A text without any block element is left to the callers' renderings, as before.
  if (!matched) return std::nullopt;
  flush_loose();
  if (blocks.empty()) return std::nullopt;
  return blocks;
}

Result<ParsedDocument> parse_markup_document(const fs::path& path, std::string_view text,
                                             bool is_html) {
  ParsedDocument document;
  document.title = file_title(path);
  if (auto blocks = parse_markup_string(text, is_html)) {
    document.blocks = std::move(*blocks);
  } else {
    std::string rendering;
    if (is_html) {
      rendering = render_html_80(text);
    } else {
      rendering = extract_xml_text(text).value_or(std::string());
    }
    document.blocks = text_blocks(rendering, DocumentBlockKind::kParagraph);
  }
  if (!document.title) {
    pugi::xml_document parsed;
    if (parse_xml(parsed, text).ok()) {
      for (const pugi::xml_node& element : descendant_elements(parsed)) {
        if (local_name(element) != "title") continue;
        std::string title = collect_node_text(element);
        if (!is_blank(title)) document.title = std::move(title);
        break;
      }
    }
  }
  return ensure_document(std::move(document), path);
}

Result<ParsedDocument> parse_epub(const fs::path& path, uint64_t max_file_size, int fd) {
  KELVRA_ASSIGN_OR_RETURN(ZipArchive archive, open_zip(path, max_file_size, fd));
  ParsedDocument document;
  document.title = file_title(path);
  for (const std::string& entry : archive.sorted_names()) {
    const std::string lower = platform::ascii_lowercase(entry);
    if (!lower.ends_with(".xhtml") && !lower.ends_with(".html") && !lower.ends_with(".htm")) {
      continue;
    }
    KELVRA_ASSIGN_OR_RETURN(std::string content, read_zip_entry(archive, entry));
    std::vector<DocumentBlock> blocks;
    if (auto parsed = parse_markup_string(content, true)) {
      blocks = std::move(*parsed);
    } else {
      blocks = text_blocks(render_html_80(content), DocumentBlockKind::kParagraph);
    }
    if (blocks.empty()) continue;
    document.blocks.push_back(
        DocumentBlock{DocumentBlockKind::kMetadata, entry, fmt::format("source: {}", entry),
                      DocumentBlockLocation{std::nullopt, std::nullopt, entry}});
    uint64_t n = 0;
    for (DocumentBlock& block : blocks) {
      ++n;
      block.label = block.label ? fmt::format("{}: {}", entry, *block.label) : entry;
      block.location = DocumentBlockLocation{std::nullopt, n, entry};
      document.blocks.push_back(std::move(block));
    }
  }
  return ensure_document(std::move(document), path);
}

}  // namespace kelvra::core::docs::internal
