// The XML form, read with expat as a stream of events into one value. No entity is ever
// expanded: a DOCTYPE with an internal subset, any entity declaration, and any reference
// to an entity that is not one of XML's five built-in ones are refused. The ordinary
// external DOCTYPE line of an Info.plist names a DTD that is never fetched.
//
// What reading takes beyond the document is bounded: expat's own allocations have a
// budget, no element but <plist> may carry an attribute, and a document that the caller
// gives up has its text and data decoded into its own bytes.
#include <expat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "bundle/plist.h"

namespace vorle::plist {

namespace {

Failure invalid(std::string_view why) { return fail("invalid property list: " + std::string(why)); }

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Expat holds a whole start tag, every attribute stored, before any handler sees it, and a
// whole comment or processing instruction before it is reported, so no handler could stop
// one that fills the document. Its allocations go through this budget instead. Reading a
// 32 MiB release takes 0.8 MiB of it, nearly all for the input in flight; a tag, comment
// or instruction of 0.7 MiB, which no property list has, still fits.
constexpr std::size_t XML_MEMORY_LIMIT = std::size_t{2} << 20;
// Expat takes the input in pieces of this size; it keeps one piece, and the start of a tag
// that spans two, in a buffer of its own.
constexpr std::size_t CHUNK = std::size_t{256} << 10;

// Expat's memory functions take no context, so what they hold is counted per thread, in a
// header before each block. Only one parse at a time runs on a thread.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};
thread_local std::size_t xml_held = 0;
thread_local bool xml_refused = false;

void* budget_malloc(std::size_t size) {
  if (size > XML_MEMORY_LIMIT - xml_held) {
    xml_refused = true;
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  xml_held += size;
  return header + 1;
}

void budget_free(void* block) {
  if (block == nullptr) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  xml_held -= header->size;
  std::free(header);
}

void* budget_realloc(void* block, std::size_t size) {
  if (block == nullptr) return budget_malloc(size);
  auto* header = static_cast<BlockHeader*>(block) - 1;
  const std::size_t old = header->size;
  if (size > old && size - old > XML_MEMORY_LIMIT - xml_held) {
    xml_refused = true;
    return nullptr;
  }
  auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
  if (moved == nullptr) return nullptr;
  xml_held = xml_held - old + size;
  moved->size = size;
  return moved + 1;
}

constexpr XML_Memory_Handling_Suite BUDGET = {&budget_malloc, &budget_realloc, &budget_free};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<Value> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative || magnitude == 0) return Value::unsigned_integer(magnitude);
  if (magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  return Value::signed_integer(static_cast<std::int64_t>(0 - magnitude));
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The grammar of the C++ library's general floating-point form: an optional minus, digits
// with at most one point (at least one digit), an optional exponent; or inf, infinity, nan
// and nan(chars) in any case. A number whose value overflows, or that is not zero yet reads
// as zero, is refused. Not every C++ library parses a double from text on its own, and the C
// functions follow the process's locale, so the digits go through a stream fixed to the
// classic locale once the grammar is checked here.
std::optional<Value> parse_real(std::string_view text) {
  text = trim(text);
  bool negative = !text.empty() && text[0] == '-';
  std::string_view body = text.substr(negative ? 1 : 0);
  double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return Value::real(sign * std::numeric_limits<double>::infinity());
  }
  if (body.size() >= 3 && equals_ignoring_case(body.substr(0, 3), "nan")) {
    std::string_view rest = body.substr(3);
    bool payload = rest.size() >= 2 && rest.front() == '(' && rest.back() == ')' &&
                   std::all_of(rest.begin() + 1, rest.end() - 1, [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '_';
                   });
    if (!rest.empty() && !payload) return std::nullopt;
    return Value::real(std::copysign(std::numeric_limits<double>::quiet_NaN(), sign));
  }
  std::size_t at = 0, digits = 0;
  bool nonzero = false;
  auto take_digits = [&] {
    std::size_t start = at;
    for (; at < body.size() && body[at] >= '0' && body[at] <= '9'; ++at) nonzero |= body[at] != '0';
    return at - start;
  };
  digits += take_digits();
  if (at < body.size() && body[at] == '.') {
    ++at;
    digits += take_digits();
  }
  if (digits == 0) return std::nullopt;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
    bool mantissa_nonzero = nonzero;
    if (take_digits() == 0) return std::nullopt;
    nonzero = mantissa_nonzero;
  }
  if (at != body.size()) return std::nullopt;

  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  double d = 0;
  in >> d;
  // Streams report a result out of range as a failure with the largest value (overflow)
  // or, in some libraries, with the subnormal value itself (underflow).
  if (std::isinf(d) || (d == 0 && nonzero)) return std::nullopt;
  if (in.fail() && std::fabs(d) >= std::numeric_limits<double>::min()) return std::nullopt;
  return Value::real(d);
}

// "YYYY-MM-DDTHH:MM:SSZ", as seconds since 2001-01-01 00:00:00 UTC like the binary form.
std::optional<Value> parse_date(std::string_view text) {
  text = trim(text);
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t width, int& out) {
    auto [end, err] = std::from_chars(text.data() + at, text.data() + at + width, out);
    return err == std::errc() && end == text.data() + at + width && out >= 0;
  };
  int year, month, day, hour, minute, second;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  auto since = sys_days(date) - sys_days(std::chrono::year(2001) / 1 / 1);
  double seconds = static_cast<double>(duration_cast<std::chrono::seconds>(since).count()) +
                   hour * 3600.0 + minute * 60.0 + second;
  return Value::date(seconds);
}

// An element's content as it is decoded. In place, it goes into the document's own bytes
// from where the content begins: every byte decoded there came from at least one byte of
// the document that expat has already read (UTF-8 text never grows when decoded, base64
// shrinks), so it overwrites nothing still to be read, and the value then borrows it.
// Content that would overtake what was read, as text from a document in another encoding
// can, moves to a buffer of its own, as all content does when the document is read-only.
class Content {
 public:
  // Starts over at `begin` of `document`, or in a buffer of its own when `document` is null.
  void start(char* document, std::size_t begin) {
    document_ = document;
    begin_ = begin;
    size_ = 0;
    read_end_ = 0;
    owned_ = std::string();
  }
  // Everything before `end` in the document has been read.
  void read_up_to(std::size_t end) { read_end_ = end; }

  void push(char c) {
    if (document_ != nullptr && begin_ + size_ >= read_end_) spill();
    if (document_ != nullptr) {
      document_[begin_ + size_++] = c;
    } else {
      owned_ += c;
    }
  }
  void append(std::string_view bytes) {
    if (document_ != nullptr && bytes.size() > read_end_ - std::min(read_end_, begin_ + size_)) spill();
    if (document_ != nullptr) {
      // In place the bytes may come from the document itself, at or after where they go.
      std::memmove(document_ + begin_ + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
    } else {
      owned_.append(bytes);
    }
  }
  // A start for a buffer of its own, sized for what is to come.
  void reserve(std::size_t bytes) {
    if (document_ == nullptr) owned_.reserve(bytes);
  }

  std::string_view view() const {
    return document_ != nullptr ? std::string_view(document_ + begin_, size_) : std::string_view(owned_);
  }
  Bytes take() {
    if (document_ != nullptr) return Bytes::borrow(view());
    return Bytes::own(std::exchange(owned_, std::string()));
  }

 private:
  void spill() {
    owned_.assign(document_ + begin_, size_);
    document_ = nullptr;
  }

  char* document_ = nullptr;
  std::size_t begin_ = 0, size_ = 0, read_end_ = 0;
  std::string owned_;
};

// Decodes base64 as it streams in, straight into the element's content.
class Base64 {
 public:
  explicit Base64(Content& out) : out_(out) {}

  bool feed(char c) {
    if (is_xml_space(c)) return true;
    if (ended_) return false;
    if (c == '=') {
      if (quantum_ < 2) return false;
      if (quantum_ + ++pads_ < 4) return true;
      out_.push(static_cast<char>(acc_ >> (quantum_ == 2 ? 4 : 10)));
      if (quantum_ == 3) out_.push(static_cast<char>((acc_ >> 2) & 0xFF));
      ended_ = true;
      return true;
    }
    int v = sextet(c);
    if (v < 0 || pads_ > 0) return false;
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
    if (++quantum_ == 4) {
      out_.push(static_cast<char>((acc_ >> 16) & 0xFF));
      out_.push(static_cast<char>((acc_ >> 8) & 0xFF));
      out_.push(static_cast<char>(acc_ & 0xFF));
      quantum_ = 0;
      acc_ = 0;
    }
    return true;
  }

  bool complete() const { return ended_ || (quantum_ == 0 && pads_ == 0); }

 private:
  static int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }

  Content& out_;
  std::uint32_t acc_ = 0;
  unsigned quantum_ = 0, pads_ = 0;
  bool ended_ = false;
};

enum class Element { none, key, string, data, date, integer, real, yes, no };

class XmlReader {
 public:
  // `writable`, when given, is `doc` itself, which the caller has given up.
  XmlReader(std::string_view doc, char* writable) : doc_(doc), writable_(writable) {}

  Result<Value> read() {
    xml_refused = false;
    ParserPtr parser(XML_ParserCreate_MM(nullptr, &BUDGET, nullptr));
    if (!parser) return invalid("out of memory");
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlReader::on_doctype);
    XML_SetEntityDeclHandler(parser_, &XmlReader::on_entity_decl);
    XML_SetSkippedEntityHandler(parser_, &XmlReader::on_skipped_entity);

    std::string_view rest = doc_;
    do {
      std::size_t n = std::min(rest.size(), CHUNK);
      bool last = n == rest.size();
      if (XML_Parse(parser_, rest.data(), static_cast<int>(n), last) != XML_STATUS_OK) {
        if (problem_) return std::move(*problem_);
        if (xml_refused) return invalid("more than the XML reader may hold at once");
        return invalid(std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser_)));
      }
      rest.remove_prefix(n);
    } while (!rest.empty());
    if (!root_) return invalid("no value");
    return std::move(*root_);
  }

 private:
  static XmlReader& self(void* data) { return *static_cast<XmlReader*>(data); }

  void stop(std::string_view why) {
    if (!problem_) problem_ = invalid(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                         int has_internal_subset) {
    if (has_internal_subset) self(data).stop("DOCTYPE with an internal subset");
  }
  static void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data).stop("entity declaration");
  }
  static void on_skipped_entity(void* data, const XML_Char*, int) {
    self(data).stop("reference to an undeclared entity");
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    self(data).start(name, attributes);
  }
  static void on_end(void* data, const XML_Char* name) { self(data).end(name); }
  static void on_text(void* data, const XML_Char* text, int length) {
    self(data).text(std::string_view(text, static_cast<std::size_t>(length)));
  }

  bool expecting_key() const {
    return !open_.empty() && open_.back().kind() == Kind::dict && open_.back().items().size() % 2 == 0;
  }

  bool count_value() {
    if (++values_ <= VALUE_LIMIT) return true;
    stop("too many values");
    return false;
  }

  // Where the current event ends in the document: everything before it has been read.
  std::size_t event_end() const {
    XML_Index at = XML_GetCurrentByteIndex(parser_);
    return at < 0 ? 0 : static_cast<std::size_t>(at) + static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
  }

  // Expat may deliver a few more events after a stop; they are ignored.
  void start(std::string_view name, const XML_Char** attributes) {
    if (problem_) return;
    ++elements_;
    // A property list knows one attribute: the version of <plist>.
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
      if (name != "plist" || std::string_view(*a) != "version") return stop("unexpected attribute");
    }
    if (element_ != Element::none) return stop("element inside a value");
    if (name == "plist") {
      if (elements_ != 1) return stop("misplaced plist element");
      return;
    }
    bool is_key = name == "key";
    if (is_key != expecting_key()) return stop(is_key ? "misplaced key" : "dictionary value without a key");
    if (open_.empty() && root_) return stop("more than one top-level value");
    if (!count_value()) return;
    if (name == "array" || name == "dict") {
      if (open_.size() >= DEPTH_LIMIT) return stop("nested too deeply");
      open_.push_back(name == "dict" ? Value::dict() : Value::array());
      return;
    }
    static constexpr std::pair<std::string_view, Element> scalars[] = {
        {"key", Element::key},         {"string", Element::string}, {"data", Element::data},
        {"date", Element::date},       {"integer", Element::integer}, {"real", Element::real},
        {"true", Element::yes},        {"false", Element::no},
    };
    for (auto [scalar, element] : scalars) {
      if (name != scalar) continue;
      element_ = element;
      // The content begins right after the start tag.
      std::size_t begin = event_end();
      content_.start(begin <= doc_.size() ? writable_ : nullptr, begin);
      if (element == Element::data) begin_data(begin);
      return;
    }
    stop("unknown element");
  }

  // Sizes a buffer of its own once from the base64 text that follows the start tag.
  void begin_data(std::size_t begin) {
    if (begin <= doc_.size()) {
      std::size_t end = doc_.find('<', begin);
      if (end == std::string_view::npos) end = doc_.size();
      content_.reserve((end - begin) / 4 * 3 + 3);
    }
    base64_.emplace(content_);
  }

  void text(std::string_view chunk) {
    if (problem_) return;
    if (element_ != Element::none) content_.read_up_to(event_end());
    if (element_ == Element::data) {
      for (char c : chunk) {
        if (!base64_->feed(c)) return stop("invalid base64");
      }
    } else if (element_ != Element::none) {
      content_.append(chunk);
    } else if (trim(chunk).size() != 0) {
      stop("text outside a value");
    }
  }

  void end(std::string_view name) {
    if (problem_) return;
    --elements_;
    if (name == "plist") return;
    if (name == "array" || name == "dict") {
      Value done = std::move(open_.back());
      open_.pop_back();
      if (done.items().size() % 2 != 0 && done.kind() == Kind::dict) return stop("key without a value");
      return add(std::move(done));
    }
    Element element = element_;
    element_ = Element::none;
    std::optional<Value> value;
    switch (element) {
      case Element::key:
      case Element::string: value = Value::string(content_.take()); break;
      case Element::integer: value = parse_integer(content_.view()); break;
      case Element::real: value = parse_real(content_.view()); break;
      case Element::date: value = parse_date(content_.view()); break;
      case Element::yes:
      case Element::no:
        if (!content_.view().empty()) return stop("text inside a boolean");
        value = Value::boolean(element == Element::yes);
        break;
      case Element::data:
        if (!base64_->complete()) return stop("invalid base64");
        base64_.reset();
        value = Value::data(content_.take());
        break;
      case Element::none: break;
    }
    content_.start(nullptr, 0);
    if (!value) return stop("malformed " + std::string(name));
    add(std::move(*value));
  }

  void add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else {
      open_.back().items().push_back(std::move(value));
    }
  }

  std::string_view doc_;
  char* writable_;
  XML_Parser parser_ = nullptr;
  std::optional<Failure> problem_;
  std::vector<Value> open_;  // the arrays and dictionaries being filled, innermost last
  std::optional<Value> root_;
  Element element_ = Element::none;  // the scalar element being read
  Content content_;                  // its content
  std::optional<Base64> base64_;
  std::size_t elements_ = 0;  // open XML elements
  std::size_t values_ = 0;
};

}  // namespace

Result<Value> parse_xml(std::string_view document) { return XmlReader(document, nullptr).read(); }

Result<Value> parse_xml_in_place(std::span<char> document) {
  return XmlReader(std::string_view(document.data(), document.size()), document.data()).read();
}

}  // namespace vorle::plist
