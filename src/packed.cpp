#include "packed.hpp"

#include <algorithm>

#include "error.hpp"

namespace tessivo {
namespace {

// Large enough that the blocks cost nothing to keep track of, small enough that the last
// one's unused room and a block's growth are nothing next to a large result.
constexpr size_t kBlockBytes = 1u << 20;

// Seven bits a byte, lowest first; the high bit says that more follow.
void append_varint(uint64_t value, std::string& out) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

uint64_t read_varint(std::string_view& rest) {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (rest.empty()) internal_fault("packed record read past its end");
        const auto byte = static_cast<unsigned char>(rest.front());
        rest.remove_prefix(1);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    internal_fault("packed record holds a number too long");
}

std::string_view take(std::string_view& rest, uint64_t size) {
    if (size > rest.size()) internal_fault("packed record read past its end");
    std::string_view taken = rest.substr(0, size);
    rest.remove_prefix(size);
    return taken;
}

}  // namespace

void PackedWriter::text(std::string_view value) {
    append_varint(value.size(), bytes_);
    bytes_.append(value);
}

void PackedWriter::texts(const std::vector<std::string>& values) {
    number(values.size());
    for (const std::string& value : values) text(value);
}

void PackedWriter::number(uint64_t value) {
    append_varint(value, bytes_);
}

std::string_view PackedReader::view() {
    return take(rest_, read_varint(rest_));
}

std::vector<std::string> PackedReader::texts() {
    std::vector<std::string> values(number());
    for (std::string& value : values) value = text();
    return values;
}

uint64_t PackedReader::number() {
    return read_varint(rest_);
}

void PackedList::append(std::string_view record) {
    std::string length;
    append_varint(record.size(), length);
    const size_t needed = length.size() + record.size();
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < needed) {
        // A record larger than a block gets a block of its own size.
        blocks_.emplace_back().reserve(std::max(kBlockBytes, needed));
    }
    blocks_.back().append(length).append(record);
    ++count_;
}

std::string_view PackedList::next_record(std::string_view& rest) {
    return take(rest, read_varint(rest));
}

size_t PackedList::capacity_bytes() const {
    size_t bytes = 0;
    for (const std::string& block : blocks_) bytes += block.capacity();
    return bytes;
}

}  // namespace tessivo
