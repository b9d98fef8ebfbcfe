/*
 * Finds the end record in the last 22 bytes, follows it to the central directory, and for each
 * entry there jumps to the local header, inflates the data behind it and compares the CRC. The
 * first fault throws, so no partial map comes back.
 */
#include "support/zip_reader.h"

#include <zlib.h>

#include <stdexcept>

namespace test_support {
namespace {

unsigned long get(std::string_view data, std::size_t at, int bytes) {
    if (at + bytes > data.size()) throw std::runtime_error("zip: truncated");
    unsigned long value = 0;
    // Starts at the last byte, the highest one: the bytes 50 4b give 0x4b50.
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data[at + i]);
    return value;
}

std::string inflate_raw(std::string_view packed, std::size_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    // Negative window bits mean raw deflate, without the zlib header and checksum that zip entries
    // lack.
    if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("zip: inflate init");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The buffer has just the size the directory names, so this one call must reach the stream's
    // end; longer or shorter data fails the check below.
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    if (status != Z_STREAM_END || stream.total_out != size)
        throw std::runtime_error("zip: inflate");
    return out;
}

}  // namespace

std::map<std::string, std::string> read_zip(std::string_view zip) {
    if (zip.size() < 22) throw std::runtime_error("zip: too short");
    // The record is taken to fill the last 22 bytes, which holds only for an archive without a
    // trailing comment.
    const std::size_t end = zip.size() - 22;
    if (get(zip, end, 4) != 0x06054b50) throw std::runtime_error("zip: no end record");
    const auto count = get(zip, end + 10, 2);
    std::size_t at = get(zip, end + 16, 4);
    std::map<std::string, std::string> entries;
    for (unsigned long n = 0; n < count; ++n) {
        if (get(zip, at, 4) != 0x02014b50) throw std::runtime_error("zip: bad directory entry");
        const auto method = get(zip, at + 10, 2);
        const auto crc = get(zip, at + 16, 4);
        const auto packed = get(zip, at + 20, 4);
        const auto size = get(zip, at + 24, 4);
        const auto name_length = get(zip, at + 28, 2);
        const auto extra = get(zip, at + 30, 2) + get(zip, at + 32, 2);
        const auto local = get(zip, at + 42, 4);
        const std::string name(zip.substr(at + 46, name_length));
        if (get(zip, local, 4) != 0x04034b50) throw std::runtime_error("zip: bad local header");
        // The local header has its own name and extra lengths, which may differ from the
        // directory's: a 10-byte name and no extra put the data 40 bytes on.
        const auto data_at = local + 30 + get(zip, local + 26, 2) + get(zip, local + 28, 2);
        if (method != 8 || data_at + packed > zip.size()) throw std::runtime_error("zip: entry");
        std::string content = inflate_raw(zip.substr(data_at, packed), size);
        if (crc32(0L, reinterpret_cast<const Bytef*>(content.data()),
                  static_cast<uInt>(content.size())) != crc)
            throw std::runtime_error("zip: CRC mismatch in " + name);
        entries[name] = std::move(content);
        at += 46 + name_length + extra;
    }
    return entries;
}

}  // namespace test_support
