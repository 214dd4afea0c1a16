// Internet messages (RFC 5322 with MIME parts) and RTF files.
#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/html.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::docs::internal {
namespace {

// Parts nested deeper than this are taken as single parts, so a message built to nest without
// end cannot exhaust the stack.
constexpr int kMaxMimeDepth = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quoted-printable body text. "_" stays literal: only header encoded-words turn it into a space.
std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '=') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
    } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += '=';
    }
  }
  return out;
}

// The value of the content type's parameter `name` ("boundary", "charset"), unquoted.
std::optional<std::string> content_type_parameter(std::string_view content_type,
                                                  std::string_view name) {
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    size_t end = content_type.find(';', start + 1);
    std::string_view piece = content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (platform::ascii_iequals(platform::trim_unicode(piece.substr(0, eq)), name)) {
      std::string_view value = platform::trim_unicode(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      return std::string(value);
    }
    start = end;
  }
  return std::nullopt;
}

std::vector<std::string> split_multipart(std::string_view body, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--";
  const std::string text = replace_crlf(body);
  std::vector<std::string> parts;
  std::optional<std::vector<std::string_view>> current;  // lines of the part being collected
  auto finish = [&] {
    if (current && !current->empty()) {
      std::string joined;
      for (size_t i = 0; i < current->size(); ++i) {
        if (i > 0) joined += '\n';
        joined += (*current)[i];
      }
      parts.push_back(std::move(joined));
    }
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line == closing) {
      finish();
      return parts;
    }
    if (line == delimiter) {
      finish();
      current.emplace();
      continue;
    }
    if (current) current->push_back(line);
  }
  return parts;  // no closing line: what was gathered after the last delimiter is dropped
}

// The labels that the encoding standard browsers and mail readers follow reads as windows-1252:
// text labelled Latin-1 is in practice written by programs that use windows-1252, whose quotes,
// dashes and euro sign stand where Latin-1 has control characters no text holds.
bool is_latin1_label(std::string_view charset) {
  static constexpr std::string_view kLabels[] = {
      "iso-8859-1", "iso8859-1", "iso_8859-1", "iso88591",   "iso_8859-1:1987", "latin1",
      "l1",         "cp819",     "ibm819",     "iso-ir-100", "csisolatin1"};
  return std::any_of(std::begin(kLabels), std::end(kLabels), [&](std::string_view label) {
    return platform::ascii_iequals(charset, label);
  });
}

// A text part's bytes as UTF-8: in the character set its content type declares, through ICU,
// with U+FFFD where that set has no character for a byte. A part that declares none, declares
// ASCII (which 8-bit text often claims wrongly) or names a set ICU does not know is read as
// undeclared text: UTF-8 when it is that, else windows-1252.
std::string body_text(std::string_view content_type, std::string_view bytes) {
  std::string charset = content_type_parameter(content_type, "charset").value_or("");
  charset = std::string(platform::trim_unicode(charset));
  if (charset.empty() || platform::ascii_iequals(charset, "us-ascii") ||
      platform::ascii_iequals(charset, "ascii")) {
    return undeclared_text_to_utf8(bytes);
  }
  if (platform::ascii_iequals(charset, "utf-8") || platform::ascii_iequals(charset, "utf8")) {
    return platform::utf8_lossy(bytes);
  }
  if (is_latin1_label(charset)) charset = "windows-1252";
  if (auto decoder = CharsetDecoder::open(charset)) return decoder->decode(bytes);
  return undeclared_text_to_utf8(bytes);
}

EmailPart parse_part_at(std::string_view raw, int depth) {
  EmailPart part;
  std::string_view headers;
  std::string_view body = raw;
  if (size_t at = raw.find("\r\n\r\n"); at != std::string_view::npos) {
    headers = raw.substr(0, at);
    body = raw.substr(at + 4);
  } else if (size_t lf = raw.find("\n\n"); lf != std::string_view::npos) {
    headers = raw.substr(0, lf);
    body = raw.substr(lf + 2);
  }
  std::optional<std::pair<std::string, std::string>> open;
  auto close = [&] {
    if (open) part.headers[open->first] = std::string(platform::trim_unicode(open->second));
    open.reset();
  };
  size_t start = 0;
  while (!headers.empty() && start <= headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (open) {
        std::string_view more = platform::trim_unicode(line);
        if (!open->second.empty()) open->second += ' ';
        open->second += more;
      }
      continue;
    }
    close();
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      open.emplace(std::string(platform::trim_unicode(line.substr(0, colon))),
                   std::string(platform::trim_unicode(line.substr(colon + 1))));
    }
  }
  close();
  auto header = [&](const char* name) -> std::string {
    auto it = part.headers.find(name);
    return it == part.headers.end() ? std::string() : it->second;
  };
  part.content_type = part.headers.count("Content-Type") != 0 ? header("Content-Type")
                                                              : "text/plain; charset=utf-8";
  const std::string encoding = header("Content-Transfer-Encoding");
  if (std::optional<std::string> boundary = content_type_parameter(part.content_type, "boundary");
      boundary && depth < kMaxMimeDepth) {
    for (const std::string& text : split_multipart(body, *boundary)) {
      part.parts.push_back(parse_part_at(text, depth + 1));
    }
    return part;
  }
  std::string text = replace_crlf(body);
  if (platform::ascii_iequals(encoding, "quoted-printable")) {
    text = decode_quoted_printable(text);
  } else if (platform::ascii_iequals(encoding, "base64")) {
    std::string joined;
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      joined += platform::trim_unicode(std::string_view(text).substr(at, end - at));
      at = end + 1;
    }
    auto decoded = platform::base64_decode(joined);
    if (decoded.ok()) text = std::move(decoded).value();
  }
  // The bytes become text only now that the transfer encoding is undone: the escapes and base64
  // of a part stand for bytes in its character set.
  // A part without a content type declares no character set (the default type names UTF-8
  // only for the readers that look at it).
  part.body = std::string(platform::trim_unicode(body_text(header("Content-Type"), text)));
  return part;
}

// `bytes` in the named character set as UTF-8, by ICU's converters; nothing when the set is
// unknown or the bytes are not text in it.
std::optional<std::string> charset_to_utf8(std::string_view charset, std::string_view bytes) {
  const std::string name(charset);
  if (platform::ascii_iequals(charset, "utf-8") || platform::ascii_iequals(charset, "utf8") ||
      platform::ascii_iequals(charset, "us-ascii")) {
    if (!platform::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  std::string out(bytes.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_convert("UTF-8", name.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length < 0) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(length));
  return out;
}

// The text of one encoded word's payload, "B" (base64) or "Q" (quoted-printable where "_" is a
// space); nothing when it does not decode.
std::optional<std::string> decode_word_payload(char encoding, std::string_view payload) {
  if (encoding == 'B' || encoding == 'b') {
    std::string padded(payload);
    while (padded.size() % 4 != 0) padded += '=';  // writers often leave the padding out
    auto decoded = platform::base64_decode(padded);
    if (!decoded.ok()) return std::nullopt;
    return std::move(decoded).value();
  }
  if (encoding != 'Q' && encoding != 'q') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < payload.size() && hex_value(payload[i + 1]) >= 0 &&
               hex_value(payload[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(payload[i + 1]) * 16 + hex_value(payload[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string decode_header_words(std::string_view value) {
  std::string out;
  size_t at = 0;
  bool after_word = false;  // the text so far ends with a decoded word
  while (at < value.size()) {
    const size_t open = value.find("=?", at);
    if (open == std::string_view::npos) break;
    // "=?charset?E?payload?=", the charset possibly with a language ("utf-8*en").
    const size_t q1 = value.find('?', open + 2);
    const size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
    const size_t close = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
    std::optional<std::string> decoded;
    if (close != std::string_view::npos && q2 == q1 + 2) {
      std::string_view charset = value.substr(open + 2, q1 - open - 2);
      charset = charset.substr(0, charset.find('*'));
      const std::string_view payload = value.substr(q2 + 1, close - q2 - 1);
      if (!charset.empty() && payload.find_first_of(" \t") == std::string_view::npos) {
        if (auto bytes = decode_word_payload(value[q1 + 1], payload)) {
          decoded = charset_to_utf8(charset, *bytes);
        }
      }
    }
    if (!decoded) {
      out.append(value.substr(at, open + 2 - at));
      at = open + 2;
      after_word = false;
      continue;
    }
    const std::string_view between = value.substr(at, open - at);
    // White space between two encoded words is no part of the text.
    const bool only_space = between.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!(after_word && only_space)) out.append(between);
    out.append(*decoded);
    at = close + 2;
    after_word = true;
  }
  out.append(value.substr(at));
  return out;
}

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return platform::ascii_lowercase(a) < platform::ascii_lowercase(b);
}

EmailPart parse_email_part(std::string_view raw) { return parse_part_at(raw, 0); }

std::string collect_best_mail_body(const EmailPart& part) {
  for (const EmailPart& child : part.parts) {
    std::string text = collect_best_mail_body(child);
    if (!is_blank(text)) return text;
  }
  const std::string type = platform::ascii_lowercase(part.content_type);
  if (type.starts_with("text/html")) {
    auto rendered = platform::html::html_to_text(part.body, 80);
    return std::string(platform::trim_unicode(rendered.ok() ? *rendered : part.body));
  }
  if (type.starts_with("text/")) return std::string(platform::trim_unicode(part.body));
  return {};
}

Result<ParsedDocument> parse_eml(const fs::path& path, uint64_t max_file_size, int fd) {
  // A message is bytes: its parts say which character set their text is in, and 8-bit text may
  // stand in it unencoded.
  auto text = read_document_bytes(path, max_file_size, fd);
  if (!text.ok()) {
    return platform::Error(text.error().kind(), text.error().root_cause())
        .context(fmt::format("failed to read EML file {}", path.string()));
  }
  const EmailPart top = parse_email_part(*text);
  ParsedDocument document;
  document.title = file_title(path);
  std::string lines;
  for (const char* name : {"Subject", "From", "To", "Cc", "Date"}) {
    auto it = top.headers.find(name);
    if (it == top.headers.end()) continue;
    if (!lines.empty()) lines += '\n';
    // Raw 8-bit bytes in a header declare no set; the encoded words in it are ASCII.
    lines += fmt::format("{}: {}", name, decode_header_words(undeclared_text_to_utf8(it->second)));
  }
  if (!lines.empty()) {
    document.blocks.push_back(DocumentBlock{DocumentBlockKind::kEmailHeader, "headers",
                                            std::move(lines),
                                            DocumentBlockLocation{std::nullopt, 1, std::nullopt}}
                                  .with_source("message"));
  }
  std::string body = collect_best_mail_body(top);
  if (!is_blank(body)) {
    document.blocks.push_back(DocumentBlock{DocumentBlockKind::kParagraph, "body", std::move(body),
                                            DocumentBlockLocation{std::nullopt, 2, std::nullopt}}
                                  .with_source("message"));
  }
  return ensure_document(std::move(document), path);
}

// --- RTF ---

namespace {

// Whether the group opened by the "{" at `rtf[open]` is a destination that holds no body text:
// an ignorable one ("{\\*\\...}") or a table, picture or information group.
bool is_skipped_destination(std::string_view rtf, size_t open) {
  static constexpr std::string_view kWords[] = {"fonttbl",
                                                "colortbl",
                                                "stylesheet",
                                                "info",
                                                "pict",
                                                "listtable",
                                                "listoverridetable",
                                                "revtbl",
                                                "rsidtbl",
                                                "generator",
                                                "filetbl",
                                                "themedata",
                                                "colorschememapping",
                                                "latentstyles",
                                                "datastore",
                                                "xmlnstbl"};
  size_t i = open + 1;
  if (i >= rtf.size() || rtf[i] != '\\') return false;
  ++i;
  if (i < rtf.size() && rtf[i] == '*') return true;
  size_t end = i;
  while (end < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[end])) != 0) ++end;
  const std::string_view word = rtf.substr(i, end - i);
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// When `rtf[at]`, just after a backslash, begins the control word "\\binN": the index just past
// its N bytes of data (and the one space that ends the word), at most the end of the text.
std::optional<size_t> bin_data_end(std::string_view rtf, size_t at) {
  if (rtf.substr(at, 3) != "bin") return std::nullopt;
  size_t i = at + 3;
  if (i < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[i])) != 0) return std::nullopt;
  const size_t digits = i;
  if (i < rtf.size() && rtf[i] == '-') ++i;
  while (i < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[i])) != 0) ++i;
  uint64_t count = 0;
  const std::string_view number = rtf.substr(digits, i - digits);
  if (std::from_chars(number.data(), number.data() + number.size(), count).ec != std::errc()) {
    count = 0;  // no count, or a negative one: no data
  }
  if (i < rtf.size() && rtf[i] == ' ') ++i;
  return i + std::min<uint64_t>(count, rtf.size() - i);
}

// The index just past the "}" that closes the group opened at `rtf[open]` (the end of the text
// when it is not closed); escaped braces and backslashes, and the data of "\\bin", do not count.
size_t group_end(std::string_view rtf, size_t open) {
  size_t depth = 0;
  for (size_t i = open; i < rtf.size(); ++i) {
    if (rtf[i] == '\\') {
      if (auto end = bin_data_end(rtf, i + 1)) {
        i = *end - 1;
        continue;
      }
      ++i;
    } else if (rtf[i] == '{') {
      ++depth;
    } else if (rtf[i] == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return rtf.size();
}

// The decoder of an RTF code page number (\ansicpg), windows-1252 when ICU knows no set by it.
std::optional<CharsetDecoder> code_page_decoder(long code_page) {
  if (code_page == 65001) return CharsetDecoder::open("UTF-8");
  if (code_page == 10000) return CharsetDecoder::open("macintosh");
  for (const std::string& name :
       {fmt::format("windows-{}", code_page), fmt::format("cp{}", code_page)}) {
    if (code_page > 0) {
      if (auto decoder = CharsetDecoder::open(name)) return decoder;
    }
  }
  return CharsetDecoder::open("windows-1252");
}

// The text of an RTF document. Its raw bytes above 127 are read as UTF-8 when `raw_utf8` (none
// when one is not), else as bytes of the document's code page, as its "\\'xx" escapes are.
std::optional<std::string> rtf_text(std::string_view rtf, bool raw_utf8) {
  std::string out;
  // "\'xx" escapes are bytes in the document's code page; a run of them is decoded together, so
  // that the two bytes of a double-byte character make one.
  long code_page = 1252;
  std::optional<CharsetDecoder> decoder;
  std::string code_page_bytes;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_param = [](char c) { return (c >= '0' && c <= '9') || c == '-'; };
  // How many characters stand in for each "\uN" character for readers that do not know it
  // ("\ucN", one unless set), in each open group: a group's setting ends with the group.
  constexpr size_t kMaxFallbackDepth = 256;
  std::vector<long> fallback_counts{1};
  size_t unkept_depth = 0;
  long skip = 0;                // fallback characters still to be passed over
  char32_t high_surrogate = 0;  // the first half of a character written as two "\u"
  auto flush_bytes = [&] {
    if (code_page_bytes.empty()) return;
    if (!decoder) decoder = code_page_decoder(code_page);
    if (decoder) {
      out += decoder->decode(code_page_bytes);
    } else {
      for (const char byte : code_page_bytes) {
        platform::append_utf8(out, static_cast<unsigned char>(byte));
      }
    }
    code_page_bytes.clear();
  };
  auto emit = [&](char32_t code_point) {
    flush_bytes();
    if (high_surrogate != 0) {
      if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
        platform::append_utf8(out,
                              0x10000 + ((high_surrogate - 0xD800) << 10) + (code_point - 0xDC00));
        high_surrogate = 0;
        return;
      }
      platform::append_utf8(out, 0xFFFD);
      high_surrogate = 0;
    }
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      high_surrogate = code_point;
    } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
      platform::append_utf8(out, 0xFFFD);
    } else {
      platform::append_utf8(out, code_point);
    }
  };
  // Anything else written after the first half of a pair leaves that half standing alone.
  auto put = [&](std::string_view text) {
    flush_bytes();
    if (high_surrogate != 0) {
      platform::append_utf8(out, 0xFFFD);
      high_surrogate = 0;
    }
    out += text;
  };
  size_t i = 0;
  const size_t n = rtf.size();
  while (i < n) {
    char c = rtf[i];
    if (c == '{' && is_skipped_destination(rtf, i)) {
      i = group_end(rtf, i);
      continue;
    }
    if (c == '{' || c == '}') {
      // A group's end also ends the fallback of a "\u" inside it.
      // Groups deeper than the kept settings share the deepest one's, so that no nesting makes
      // the stack grow without bound.
      if (c == '{') {
        if (fallback_counts.size() < kMaxFallbackDepth) {
          fallback_counts.push_back(fallback_counts.back());
        } else {
          ++unkept_depth;
        }
      } else if (unkept_depth > 0) {
        --unkept_depth;
      } else if (fallback_counts.size() > 1) {
        fallback_counts.pop_back();
      }
      skip = 0;
      ++i;
      continue;
    }
    if (c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      put("\n");
      ++i;
      continue;
    }
    if (c != '\\') {
      const bool raw_byte = static_cast<unsigned char>(c) >= 0x80;
      const size_t len = raw_utf8 ? platform::utf8_char_length(rtf, i) : 1;
      if (raw_byte && raw_utf8 && len == 1) return std::nullopt;
      if (skip > 0) {
        --skip;
      } else if (raw_byte && !raw_utf8) {
        if (high_surrogate != 0) put(std::string_view());
        code_page_bytes += c;
      } else {
        put(rtf.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;  // the backslash
    if (i >= n) break;
    char next = rtf[i];
    const bool skipped = skip > 0;
    if (skipped) --skip;
    if (next == '\\' || next == '{' || next == '}') {
      if (!skipped) put(std::string_view(&next, 1));
      ++i;
    } else if (next == '\'') {
      ++i;
      if (i + 2 <= n) {
        int hi = hex_value(rtf[i]);
        int lo = hex_value(rtf[i + 1]);
        if (hi >= 0 && lo >= 0 && !skipped) {
          if (high_surrogate != 0) put(std::string_view());
          code_page_bytes += static_cast<char>(hi * 16 + lo);
        }
        i += 2;
      } else {
        i = n;
      }
    } else if (is_letter(next)) {
      size_t start = i;
      while (i < n && is_letter(rtf[i])) ++i;
      std::string_view word = rtf.substr(start, i - start);
      const size_t param_at = i;
      while (i < n && is_param(rtf[i])) ++i;
      const std::string_view param = rtf.substr(param_at, i - param_at);
      if (i < n && rtf[i] == ' ') ++i;
      long value = 0;
      const bool numbered =
          std::from_chars(param.data(), param.data() + param.size(), value).ec == std::errc();
      if (word == "bin") {
        // Binary data of the given length: no text, whatever its bytes.
        i = bin_data_end(rtf, start).value_or(i);
        continue;
      }
      // The character sets a document may declare instead of a code page number.
      static constexpr std::pair<std::string_view, long> kCharsets[] = {
          {"ansi", 1252}, {"mac", 10000}, {"pc", 437}, {"pca", 850}};
      for (const auto& [name, page] : kCharsets) {
        if (word == name && param.empty() && page != code_page) {
          flush_bytes();
          code_page = page;
          decoder.reset();
        }
      }
      if (word == "ansicpg" && numbered) {
        if (value != code_page) {
          flush_bytes();
          code_page = value;
          decoder.reset();
        }
      } else if (word == "uc" && numbered) {
        fallback_counts.back() = std::clamp(value, 0L, 16L);
      } else if (word == "u" && numbered && !skipped) {
        // A signed 16-bit number: negative ones are the code units above 32767.
        if (value < 0) value += 65536;
        if (value >= 0 && value <= 0xFFFF) emit(static_cast<char32_t>(value));
        skip = fallback_counts.back();
        continue;
      }
      if (skipped) continue;
      if (word == "par" || word == "line") put("\n");
      if (word == "tab") put("\t");
      // A table is rows of cells: a tab ends each cell, a line feed each row, as a spreadsheet's
      // rows read.
      if (word == "cell" || word == "nestcell") put("\t");
      if (word == "row" || word == "nestrow") {
        flush_bytes();
        while (!out.empty() && (out.back() == '\t' || out.back() == ' ')) out.pop_back();
        put("\n");
      }
    } else {
      // A run of digits and "-", then one space; any other character is not consumed and is
      // read again as ordinary text.
      while (i < n && is_param(rtf[i])) ++i;
      if (i < n && rtf[i] == ' ') ++i;
    }
  }
  flush_bytes();
  if (high_surrogate != 0) platform::append_utf8(out, 0xFFFD);
  return normalize_text(out);
}

}  // namespace

// A file whose raw text is UTF-8 is read as UTF-8; any other as its code page says, the way
// the programs that write 8-bit RTF mean it.
std::string rtf_to_text(std::string_view rtf) {
  if (std::optional<std::string> text = rtf_text(rtf, true)) return *std::move(text);
  return *rtf_text(rtf, false);
}

Result<std::string> parse_rtf(const fs::path& path, uint64_t max_file_size, int fd) {
  auto text = read_document_bytes(path, max_file_size, fd);
  if (!text.ok()) {
    return std::move(text).error().context(
        fmt::format("failed to read RTF file {}", path.string()));
  }
  return rtf_to_text(*text);
}

}  // namespace kelvra::core::docs::internal
