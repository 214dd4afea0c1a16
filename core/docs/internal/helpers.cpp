// The helpers every reader of the default parser uses: text normalisation and blocks, the final
// emptiness check, bounded file reads, XML and ZIP access.
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <pugixml.hpp>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::docs::internal {

using platform::Error;
using platform::ErrorKind;

// --- text ---------------------------------------------------------------------------------------

bool is_blank(std::string_view text) { return platform::trim_unicode(text).empty(); }

namespace {

// The line split at runs of Unicode white space, pieces joined with one space, or with one tab
// where the run holds a tab: a tab the format wrote (a run's tab, a table's cell) separates
// columns, and a space in its place would run them together.
std::string collapse_line(std::string_view line) {
  std::string out;
  bool pending_space = false;
  bool pending_tab = false;
  for (size_t i = 0; i < line.size();) {
    // White space is only remembered here and written when the next visible character arrives, so
    // a run at the end of the line leaves nothing behind. For example, "a \t b  c" gives "a", a
    // tab, "b", one space, "c".
    size_t ws = platform::unicode_white_space_at(line, i);
    if (ws > 0) {
      // With nothing written yet the run is leading white space and is dropped; a tab seen in it
      // is forgotten at the first visible character.
      pending_space = !out.empty();
      pending_tab = pending_tab || line[i] == '\t';
      i += ws;
      continue;
    }
    if (pending_space) out += pending_tab ? '\t' : ' ';
    pending_space = false;
    pending_tab = false;
    size_t len = platform::utf8_char_length(line, i);
    out.append(line.substr(i, len));
    i += len;
  }
  return out;
}

// Lines at line feeds, a carriage return before the feed dropped; a final feed starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The carriage return goes only when a feed really ended the line; on a last line without a
    // feed it stays part of the text.
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Counts encoded characters instead of bytes, so that a length limit treats accented or non-Latin
// text like ASCII.
size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += platform::utf8_char_length(text, i)) ++count;
  return count;
}

}  // namespace

// Drops a carriage return only when a line feed follows at once; a lone one is kept.
std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Collapses each line on its own, then joins the lines so that a run of blank ones, however long,
// becomes exactly one empty line: "a\n\n\n\nb" gives "a\n\nb". text_blocks relies on this when it
// cuts at "\n\n".
std::string normalize_text(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::string_view line : split_lines(text)) {
    std::string collapsed = collapse_line(line);
    if (collapsed.empty()) {
      // Blank lines before the first text set no gap, and a gap at the end is never written, since
      // the separator goes out only with the next non-empty line.
      gap = !out.empty();
      continue;
    }
    if (!out.empty()) out += gap ? "\n\n" : "\n";
    gap = false;
    out += collapsed;
  }
  return std::string(platform::trim_unicode(out));
}

// Judges the first line alone, but only when the text has at most two lines. "Results" passes,
// while "Results:" and "It works." fail on their last character.
bool looks_like_heading(std::string_view text) {
  size_t feed = text.find('\n');
  std::string_view first = text.substr(0, feed);
  if (!first.empty() && first.back() == '\r' && feed != std::string_view::npos) {
    first.remove_suffix(1);
  }
  first = platform::trim_unicode(first);
  if (first.empty()) return false;
  if (split_lines(text).size() > 2) return false;
  // A leading '#' settles the matter before the length and punctuation tests, so a marked line
  // counts even if it is long or ends in a full stop.
  if (first.front() == '#') return true;
  if (char_count(first) > 80) return false;
  static constexpr std::string_view kClosing = ".!?:;";
  // This compares one byte. The last byte of a multi-byte UTF-8 character is never ASCII, so only
  // the five ASCII marks listed can rule a line out.
  return kClosing.find(first.back()) == std::string_view::npos;
}

// Cuts the normalised text at empty lines and gives each piece its own kind. "Intro\n\n\nSome
// text." yields a heading "Intro" and a block "Some text." of the default kind. No location is set
// here; parsed_text_document adds it.
std::vector<DocumentBlock> text_blocks(std::string_view text, DocumentBlockKind default_kind) {
  const std::string normalized = normalize_text(text);
  std::vector<DocumentBlock> blocks;
  size_t start = 0;
  // Empty text enters the loop once, finds an empty piece and yields no block. The last piece puts
  // start two past the size, which ends the loop.
  while (start <= normalized.size()) {
    size_t end = normalized.find("\n\n", start);
    if (end == std::string::npos) end = normalized.size();
    std::string_view piece =
        platform::trim_unicode(std::string_view(normalized).substr(start, end - start));
    if (!piece.empty()) {
      DocumentBlock block;
      block.kind = looks_like_heading(piece) ? DocumentBlockKind::kHeading : default_kind;
      // The piece is a view into the local normalised string, so the block must take a copy.
      block.text = std::string(piece);
      blocks.push_back(std::move(block));
    }
    start = end + 2;
  }
  return blocks;
}

// Gives no title for a path without a file name, such as one ending in a slash, or for a name that
// is not valid UTF-8; callers then need a fallback of their own.
std::optional<std::string> file_title(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !platform::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string no_text_message(const fs::path& path) {
  return fmt::format("no extractable text found in {}", path.string());
}

// Takes the document by value and hands it back if at least one block holds visible text. No
// blocks at all and only blank blocks both become the same parse error.
Result<ParsedDocument> ensure_document(ParsedDocument document, const fs::path& path) {
  bool any = std::any_of(document.blocks.begin(), document.blocks.end(),
                         [](const DocumentBlock& block) { return !is_blank(block.text); });
  if (!any) return Error(ErrorKind::kParse, no_text_message(path));
  return document;
}

Result<ParsedDocument> parsed_text_document(const fs::path& path, std::string_view text) {
  ParsedDocument document;
  document.title = file_title(path);
  // The source label falls back to the full path when the file name gave no title.
  const std::string source = document.title.value_or(path.string());
  document.blocks = text_blocks(text, DocumentBlockKind::kParagraph);
  uint64_t ordinal = 0;
  for (DocumentBlock& block : document.blocks) {
    // A location a block already carries is kept apart from its ordinal and source, which are
    // overwritten. Ordinals start at 1 and follow block order.
    DocumentBlockLocation location = block.location.value_or(DocumentBlockLocation{});
    location.ordinal = ++ordinal;
    location.source = source;
    block.location = std::move(location);
  }
  return ensure_document(std::move(document), path);
}

// Reads by name when fd is kByName, otherwise through the descriptor, in which case the path
// serves only for error messages. The descriptor must be seekable, because the read first rewinds
// it, and its offset is therefore changed for the caller.
Result<std::string> read_document_bytes(const fs::path& path, uint64_t max_bytes, int fd) {
  if (fd == kByName) return platform::read_file(path, max_bytes);
  auto failed = [&](platform::Error error) {
    return std::move(error).context(fmt::format("Failed to read {}", path.string()));
  };
  // From the start, whatever was read through the descriptor before.
  if (::lseek(fd, 0, SEEK_SET) < 0) return failed(platform::errno_error(errno));
  std::string out;
  const int err = platform::read_whole_file(fd, out, max_bytes);
  if (err == platform::kNotRegularFile) return failed(Error("Not a regular file"));
  // Size overrun gets its own error kind, so a caller can tell a file over the limit from one that
  // could not be read.
  if (err == EFBIG) {
    return failed(Error(ErrorKind::kInvalidArgument,
                        fmt::format("the file is larger than the limit of {} bytes", max_bytes)));
  }
  if (err != 0) return failed(platform::errno_error(err));
  return out;
}

Result<std::string> read_utf8_file(const fs::path& path, uint64_t max_bytes, int fd) {
  auto text = read_document_bytes(path, max_bytes, fd);
  // Only the kind and the root cause are passed on; the "Failed to read" context is left off.
  if (!text.ok()) return Error(text.error().kind(), text.error().root_cause());
  // Invalid UTF-8 is an error here and is not repaired; text of unknown encoding goes through
  // undeclared_text_to_utf8 instead.
  if (!platform::is_valid_utf8(*text)) {
    return Error(ErrorKind::kParse, "stream did not contain valid UTF-8");
  }
  return std::move(text).value();
}

// --- character sets -----------------------------------------------------------------------------

namespace {

// ICU's own substitute for an unmappable sequence is the set's substitution character, which for
// many single-byte sets is U+001A, a control character; a reader expects U+FFFD.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*,
                                      int32_t, UConverterCallbackReason reason,
                                      UErrorCode* status) {
  // ICU also calls this function when a converter is reset, closed or cloned. Those calls carry no
  // bad input, so nothing may be written for them.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  // ICU enters the callback with the conversion error already in status. It has to be cleared
  // first, or this write would do nothing and the whole conversion would stop at the bad sequence.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

}  // namespace

// Gives a decoder that owns its ICU converter, or nothing if the name is unusable, so an unknown
// character set is an ordinary result for the caller to handle.
std::optional<CharsetDecoder> CharsetDecoder::open(std::string_view charset) {
  const std::string name(charset);
  // ICU takes a C string, which would end at an embedded NUL: "utf-8\0x" would be looked up as
  // "utf-8".
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &status);
  // A name ICU only guesses at (U_AMBIGUOUS_ALIAS_WARNING) still names a set it knows.
  if (U_FAILURE(status) || converter == nullptr) return std::nullopt;
  ucnv_setToUCallBack(converter, substitute_replacement_character, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) {
    // No CharsetDecoder owns the converter yet, so it must be closed by hand on this path.
    ucnv_close(converter);
    return std::nullopt;
  }
  return CharsetDecoder(converter);
}

// The source is left with a null converter, which keeps its destructor from closing the one handed
// over. A moved-from decoder may only be destroyed or assigned to.
CharsetDecoder::CharsetDecoder(CharsetDecoder&& other) noexcept
    : converter_(std::exchange(other.converter_, nullptr)) {}

CharsetDecoder& CharsetDecoder::operator=(CharsetDecoder&& other) noexcept {
  if (this != &other) {
    if (converter_ != nullptr) ucnv_close(converter_);
    converter_ = std::exchange(other.converter_, nullptr);
  }
  return *this;
}

CharsetDecoder::~CharsetDecoder() {
  if (converter_ != nullptr) ucnv_close(converter_);
}

// Converts in two steps, from the character set to UTF-16 and from there to UTF-8, and falls back
// to utf8_lossy on the original bytes if either step fails. The converter holds state, so one
// decoder must not be used from two threads at once.
std::string CharsetDecoder::decode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // ICU counts lengths in int32_t. Half that range leaves room for the margin added to the buffer
  // size below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX / 2)) return platform::utf8_lossy(bytes);
  // An unfinished sequence or shift state from an earlier buffer must not leak into this one.
  ucnv_reset(converter_);
  // One byte never gives more than one UTF-16 unit, nor an unmappable byte more than one U+FFFD;
  // the margin is for sets whose last state flushes a unit of its own.
  std::u16string units(bytes.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter_, units.data(), static_cast<int32_t>(units.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU still returns the full length needed, so one retry is enough; the extra unit
    // is for the terminating NUL.
    units.assign(static_cast<size_t>(length) + 1, u'\0');
    status = U_ZERO_ERROR;
    length = ucnv_toUChars(converter_, units.data(), static_cast<int32_t>(units.size()),
                           bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status) || length < 0) return platform::utf8_lossy(bytes);
  // A UTF-16 unit takes at most three bytes in UTF-8: the euro sign is one unit and three bytes,
  // while a surrogate pair is two units and four bytes. If the text fills the buffer exactly, ICU
  // reports the absent terminator as a warning, which U_FAILURE does not count.
  std::string out(static_cast<size_t>(length) * 3, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  // A surrogate without its partner has no UTF-8 form and is written as U+FFFD.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return platform::utf8_lossy(bytes);
  out.resize(static_cast<size_t>(written));
  return out;
}

// UTF-8 has to be tried first, because windows-1252 would also accept its bytes: C3 A9 is kept as
// one "é" and not read as two characters. The lone byte E9 is not valid UTF-8, so it goes to
// windows-1252 and becomes "é" as well.
std::string undeclared_text_to_utf8(std::string_view bytes) {
  if (platform::is_valid_utf8(bytes)) return std::string(bytes);
  if (auto decoder = CharsetDecoder::open("windows-1252")) return decoder->decode(bytes);
  return platform::utf8_lossy(bytes);
}

// --- XML ----------------------------------------------------------------------------------------

Result<void> parse_xml(pugi::xml_document& document, std::string_view text) {
  // The declaration is read (parse_doctype) only to refuse it: pugixml never loads a DTD or an
  // outside entity, and refusing the declaration keeps internal entity tricks out as well.
  const unsigned int options = pugi::parse_default | pugi::parse_comments | pugi::parse_doctype;
  // load_buffer copies the text, so the view need not outlive the call. The encoding is fixed to
  // UTF-8, whatever the XML declaration names; callers must convert beforehand.
  pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return Error(ErrorKind::kParse,
                 fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  }
  // A document type declaration can stand only at the top level, so the document's direct children
  // are enough to check. The tree is already loaded when it is refused, so callers must look at
  // the result before using the document.
  for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) {
      return Error(ErrorKind::kParse, "document type declarations are not accepted");
    }
  }
  return {};
}

// Cuts at the last colon, so "w:p" gives "p" and a name without a prefix is returned whole. The
// view points into the document's memory and is valid only as long as the node keeps its name.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Visits the nodes below root in document order, calling enter before a node's children and leave
// after them. It steps along parent and sibling links instead of recursing, so deep nesting costs
// no call stack. For a root holding a(b) and c the calls are enter a, enter b, leave b, leave a,
// enter c, leave c. An empty leave is allowed.
void walk_descendants(const pugi::xml_node& root,
                      const std::function<void(const pugi::xml_node&)>& enter,
                      const std::function<void(const pugi::xml_node&)>& leave) {
  pugi::xml_node node = root.first_child();
  while (node) {
    enter(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    if (leave) leave(node);
    // Climbs until a node with a next sibling turns up, leaving each parent whose children are
    // done. The tests against root keep the walk from running on into root's own siblings and from
    // reporting root as left.
    while (node && node != root && !node.next_sibling()) {
      node = node.parent();
      if (leave && node && node != root) leave(node);
    }
    if (!node || node == root) break;
    node = node.next_sibling();
  }
}

namespace {

// Calls `visit` for every node below `root` (root excluded) in document order, without recursion.
void for_each_descendant(const pugi::xml_node& root,
                         const std::function<void(const pugi::xml_node&)>& visit) {
  walk_descendants(root, visit, nullptr);
}

bool is_text_or_comment(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata ||
         node.type() == pugi::node_comment;
}

}  // namespace

// The nodes returned are handles into the document, which must outlive them.
std::vector<pugi::xml_node> descendant_elements(const pugi::xml_node& root) {
  std::vector<pugi::xml_node> out;
  for_each_descendant(root, [&](const pugi::xml_node& node) {
    if (node.type() == pugi::node_element) out.push_back(node);
  });
  return out;
}

// Joins the text and comments below an element with spaces and passes over each subtree whose
// element name skip accepts. Skipping "note" in <p>one <note>two</note> three</p> gives "one
// three".
std::string collect_node_text(const pugi::xml_node& element,
                              const std::function<bool(std::string_view)>& skip) {
  std::string joined;
  pugi::xml_node skipped;  // the element whose subtree is being passed over, if any
  auto add = [&](const pugi::xml_node& node) {
    // While a subtree is passed over, nested matches are ignored too, so only leaving the
    // outermost one ends the skipping.
    if (skipped) return;
    if (skip && node.type() == pugi::node_element && skip(local_name(node))) {
      skipped = node;
      return;
    }
    if (!is_text_or_comment(node)) return;
    std::string_view piece = platform::trim_unicode(node.value());
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  };
  // The walk leaves out its root, so the element itself is offered first. If skip accepts it, the
  // walk never reports it as left and the result is empty.
  add(element);
  walk_descendants(element, add, [&](const pugi::xml_node& node) {
    if (node == skipped) skipped = pugi::xml_node();
  });
  return normalize_text(joined);
}

// Expects a name without prefix, as local_name gives it; the comparison is case-sensitive.
bool needs_newline(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "p", "br", "li", "tr", "div", "row", "section", "text-box", "sheetData", "worksheet"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Result<std::string> extract_xml_text(std::string_view xml) {
  pugi::xml_document document;
  auto parsed = parse_xml(document, xml);
  if (!parsed.ok()) return std::move(parsed).error().context("failed to parse XML");
  std::string out;
  // True while the output stands at the start of a line, where a separating space would be
  // pointless.
  bool line_start = true;
  for_each_descendant(document, [&](const pugi::xml_node& node) {
    if (!is_text_or_comment(node)) return;
    std::string_view piece = platform::trim_unicode(node.value());
    if (piece.empty()) return;
    // A text node that opens its element belongs to it; every other piece belongs to none.
    pugi::xml_node parent = node.parent();
    // In <p>Hi <b>big</b> you</p> only "Hi" opens its paragraph and ends a line. "big" belongs to
    // <b>, which is not in the list, and "you" is not the first child, so the result is "Hi\nbig
    // you".
    bool owned = node.type() != pugi::node_comment && parent.type() == pugi::node_element &&
                 parent.first_child() == node;
    bool newline = owned && needs_newline(local_name(parent));
    if (!line_start && !newline) out += ' ';
    out += piece;
    if (newline) {
      out += '\n';
      line_start = true;
    } else {
      line_start = false;
    }
  });
  return normalize_text(out);
}

// --- ZIP ----------------------------------------------------------------------------------------

struct ZipArchive::State {
  // The archive's bytes, which libzip reads in place; they must not be changed or moved while the
  // archive is open.
  std::string data;
  zip_t* archive = nullptr;
  uint64_t read_total = 0;  // expanded bytes read so far, against kMaxZipTotalBytes
  // The destructor body runs before the members are destroyed, so the archive is gone before its
  // buffer is. zip_discard closes it without writing anything.
  ~State() {
    if (archive != nullptr) zip_discard(archive);
  }
};

// The state lives on the heap so that moving a ZipArchive moves only the pointer. Moving the
// string itself could change the buffer's address under libzip, as short strings are stored inside
// the object.
ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

// Sorted by bytes, so the order does not depend on how the archive was packed. Duplicate names are
// kept.
std::vector<std::string> ZipArchive::sorted_names() const {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw names are the stored bytes without conversion, the same form read_zip_entry looks up, so
    // a name from this list can be passed to it unchanged.
    const char* name = zip_get_name(state_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the state step by step, so any early return lets its destructor release what was opened
// so far. The entry count is checked before a ZipArchive is handed out.
Result<ZipArchive> open_zip(const fs::path& path, uint64_t max_file_size, int fd) {
  const std::string shown = path.string();
  // The file is read into memory under the parser's size limit and the archive read from there,
  // so the container seen is the one measured.
  auto bytes = read_document_bytes(path, max_file_size, fd);
  if (!bytes.ok()) {
    return Error(bytes.error().kind(), bytes.error().root_cause())
        .context(fmt::format("failed to open zip container {}", shown));
  }
  auto state = std::make_unique<ZipArchive::State>();
  // The bytes must be in their final place before the source is created, because the source keeps
  // their address.
  state->data = std::move(bytes).value();
  zip_error_t error;
  zip_error_init(&error);
  // libzip reads straight from the buffer, which the state keeps until the archive is gone.
  zip_source_t* source =
      zip_source_buffer_create(state->data.data(), state->data.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error(ErrorKind::kParse, message)
        .context(fmt::format("failed to read zip container {}", shown));
  }
  state->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (state->archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and it must not be freed here.
    zip_source_free(source);
    // The message belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error(ErrorKind::kParse, message)
        .context(fmt::format("failed to read zip container {}", shown));
  }
  zip_error_fini(&error);
  zip_int64_t count = zip_get_num_entries(state->archive, 0);
  // The sign is tested first, since a negative count would turn into a huge number in the cast. A
  // count equal to the limit is accepted.
  if (count < 0 || static_cast<uint64_t>(count) > kMaxZipEntries) {
    return Error(ErrorKind::kInvalidArgument,
                 fmt::format("the archive lists {} entries, more than the limit of {}", count,
                             kMaxZipEntries))
        .context(fmt::format("failed to read zip container {}", shown));
  }
  return ZipArchive(std::move(state));
}

// Expands one entry in chunks and returns it only if the whole is valid UTF-8. A name that is
// absent gives kNotFound, so callers can tell a missing entry from a damaged one.
Result<std::string> read_zip_entry(ZipArchive& archive, const std::string& name) {
  auto fail = [&](ErrorKind kind, std::string cause) {
    return Error(kind, std::move(cause)).context(fmt::format("failed to read zip entry: {}", name));
  };
  zip_int64_t index = zip_name_locate(archive.state_->archive, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    return Error(ErrorKind::kNotFound, "no such entry in the archive")
        .context(fmt::format("zip entry not found: {}", name));
  }
  zip_file_t* file = zip_fopen_index(archive.state_->archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    return fail(ErrorKind::kParse, zip_strerror(archive.state_->archive));
  }
  // The sizes the archive states are not trusted: the expanded bytes are counted as they come.
  std::string out;
  char buf[65536];
  // Every way out of the loop sets the result and breaks, so the entry is closed in one place.
  Result<std::string> result = std::string();
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      result = fail(ErrorKind::kParse, zip_file_strerror(file));
      break;
    }
    if (n == 0) {
      result = std::move(out);
      break;
    }
    auto got = static_cast<uint64_t>(n);
    // Tested before the chunk is appended, so the output never grows past the limit; an entry of
    // exactly the limit passes.
    if (out.size() + got > kMaxZipEntryBytes) {
      result = fail(ErrorKind::kInvalidArgument,
                    fmt::format("the entry expands past the limit of {} bytes", kMaxZipEntryBytes));
      break;
    }
    // This total runs over every read from the archive, so many entries that each stay under their
    // own limit are still bounded together. Reading the same entry twice counts twice, and chunks
    // of an entry that fails later stay counted.
    if (archive.state_->read_total + got > kMaxZipTotalBytes) {
      result =
          fail(ErrorKind::kInvalidArgument,
               fmt::format("the archive expands past the limit of {} bytes", kMaxZipTotalBytes));
      break;
    }
    archive.state_->read_total += got;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(file);
  if (result.ok() && !platform::is_valid_utf8(*result)) {
    return fail(ErrorKind::kParse, "stream did not contain valid UTF-8");
  }
  return result;
}

}  // namespace kelvra::core::docs::internal
