// The binary form: "bplist00", the objects, a table of object offsets, and a 32-byte
// trailer that says how wide offsets and references are, how many objects there are,
// which one is the top, and where the offset table starts. Every number in the file is
// checked against the file before it is used; nothing is copied but UTF-16 strings.
//
// One object may be referenced any number of times, and each reference is read as a value
// of its own. That costs nothing for the values that borrow from the document, but a
// UTF-16 string is decoded again for every reference, so the decoded text has a budget.
// It is not the document's to set: any document of the size limit may hold text.
#include <bit>
#include <limits>

#include "base/utf8.h"
#include "bundle/plist.h"

namespace vorle::plist {

namespace {

constexpr std::size_t HEADER_SIZE = 8;
constexpr std::size_t TRAILER_SIZE = 32;

// Every path of the largest release, each as long as a path may be, comes to 1 MiB of
// text; twice that leaves room for whatever else an archive or an Info.plist holds.
constexpr std::size_t TEXT_LIMIT = std::size_t{2} << 20;

Failure invalid(std::string_view why) { return fail("invalid property list: " + std::string(why)); }

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view doc) : doc_(doc) {}

  Result<Value> read() {
    if (doc_.size() < HEADER_SIZE + 1 + 1 + TRAILER_SIZE) return invalid("truncated");
    std::size_t trailer = doc_.size() - TRAILER_SIZE;
    offset_size_ = byte_at(trailer + 6);
    ref_size_ = byte_at(trailer + 7);
    std::uint64_t count = be(trailer + 8, 8);
    std::uint64_t top = be(trailer + 16, 8);
    std::uint64_t table = be(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return invalid("bad integer width in trailer");
    }
    // Objects lie between the header and the offset table, which ends before the trailer.
    if (table <= HEADER_SIZE || table > trailer) return invalid("offset table out of bounds");
    if (count == 0 || count > (trailer - table) / offset_size_) {
      return invalid("object count out of bounds");
    }
    if (top >= count) return invalid("top object out of bounds");
    objects_end_ = static_cast<std::size_t>(table);
    table_ = static_cast<std::size_t>(table);
    count_ = count;
    return read_object(top, 0);
  }

 private:
  unsigned byte_at(std::size_t pos) const { return static_cast<unsigned char>(doc_[pos]); }

  // A big-endian unsigned number of `width` (at most 8) bytes; the caller checked bounds.
  std::uint64_t be(std::size_t pos, std::size_t width) const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | byte_at(pos + i);
    return n;
  }

  // Whether `count` items of `width` bytes fit between `pos` and the end of the objects.
  bool fits(std::size_t pos, std::uint64_t count, std::size_t width) const {
    return pos <= objects_end_ && count <= (objects_end_ - pos) / width;
  }

  // The length in a marker's low nibble, or, for 0xF, in the integer object that follows.
  Result<std::uint64_t> length(unsigned nibble, std::size_t& pos) const {
    if (nibble != 0xF) return std::uint64_t{nibble};
    if (!fits(pos, 1, 1)) return invalid("truncated length");
    unsigned marker = byte_at(pos);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return invalid("bad length");
    std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (!fits(pos + 1, width, 1)) return invalid("truncated length");
    std::uint64_t n = be(pos + 1, width);
    pos += 1 + width;
    return n;
  }

  Result<Value> read_object(std::uint64_t index, std::size_t depth) {
    if (++values_ > VALUE_LIMIT) return invalid("too many values");
    std::uint64_t offset = be(table_ + static_cast<std::size_t>(index) * offset_size_, offset_size_);
    if (offset < HEADER_SIZE || offset >= objects_end_) return invalid("object offset out of bounds");
    std::size_t at = static_cast<std::size_t>(offset);
    unsigned marker = byte_at(at);
    unsigned nibble = marker & 0x0F;
    std::size_t pos = at + 1;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) return Value::boolean(marker == 0x09);
        return invalid("unsupported object");
      case 0x1:
        return read_integer(nibble, pos);
      case 0x2: {
        if (nibble != 2 && nibble != 3) return invalid("bad real");
        std::size_t width = std::size_t{1} << nibble;
        if (!fits(pos, width, 1)) return invalid("truncated real");
        if (width == 4) return Value::real(std::bit_cast<float>(static_cast<std::uint32_t>(be(pos, 4))));
        return Value::real(std::bit_cast<double>(be(pos, 8)));
      }
      case 0x3:
        if (marker != 0x33 || !fits(pos, 8, 1)) return invalid("bad date");
        return Value::date(std::bit_cast<double>(be(pos, 8)));
      case 0x4:
      case 0x5: {
        auto n = length(nibble, pos);
        if (!n.has_value()) return n.failure();
        if (!fits(pos, n.value(), 1)) return invalid("truncated string or data");
        Bytes bytes = Bytes::borrow(doc_.substr(pos, static_cast<std::size_t>(n.value())));
        return marker >> 4 == 0x4 ? Value::data(std::move(bytes)) : Value::string(std::move(bytes));
      }
      case 0x6:
        return read_utf16(nibble, pos);
      case 0xA:
      case 0xD:
        return read_collection(index, marker >> 4 == 0xD, nibble, pos, depth);
      default:
        return invalid("unsupported object");
    }
  }

  Result<Value> read_integer(unsigned nibble, std::size_t pos) const {
    if (nibble > 4) return invalid("bad integer");
    std::size_t width = std::size_t{1} << nibble;
    if (!fits(pos, width, 1)) return invalid("truncated integer");
    if (width < 8) return Value::unsigned_integer(be(pos, width));
    if (width == 8) return Value::signed_integer(static_cast<std::int64_t>(be(pos, 8)));
    // Sixteen bytes hold what does not fit a signed 64-bit integer: an unsigned one (high
    // half zero) or, from some writers, a negative one sign-extended.
    std::uint64_t high = be(pos, 8), low = be(pos + 8, 8);
    if (high == 0) return Value::unsigned_integer(low);
    if (high == std::numeric_limits<std::uint64_t>::max() && (low >> 63) != 0) {
      return Value::signed_integer(static_cast<std::int64_t>(low));
    }
    return invalid("integer out of range");
  }

  // The code point of the `units` UTF-16 units at `pos` that begins at unit `i`, moving
  // `i` past it; -1 for a surrogate without its other half.
  std::int64_t code_point(std::size_t pos, std::size_t units, std::size_t& i) const {
    std::uint32_t unit = static_cast<std::uint32_t>(be(pos + 2 * i++, 2));
    if (unit >= 0xDC00 && unit <= 0xDFFF) return -1;
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    if (i == units) return -1;
    std::uint32_t low = static_cast<std::uint32_t>(be(pos + 2 * i++, 2));
    if (low < 0xDC00 || low > 0xDFFF) return -1;
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }

  Result<Value> read_utf16(unsigned nibble, std::size_t pos) {
    auto n = length(nibble, pos);
    if (!n.has_value()) return n.failure();
    if (!fits(pos, n.value(), 2)) return invalid("truncated string");
    std::size_t units = static_cast<std::size_t>(n.value());
    // Measured first, so that text past the budget is refused before anything is allocated.
    std::size_t size = 0;
    for (std::size_t i = 0; i < units;) {
      std::int64_t c = code_point(pos, units, i);
      if (c < 0) return invalid("invalid UTF-16");
      size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      if (size > text_budget_) return invalid("too much text");
    }
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < units;) append_utf8(text, static_cast<std::uint32_t>(code_point(pos, units, i)));
    text_budget_ -= size;
    return Value::string(Bytes::own(std::move(text)));
  }

  Result<std::uint64_t> reference(std::size_t pos, std::uint64_t i) const {
    std::uint64_t ref = be(pos + static_cast<std::size_t>(i) * ref_size_, ref_size_);
    if (ref >= count_) return invalid("object reference out of bounds");
    return ref;
  }

  Result<Value> read_collection(std::uint64_t index, bool is_dict, unsigned nibble,
                                std::size_t pos, std::size_t depth) {
    if (depth >= DEPTH_LIMIT) return invalid("nested too deeply");
    for (std::uint64_t open : path_) {
      if (open == index) return invalid("reference cycle");
    }
    auto n = length(nibble, pos);
    if (!n.has_value()) return n.failure();
    std::uint64_t refs = n.value();
    if (is_dict && refs > std::numeric_limits<std::uint64_t>::max() / 2) return invalid("bad length");
    if (is_dict) refs *= 2;
    if (!fits(pos, refs, ref_size_)) return invalid("truncated collection");
    if (refs > VALUE_LIMIT) return invalid("too many values");

    path_.push_back(index);
    Value collection = is_dict ? Value::dict() : Value::array();
    // Grown as items arrive, not reserved from the count: nested collections that each
    // claim the whole value limit would reserve it once per level.
    std::vector<Value>& items = collection.items();
    std::uint64_t half = is_dict ? refs / 2 : 0;
    for (std::uint64_t i = 0; i < refs; ++i) {
      // A dictionary stores its keys first, then its values; items alternate them.
      std::uint64_t slot = is_dict ? (i % 2 == 0 ? i / 2 : half + i / 2) : i;
      auto ref = reference(pos, slot);
      if (!ref.has_value()) return ref.failure();
      auto item = read_object(ref.value(), depth + 1);
      if (!item.has_value()) return item.failure();
      if (is_dict && i % 2 == 0 && item.value().kind() != Kind::string) {
        return invalid("dictionary key is not a string");
      }
      items.push_back(std::move(item).value());
    }
    path_.pop_back();
    return collection;
  }

  std::string_view doc_;
  std::size_t offset_size_ = 0, ref_size_ = 0;
  std::size_t table_ = 0, objects_end_ = 0;
  std::uint64_t count_ = 0;
  std::size_t values_ = 0;
  std::size_t text_budget_ = TEXT_LIMIT;  // bytes of decoded UTF-16 text still allowed
  std::vector<std::uint64_t> path_;  // the collections being read, for cycle detection
};

}  // namespace

Result<Value> parse_binary(std::string_view document) {
  if (!document.starts_with("bplist00")) return invalid("not a binary property list");
  return BinaryReader(document).read();
}

}  // namespace vorle::plist
